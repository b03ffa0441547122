// General: start at login, appearance, workspace density, visibility.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

SettingsForm {
    id: root
    objectName: "generalPane"
    readonly property GeneralSettingsViewModel model: SettingsModels.general()
    Component.onCompleted: model.appear()

    SettingsFormSection {
        header: "Startup"
        footer: "Keep Tessaran Host available from the menu bar after you sign in."
        AppSwitch {
            objectName: "launchAtLogin"
            text: "Launch at Login"
            checked: root.model.launchAtLogin
            enabled: root.model.launchAtLoginEnabled
            onToggled: root.model.launchAtLogin = checked
            Layout.fillWidth: true
        }
        AppText {
            objectName: "startupCaption"
            visible: text !== ""
            text: root.model.startupCaption
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: AppTokens.fontSize("caption")
            color: AppTokens.color("secondaryForeground")
            Layout.fillWidth: true
        }
        AppText {
            objectName: "startupFailure"
            visible: text !== ""
            text: root.model.failureMessage
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: AppTokens.fontSize("caption")
            color: AppTokens.ink("danger")
            Layout.fillWidth: true
        }
    }

    SettingsFormSection {
        header: "Appearance"
        footer: "Match the system, or pin Tessaran Host to a light or dark appearance."
        SettingsPicker {
            label: "Theme"
            options: [{value: "system", title: "Match System"}, {value: "light", title: "Light"}, {value: "dark", title: "Dark"}]
            value: root.model.theme
            onPicked: value => root.model.theme = value
        }
        SettingsPicker {
            label: "Menu bar icon"
            options: [{value: "phone", title: "Phone", symbol: "iphone.gen3"}, {value: "display", title: "Display", symbol: "display"}, {value: "monochrome", title: "Monochrome", symbol: "circle.dotted"}]
            value: root.model.menuBarIcon
            onPicked: value => root.model.menuBarIcon = value
        }
    }

    SettingsFormSection {
        header: "Workspace"
        footer: "Compact fits more simulators on screen; Comfortable gives each tile more breathing room."
        RowLayout {
            Layout.fillWidth: true
            AppText {
                text: "Simulator tile density"
                textFormat: Text.PlainText
                font.pixelSize: AppTokens.fontSize("body")
                color: AppTokens.color("textPrimary")
                Layout.fillWidth: true
            }
            Row {
                // One group of choices, named as its label reads.
                Accessible.role: Accessible.Grouping
                Accessible.name: "Simulator tile density"
                Repeater {
                    model: [{value: "compact", title: "Compact"}, {value: "comfortable", title: "Comfortable"}]
                    SegmentButton {
                        required property var modelData
                        objectName: "density-" + modelData.value
                        text: modelData.title
                        checked: root.model.tileDensity === modelData.value
                        onClicked: root.model.tileDensity = modelData.value
                    }
                }
            }
        }
        AppSwitch {
            text: "Show device names on tiles"
            checked: root.model.showDeviceNames
            onToggled: root.model.showDeviceNames = checked
            Layout.fillWidth: true
        }
    }

    SettingsFormSection {
        header: "Visibility"
        footer: root.model.visibilityFooter
        AppText {
            text: "Show app in"
            textFormat: Text.PlainText
            font.pixelSize: AppTokens.fontSize("body")
            color: AppTokens.color("textPrimary")
        }
        RadioButton {
            id: menuBarOnly
            text: "Menu Bar Only"
            checked: root.model.visibilityMode === "menuBarOnly"
            onClicked: root.model.visibilityMode = "menuBarOnly"
            FocusRing { shown: menuBarOnly.visualFocus }
        }
        RadioButton {
            id: dockAndMenuBar
            text: "Dock and Menu Bar"
            checked: root.model.visibilityMode === "dockAndMenuBar"
            onClicked: root.model.visibilityMode = "dockAndMenuBar"
            FocusRing { shown: dockAndMenuBar.visualFocus }
        }
    }
}
