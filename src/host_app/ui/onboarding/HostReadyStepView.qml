// Step 3: the pairing QR code and code, whether a device paired, Continue
// (once one did) and "Skip for now".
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
        title: qsTr("Pair your iPhone or iPad")
        message: qsTr("Open Tessaran on your device and scan this code, or enter the 6-digit code manually.")
    }
    MacContentCard {
        Layout.fillWidth: true
        ColumnLayout {
            width: parent.width
            spacing: 12
            Rectangle {
                objectName: "qrBlock"
                Layout.alignment: Qt.AlignHCenter
                width: 216; height: 216
                radius: 16
                color: "white"
                Accessible.name: qsTr("Pairing QR code")
                Image {
                    objectName: "qrImage"
                    visible: step.model.hasQRImage
                    x: 8; y: 8; width: 200; height: 200
                    fillMode: Image.PreserveAspectFit
                    smooth: false
                    cache: false
                    source: step.model.hasQRImage ? "image://onboarding-qr/" + step.model.qrRevision : ""
                }
                Rectangle {
                    objectName: "qrPlaceholder"
                    visible: !step.model.hasQRImage
                    x: 8; y: 8; width: 200; height: 200
                    radius: 14
                    color: "white"
                    BusyIndicator { anchors.centerIn: parent; running: parent.visible }
                }
            }
            TextEdit {
                objectName: "pairingCode"
                Layout.alignment: Qt.AlignHCenter
                readOnly: true
                selectByMouse: true
                text: step.model.pairingCode
                textFormat: TextEdit.PlainText
                font.pixelSize: AppTokens.fontSize("title2")
                font.weight: Font.DemiBold
                color: AppTokens.revision, AppTokens.color("textPrimary")
                Accessible.name: qsTr("Pairing code: ") + text
            }
        }
    }
    OnboardingStatusRow {
        objectName: "pairingStatus"
        Layout.fillWidth: true
        label: step.model.pairingLabel
        tone: step.model.pairingTone
    }
    Item { Layout.fillHeight: true }
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        AppButton {
            objectName: "skipButton"
            flat: true
            text: qsTr("Skip for now")
            Accessible.description: qsTr("Finishes onboarding without pairing. You can pair later from the menu bar.")
            onClicked: step.model.skipPairing()
        }
        Item { Layout.fillWidth: true }
        OnboardingPrimaryButton {
            objectName: "primaryButton"
            text: qsTr("Continue")
            enabled: step.model.canContinuePairing
            onClicked: step.model.continuePairing()
        }
    }
}
