// Network: Tailscale serve, the ICE servers section, network diagnostics.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

SettingsForm {
    id: root
    objectName: "networkPane"
    readonly property NetworkSettingsViewModel model: SettingsModels.network()

    SettingsFormSection {
        header: "Tailscale"
        footer: "Publishes the host on your tailnet over HTTPS. Requires the Tailscale CLI on PATH."
        AppSwitch {
            objectName: "serveEnabled"
            text: "Enable Tailscale Serve"
            checked: root.model.serveEnabled
            onToggled: root.model.serveEnabled = checked
            Layout.fillWidth: true
        }
        SettingsStepper {
            objectName: "publicPort"
            label: root.model.publicPortLabel
            enabled: root.model.serveEnabled
            onStepped: steps => root.model.stepPort(steps)
        }
    }

    HostICESettingsSection {}

    SettingsFormSection {
        header: "Diagnostics"
        footer: "If the iPhone cannot reach this computer, check that its firewall (ufw, firewalld) lets the host's port in and that both are on the same network."
        AppButton {
            objectName: "openNetworkSettings"
            text: root.model.openButtonTitle
            enabled: !root.model.isOpening
            onClicked: root.model.openNetworkSettings()
            contentItem: RowLayout {
                spacing: 6
                SymbolImage { name: "switch.2"; size: 14; tint: AppTokens.color("textPrimary") }
                Text {
                    text: root.model.openButtonTitle
                    textFormat: Text.PlainText
                    font.pixelSize: AppTokens.fontSize("body")
                    color: AppTokens.color("textPrimary")
                }
            }
        }
    }
}
