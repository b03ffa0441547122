// Developer (hidden on appStore builds): replay onboarding, factory reset,
// the build channel.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

SettingsForm {
    id: root
    objectName: "developerPane"
    readonly property DeveloperSettingsViewModel model: SettingsModels.developer()
    property alias resetConfirmation: confirmation

    SettingsFormSection {
        header: "Onboarding"
        footer: "Reopens the onboarding window so you can walk through Welcome, Screen Recording, and Pair without wiping your paired clients or settings."
        AppButton {
            objectName: "showOnboardingAgain"
            text: "Show onboarding again"
            enabled: !root.model.resetRunning
            onClicked: root.model.showOnboardingAgain()
            contentItem: RowLayout {
                spacing: 6
                SymbolImage { name: "sparkles.rectangle.stack"; size: 14; tint: AppTokens.color("textPrimary") }
                Text { text: "Show onboarding again"; textFormat: Text.PlainText; color: AppTokens.color("textPrimary") }
            }
        }
    }

    SettingsFormSection {
        header: "Reset"
        footer: "Permanently deletes pairing certificates, paired clients, ICE credentials, host preferences, and the launch-agent registration. Tessaran Host will quit; relaunch from " + root.model.appFolder + " to redo onboarding."
        AppButton {
            objectName: "resetToFactoryDefaults"
            text: "Reset to factory defaults"
            enabled: !root.model.resetRunning
            onClicked: confirmation.open()
            contentItem: RowLayout {
                spacing: 6
                SymbolImage { name: "trash"; size: 14; tint: AppTokens.color("danger") }
                Text { text: "Reset to factory defaults"; textFormat: Text.PlainText; color: AppTokens.ink("danger") }
            }
        }
        AppText {
            objectName: "resetFailure"
            visible: text !== ""
            text: root.model.resetFailure
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: AppTokens.fontSize("caption")
            color: AppTokens.ink("danger")
            Layout.fillWidth: true
        }
    }

    SettingsFormSection {
        footer: "This pane is hidden on notarized release builds."
        RowLayout {
            Layout.fillWidth: true
            AppText { text: "Build channel"; textFormat: Text.PlainText; color: AppTokens.color("textPrimary"); Layout.fillWidth: true }
            AppText { objectName: "buildChannel"; text: root.model.buildChannel; textFormat: Text.PlainText; color: AppTokens.color("secondaryForeground") }
        }
    }

    Dialog {
        id: confirmation
        objectName: "resetConfirmation"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 420
        modal: true
        title: "Reset Tessaran Host?"
        AppText {
            width: parent.width
            text: "This will permanently delete all paired clients, settings, certificates, and the launch-agent registration. The app will quit; relaunch from " + root.model.appFolder + "."
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: AppTokens.color("textPrimary")
        }
        footer: DialogButtonBox {
            AppButton { text: "Cancel"; DialogButtonBox.buttonRole: Dialog.RejectRole }
            AppButton { objectName: "confirmReset"; text: "Reset"; DialogButtonBox.buttonRole: Dialog.DestructiveRole; onClicked: { confirmation.close(); root.model.runReset() } }
        }
    }
}
