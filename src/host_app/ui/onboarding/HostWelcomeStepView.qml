// Step 1: the greeting, three live lines (Xcode, simulators, network) and Continue.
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
        title: qsTr("Set up Tessaran Host")
        message: "Stream this computer's iOS Simulators to your iPhone or iPad \u2014 encrypted, over your local network."
    }
    MacContentCard {
        Layout.fillWidth: true
        HostWelcomeLiveStatus { width: parent.width; items: step.model.welcomeItems }
    }
    Item { Layout.fillHeight: true }
    RowLayout {
        Layout.fillWidth: true
        Item { Layout.fillWidth: true }
        OnboardingPrimaryButton {
            objectName: "primaryButton"
            text: qsTr("Continue")
            onClicked: step.model.continueWelcome()
        }
    }
}
