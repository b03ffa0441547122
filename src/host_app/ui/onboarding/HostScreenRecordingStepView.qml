// Step 2: how to grant Screen Recording, the live status and the way on
// (Continue, Open System Settings or Quit); the last-resort quit after 30 s.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem
import Tessaran.HostApp

ColumnLayout {
    id: step
    required property OnboardingViewModel model
    spacing: 24
    OnboardingStepHeader {
        title: qsTr("Allow Screen Recording")
        // This desktop has no Screen Recording switch: say what decides capture here.
        message: qsTr("Tessaran Host captures the simulators' windows from your X display. This desktop has no Screen Recording switch to turn on \u2014 any app on the display may read its windows \u2014 so we only check that capture works.")
    }
    MacContentCard {
        Layout.fillWidth: true
        ColumnLayout {
            width: parent.width
            spacing: 12
            Repeater {
                model: [qsTr("Run Tessaran Host on the desktop that shows the simulators (the same DISPLAY)."),
                        qsTr("If capture was switched off with TESSARAN_SCREEN_CAPTURE_DENY=1, start Tessaran Host without it."),
                        qsTr("Come back here.")]
                RowLayout {
                    id: instruction
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: 12
                    AppText {
                        Layout.preferredWidth: 18
                        Layout.alignment: Qt.AlignTop
                        horizontalAlignment: Text.AlignHCenter
                        text: instruction.index + 1
                        font.pixelSize: AppTokens.fontSize("caption")
                        font.weight: Font.DemiBold
                        color: AppTokens.revision, AppTokens.color("secondaryForeground")
                    }
                    AppText {
                        Layout.fillWidth: true
                        text: instruction.modelData
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: AppTokens.fontSize("body")
                        font.weight: Font.Medium
                        color: AppTokens.revision, AppTokens.color("textPrimary")
                    }
                }
            }
        }
    }
    OnboardingStatusRow {
        objectName: "screenRecordingStatus"
        Layout.fillWidth: true
        label: step.model.screenRecordingLabel
        tone: step.model.screenRecordingTone
    }
    AppText {
        objectName: "openSettingsError"
        visible: step.model.lastErrorMessage !== ""
        Layout.fillWidth: true
        text: step.model.lastErrorMessage
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: AppTokens.fontSize("caption")
        color: AppTokens.revision, AppTokens.ink("danger")
    }
    Item { Layout.fillHeight: true }
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        AppButton {
            objectName: "lastResortButton"
            visible: step.model.showsLastResort
            text: qsTr("Quit TessaranHost")
            Accessible.description: qsTr("Last resort: quit and reopen if capture is still blocked.")
            onClicked: step.model.quit()
        }
        Item { Layout.fillWidth: true }
        OnboardingPrimaryButton {
            id: primary
            objectName: "primaryButton"
            minimumLabelWidth: step.model.primaryMinimumWidth
            enabled: !step.model.isOpening
            onClicked: step.model.pressScreenRecordingPrimary()
            // The label centred in the button, as in the other steps; the spinner beside it while opening.
            contentItem: Item {
                implicitWidth: children[0].implicitWidth
                implicitHeight: children[0].implicitHeight
                Row {
                    anchors.centerIn: parent
                    spacing: 12
                    BusyIndicator { visible: step.model.isOpening; running: visible; width: 16; height: 16 }
                    Text {
                        objectName: "primaryLabel"
                        anchors.verticalCenter: parent.verticalCenter
                        text: step.model.primaryLabel
                        textFormat: Text.PlainText
                        font.pixelSize: 15
                        // A highlighted button's label, as the other steps' buttons draw it.
                        color: primary.palette.brightText
                    }
                }
            }
            text: step.model.primaryLabel
        }
    }
}
