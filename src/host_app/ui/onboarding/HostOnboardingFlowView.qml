// One step at a time under "Step n of 3" at the top-trailing corner; a new
// step slides in from the trailing edge (a fade with Reduce Motion).
import QtQuick
import QtQuick.Controls
import Tessaran.DesignSystem

Item {
    id: flow
    required property var model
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
            sourceComponent: flow.model.step === 0 ? welcome : flow.model.step === 1 ? screenRecording : ready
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
    Component { id: welcome; HostWelcomeStepView { model: flow.model } }
    Component { id: screenRecording; HostScreenRecordingStepView { model: flow.model } }
    Component { id: ready; HostReadyStepView { model: flow.model } }
    Text {
        objectName: "stepCaption"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 24
        anchors.rightMargin: 24
        text: flow.model.caption
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("caption")
        color: AppTokens.revision, AppTokens.color("tertiaryForeground")
        Accessible.name: text
    }
    // Return presses the shown step's default button.
    Shortcut { sequences: ["Return", "Enter"]; onActivated: flow.model.pressDefault() }
}
