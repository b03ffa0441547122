// The ICE servers section: provider, the Cloudflare credentials with their
// live test, or the custom servers; one status line under the form.
// Secrets sit in password fields: the owner sees bullets, never the token.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

ColumnLayout {
    id: root
    objectName: "iceSection"
    readonly property ICESettingsViewModel model: SettingsModels.ice()
    Layout.fillWidth: true
    spacing: 14
    Component.onCompleted: model.appear()

    SettingsFormSection {
        header: "ICE / TURN"
        footer: "Cloudflare provides a free TURN tier. Use Custom to point at your own TURN/STUN servers."
        Row {
            objectName: "providerPicker"
            // One group of choices: a reader hears each segment as one of it.
            Accessible.role: Accessible.Grouping
            Accessible.name: "Provider"
            enabled: !root.model.isTesting
            Repeater {
                model: [{value: "none", title: "None"}, {value: "cloudflare", title: "Cloudflare"}, {value: "custom", title: "Custom"}]
                SegmentButton {
                    required property var modelData
                    objectName: "provider-" + modelData.value
                    text: modelData.title
                    checked: root.model.provider === modelData.value
                    onClicked: root.model.provider = modelData.value
                }
            }
        }
    }

    SettingsFormSection {
        visible: root.model.provider === "none"
        AppText {
            text: "TURN is required for cellular clients. LAN-only setups don't need this \u2014 pick Cloudflare or Custom only if you plan to connect over the internet."
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: AppTokens.fontSize("callout")
            color: AppTokens.color("secondaryForeground")
            Layout.fillWidth: true
        }
        AppButton { objectName: "saveNone"; text: "Save"; onClicked: root.model.save() }
    }

    SettingsFormSection {
        visible: root.model.provider === "cloudflare"
        header: "Cloudflare credentials"
        TextField {
            objectName: "tokenId"
            placeholderText: "Turn token ID"
            Accessible.name: "Turn token ID"
            Accessible.description: placeholderText
            text: root.model.tokenId
            font.family: "monospace"
            enabled: !root.model.isTesting
            inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            onTextEdited: root.model.tokenId = text
            Layout.fillWidth: true
        }
        SecretField {
            fieldName: "apiToken"
            accessibleName: "API token"
            placeholderText: "API token (Bearer)"
            value: root.model.apiToken
            enabled: !root.model.isTesting
            onEdited: text => root.model.apiToken = text
            Layout.fillWidth: true
        }
        SettingsStepper {
            label: root.model.ttlLabel
            enabled: !root.model.isTesting
            onStepped: steps => root.model.stepTTL(steps)
        }
        RowLayout {
            Layout.fillWidth: true
            AppLink {
                objectName: "cloudflareTokenLink"
                text: "Get a Cloudflare TURN token"
                onClicked: Qt.openUrlExternally("https://developers.cloudflare.com/calls/turn/")
            }
            Item { Layout.fillWidth: true }
            AppButton {
                objectName: "testAndSave"
                text: root.model.testButtonTitle.replace("&", "&&")
                // The doubled "&" only keeps it from being a mnemonic; it is read as one.
                Accessible.name: root.model.testButtonTitle
                highlighted: true
                enabled: root.model.testAndSaveEnabled
                onClicked: root.model.testAndSave()
            }
        }
    }

    SettingsFormSection {
        visible: root.model.provider === "custom"
        header: "Custom servers"
        footer: "Add at least one stun:, turn:, or turns: URL. Username + credential are optional but required for TURN."
        Repeater {
            // Rebuilt only when rows come or go: an edit leaves the field being typed into alone.
            model: root.model.customServerRows
            ColumnLayout {
                id: server
                required property iceServerRow modelData
                required property int index
                spacing: 6
                Layout.fillWidth: true
                TextField {
                    objectName: "serverURL"
                    placeholderText: "URL (e.g. turn:turn.example.com:3478)"
                    Accessible.name: "Server URL"
                    Accessible.description: placeholderText
                    text: server.modelData.url
                    font.family: "monospace"
                    onTextEdited: root.model.editServer(server.index, "url", text)
                    Layout.fillWidth: true
                }
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        placeholderText: "Username (optional)"
                        Accessible.name: "Username"
                        Accessible.description: placeholderText
                        text: server.modelData.username
                        onTextEdited: root.model.editServer(server.index, "username", text)
                        Layout.fillWidth: true
                    }
                    SecretField {
                        fieldName: "serverCredential"
                        accessibleName: "Credential"
                        placeholderText: "Credential (optional)"
                        value: server.modelData.credential
                        onEdited: text => root.model.editServer(server.index, "credential", text)
                        Layout.fillWidth: true
                    }
                    AppButton {
                        flat: true
                        Accessible.name: "Remove server"
                        onClicked: root.model.removeServer(server.index)
                        contentItem: SymbolImage { objectName: "removeServerIcon"; name: "trash"; size: 14; tint: AppTokens.color("danger") }
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            AppButton {
                objectName: "addServer"
                text: "Add server"
                onClicked: root.model.addServer()
                contentItem: RowLayout {
                    spacing: 4
                    SymbolImage { name: "plus"; size: 12; tint: AppTokens.color("textPrimary") }
                    Text { text: "Add server"; textFormat: Text.PlainText; color: AppTokens.color("textPrimary") }
                }
            }
            Item { Layout.fillWidth: true }
            AppButton {
                objectName: "saveCustom"
                text: "Save"
                highlighted: true
                enabled: root.model.customSaveEnabled
                onClicked: root.model.save()
            }
        }
    }

    SettingsFormSection {
        visible: root.model.statusText !== ""
        SettingsStatusLine {
            objectName: "iceStatus"
            symbol: root.model.statusSymbol
            text: root.model.statusText
            role: root.model.statusRole === "" ? "secondaryForeground" : root.model.statusRole
        }
    }
}
