// Permissions: the screen-capture access row with its repairs, and the
// support diagnostics. Polls while shown; the window coming back to the
// front refreshes at once.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tessaran.DesignSystem
import Tessaran.HostApp

SettingsForm {
    id: root
    objectName: "permissionsPane"
    readonly property PermissionsSettingsViewModel model: SettingsModels.permissions()
    Component.onCompleted: model.appear()
    Component.onDestruction: model.disappear()

    Connections {
        target: root.Window.window
        function onActiveChanged() { if (root.Window.window.active) root.model.activated() }
    }

    SettingsFormSection {
        header: "System Access"
        // This desktop keeps no per-app Screen Recording entry: say what blocks capture here.
        footer: "This desktop has no Screen Recording setting: any app on the X display may read its windows. Screen Recording shows Blocked when Tessaran Host cannot reach the display that shows the simulators, or was started with TESSARAN_SCREEN_CAPTURE_DENY=1; start it on that display without the setting, then tap Quit & Reopen below."
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 8
            Item {
                implicitWidth: 28
                implicitHeight: 20
                Layout.alignment: Qt.AlignTop
                SymbolImage { anchors.centerIn: parent; name: "rectangle.dashed.badge.record"; size: 16; tint: AppTokens.toneColor(root.model.tone) }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                RowLayout {
                    spacing: 6
                    AppText {
                        text: "Screen Recording"
                        textFormat: Text.PlainText
                        font.pixelSize: AppTokens.fontSize("body")
                        color: AppTokens.color("textPrimary")
                    }
                    TintedBadge { objectName: "screenRecordingBadge"; text: root.model.badge; tone: root.model.tone }
                }
                AppText {
                    text: "Required for simulator thumbnails and live streams captured from the X display."
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: AppTokens.fontSize("caption")
                    color: AppTokens.color("secondaryForeground")
                    Layout.fillWidth: true
                }
            }
        }
        RowLayout {
            objectName: "permissionButtons"
            Layout.fillWidth: true
            Layout.bottomMargin: 4
            Item { Layout.fillWidth: true }
            AppButton {
                objectName: "quitAndReopen"
                visible: root.model.showsRepairButtons
                text: "Quit && Reopen"
                onClicked: root.model.quitAndReopen()
            }
            AppButton {
                objectName: "openSettings"
                visible: root.model.showsRepairButtons
                text: "Open Settings"
                enabled: !root.model.busy
                onClicked: root.model.openSettings()
            }
            AppButton {
                objectName: "primaryPermissionAction"
                text: root.model.primaryTitle
                highlighted: true
                enabled: !root.model.busy
                onClicked: root.model.primaryAction()
            }
        }
    }

    SettingsFormSection {
        header: "Support"
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            spacing: 8
            Item {
                implicitWidth: 28
                implicitHeight: 20
                SymbolImage { anchors.centerIn: parent; name: "stethoscope"; size: 16; tint: AppTokens.color("secondaryForeground") }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                AppText {
                    text: "Copy support diagnostics"
                    textFormat: Text.PlainText
                    font.pixelSize: AppTokens.fontSize("body")
                    color: AppTokens.color("textPrimary")
                }
                AppText {
                    text: "Copies host version, Xcode, permissions, network, and startup health for beta reports."
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: AppTokens.fontSize("caption")
                    color: AppTokens.color("secondaryForeground")
                    Layout.fillWidth: true
                }
            }
            Item { implicitWidth: 8 }
            AppButton {
                objectName: "copyDiagnostics"
                text: root.model.isCopyingDiagnostics ? "Copying" : "Copy"
                enabled: !root.model.isCopyingDiagnostics
                onClicked: root.model.copyDiagnostics()
            }
        }
    }

    SettingsFormSection {
        visible: root.model.message !== ""
        AppText {
            objectName: "permissionsMessage"
            text: root.model.message
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: AppTokens.fontSize("caption")
            color: AppTokens.color("secondaryForeground")
            Layout.fillWidth: true
        }
    }
}
