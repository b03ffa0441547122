// One step at a time under "Step n of 3" at the top-trailing corner; a new
// step slides in from the trailing edge (a fade with Reduce Motion).
import QtQuick
import QtQuick.Controls
import Tessaran.DesignSystem
import Tessaran.HostApp

Item {
    id: flow
    required property OnboardingViewModel model
    clip: true
    AppBackground { anchors.fill: parent }
    Item {
        id: stepArea
        anchors.fill: parent
        anchors.margins: 24
        Loader {
            id: stepLoader
            width: stepArea.width
            height: stepArea.height
            property int shownStep: -1
            // Each step's view is given the model as it is made; the first
            // once the flow is complete (its model set), then on every change.
            readonly property string stepFile: flow.model.step === 0 ? "HostWelcomeStepView.qml"
                : flow.model.step === 1 ? "HostScreenRecordingStepView.qml" : "HostReadyStepView.qml"
            property bool flowComplete: false
            onStepFileChanged: if (flowComplete) setSource(stepFile, { model: flow.model })
            Component.onCompleted: { flowComplete = true; setSource(stepFile, { model: flow.model }) }
            onLoaded: {
                if (shownStep !== -1 && !AppTokens.reduceMotion) slideIn.restart()
                else if (shownStep !== -1) fadeIn.restart()
                shownStep = flow.model.step
            }
            ParallelAnimation {
                id: slideIn
                NumberAnimation { target: stepLoader; property: "x"; from: stepArea.width; to: 0; duration: 350; easing.type: Easing.OutBack; easing.overshoot: 0.6 }
                NumberAnimation { target: stepLoader; property: "opacity"; from: 0; to: 1; duration: 350 }
            }
            NumberAnimation { id: fadeIn; target: stepLoader; property: "opacity"; from: 0; to: 1; duration: 250; easing.type: Easing.InOutQuad }
        }
    }
    Text {
        objectName: "stepCaption"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 24
        anchors.rightMargin: 24
        text: flow.model.caption
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("caption")
        // Deeper than the secondary text: a short caption of thin digits
        // whose strokes an X display antialiased to 85 % of their colour
        // read at 4.69 : 1 in secondaryForeground; at this it keeps 5.5 : 1.
        color: AppTokens.revision, AppTokens.color("textPrimary", 0.75)
        Accessible.name: text
    }
    // Return presses the shown step's default button.
    Shortcut { sequences: ["Return", "Enter"]; onActivated: flow.model.pressDefault() }
}
