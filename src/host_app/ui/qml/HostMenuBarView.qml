// The tray popup: server state, connect link, pairing, the four actions, quit.
// Every text that can carry outside input (status line with a failure
// message, link, code, copy message) is plain text: markup shows literally.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

Pane {
    id: root
    objectName: "popupRoot"
    required property MenuBarViewModel model
    padding: 12
    implicitWidth: Math.max(260, content.implicitWidth + 24)
    implicitHeight: content.implicitHeight + 24
    width: implicitWidth
    height: implicitHeight
    font.family: AppTokens.fontFamily

    component ActionRow: AppButton {
        id: row
        property string symbol
        flat: true
        Layout.fillWidth: true
        opacity: enabled ? 1.0 : 0.6
        Accessible.name: text
        contentItem: RowLayout {
            spacing: 8
            SymbolImage { name: row.symbol; tint: AppTokens.color(row.symbol === "power" ? "danger" : "textPrimary"); size: 14 }
            Text {
                text: row.text
                textFormat: Text.PlainText
                font.pixelSize: AppTokens.fontSize("callout")
                color: row.symbol === "power" ? AppTokens.ink("danger") : AppTokens.color("textPrimary")
            }
            Item { Layout.fillWidth: true }
        }
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        spacing: 12

        ColumnLayout {
            spacing: 6
            RowLayout {
                spacing: 8
                SymbolImage { name: "iphone.gen3"; tint: AppTokens.color("accent"); size: 16 }
                AppText {
                    text: "Tessaran Host"
                    textFormat: Text.PlainText
                    font.pixelSize: AppTokens.fontSize("headline")
                    font.weight: Font.DemiBold
                    color: AppTokens.color("textPrimary")
                }
                Item { Layout.fillWidth: true }
            }
            RowLayout {
                spacing: 6
                Rectangle {
                    objectName: "statusDot"
                    width: 8; height: 8; radius: 4
                    color: AppTokens.revision, AppTokens.color(root.model.statusRole)
                    Accessible.ignored: true
                }
                Text {
                    objectName: "statusLine"
                    text: root.model.statusLine
                    textFormat: Text.PlainText
                    font.pixelSize: AppTokens.fontSize("caption")
                    color: AppTokens.color("secondaryForeground")
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Accessible.name: text
                }
            }
            // Cut in the middle when longer than the popup is wide; never clipped at its end.
            MiddleElidedText {
                objectName: "connectLink"
                visible: root.model.hasConnectLink
                fullText: root.model.connectLink
                font.family: "DejaVu Sans Mono"
                font.pixelSize: AppTokens.fontSize("caption2")
                color: AppTokens.color("secondaryForeground")
                Layout.fillWidth: true
                Layout.maximumWidth: 236
                Accessible.name: "Connect URL"
                Accessible.description: fullText
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: AppTokens.color("separator"); opacity: 0.4 }

        ColumnLayout {
            spacing: 6
            AppText {
                text: "Pairing"
                textFormat: Text.PlainText
                font.pixelSize: AppTokens.fontSize("caption")
                font.weight: Font.DemiBold
                color: AppTokens.color("secondaryForeground")
            }
            AppSwitch {
                objectName: "pairingSwitch"
                text: "Allow new pairing"
                font.pixelSize: AppTokens.fontSize("callout")
                checked: root.model.pairingEnabled
                onToggled: {
                    root.model.pairingEnabled = checked
                    // The switch shows what the runtime publishes, not the click.
                    checked = Qt.binding(function() { return root.model.pairingEnabled })
                }
            }
            RowLayout {
                visible: root.model.showsPairingCode
                spacing: 6
                Layout.fillWidth: true
                TextEdit {
                    objectName: "pairingCode"
                    text: root.model.pairingCode
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    font.pixelSize: AppTokens.fontSize("title2")
                    font.weight: Font.DemiBold
                    color: AppTokens.color("textPrimary")
                    Accessible.name: "Pairing code"
                    Accessible.description: text
                }
                Item { Layout.fillWidth: true }
                AppToolButton {
                    objectName: "regenerateButton"
                    icon.source: "image://symbol/arrow.triangle.2.circlepath?" + AppTokens.color("textPrimary")
                    Accessible.name: "Regenerate pairing code"
                    ToolTip.text: "Regenerate code"
                    ToolTip.visible: hovered
                    onClicked: root.model.regeneratePairingCode()
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: AppTokens.color("separator"); opacity: 0.4 }

        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            ActionRow { text: "Open Setup"; symbol: "macwindow"; onClicked: root.model.openSetupWindow() }
            ActionRow { text: "Show QR"; symbol: "qrcode"; onClicked: root.model.openSetupWindow() }
            ActionRow {
                objectName: "copyConnectURL"
                text: "Copy Connect URL"; symbol: "doc.on.doc"
                enabled: root.model.hasConnectLink
                onClicked: root.model.copyConnectURL()
            }
            ActionRow { text: "Copy Diagnostics"; symbol: "stethoscope"; onClicked: root.model.copyDiagnostics() }
        }

        AppText {
            objectName: "copyMessage"
            visible: root.model.copyMessage !== ""
            text: root.model.copyMessage
            textFormat: Text.PlainText
            font.pixelSize: AppTokens.fontSize("caption2")
            color: AppTokens.color("secondaryForeground")
            Layout.fillWidth: true
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: AppTokens.color("separator"); opacity: 0.4 }

        ActionRow {
            text: "Quit Tessaran Host"; symbol: "power"
            onClicked: root.model.quit()
        }
        Shortcut { sequence: "Ctrl+Q"; context: Qt.ApplicationShortcut; onActivated: root.model.quit() }
    }
}
