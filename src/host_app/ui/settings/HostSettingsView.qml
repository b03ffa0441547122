// The settings window: one tab per visible section, the content fixed at
// 600 × 500 whichever pane shows. Each tab's pane is built when its tab is
// shown and dropped when another is picked, so a pane starts afresh.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tessaran.DesignSystem
import Tessaran.HostApp

Window {
    id: window
    objectName: "settingsWindow"
    readonly property SettingsWindowViewModel model: SettingsModels.window()
    readonly property int contentMargin: 20
    title: "Settings"
    width: 600 + 2 * contentMargin
    height: 500 + 2 * contentMargin
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: AppTokens.color("windowBackground")

    ColumnLayout {
        id: content
        objectName: "settingsContent"
        x: window.contentMargin
        y: window.contentMargin
        width: 600
        height: 500
        spacing: 12

        TabBar {
            id: tabs
            objectName: "settingsTabs"
            Layout.alignment: Qt.AlignHCenter
            currentIndex: window.model.currentIndex
            Repeater {
                model: window.model.sections
                AppTabButton {
                    id: tab
                    required property settingsSection modelData
                    required property int index
                    objectName: "tab-" + modelData.section
                    // The label is drawn by contentItem: the tab carries it for screen readers.
                    Accessible.name: modelData.title
                    width: implicitWidth
                    onClicked: window.model.selectIndex(index)
                    contentItem: RowLayout {
                        spacing: 6
                        SymbolImage { name: tab.modelData.symbol; size: 14; tint: AppTokens.color("textPrimary") }
                        Text {
                            text: tab.modelData.title
                            textFormat: Text.PlainText
                            font.pixelSize: AppTokens.fontSize("body")
                            color: AppTokens.color("textPrimary")
                        }
                    }
                }
            }
        }

        Loader {
            id: pane
            objectName: "settingsPane"
            Layout.fillWidth: true
            Layout.fillHeight: true
            readonly property string shown: window.model.sections.length > 0
                ? window.model.sections[Math.max(0, window.model.currentIndex)].section : "general"
            source: {
                switch (shown) {
                case "permissions": return "HostPermissionsSettingsView.qml"
                case "network": return "HostNetworkSettingsView.qml"
                case "developer": return "HostDeveloperSettingsView.qml"
                default: return "HostGeneralSettingsView.qml"
                }
            }
        }
    }
}
