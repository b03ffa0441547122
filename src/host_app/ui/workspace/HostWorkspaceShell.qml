// The main window: the sidebar of the three destinations and the chosen pane,
// with the status pill and the Settings button in the toolbar.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

Window {
    id: root
    required property WorkspaceViewModel workspace
    property MenuBarViewModel menuBar: null
    // Asks for Screen Recording again when it is taken away after onboarding.
    property ReengageScreenRecordingModel reengage: null
    title: "Tessaran Host"
    width: 1100
    height: 720
    minimumWidth: 920
    minimumHeight: 560
    // The window's palette carries the appearance theme (SceneManager).
    color: palette.window

    Component.onCompleted: { workspace.windowOpened(); loadPane() }
    property bool closing: false
    // The model the loaded pane was given.
    property QtObject paneModel: null
    Component.onDestruction: { closing = true; workspace.windowClosed() }

    Shortcut {
        sequence: "Ctrl+,"
        onActivated: root.workspace.openSettings()
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        HostWorkspaceSidebar {
            Layout.fillHeight: true
            Layout.preferredWidth: 240
            Layout.minimumWidth: 220
            Layout.maximumWidth: 300
            workspace: root.workspace
        }
        Rectangle {
            Layout.fillHeight: true
            width: 1
            color: AppTokens.color("separator")
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            // The toolbar of the detail column.
            RowLayout {
                objectName: "workspaceToolbar"
                Layout.fillWidth: true
                Layout.margins: 10
                spacing: 8
                Text {
                    id: paneTitle
                    objectName: "paneTitle"
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                    text: root.workspace.destination === "devices" ? "Devices"
                        : root.workspace.destination === "connect" ? "Connect" : "Simulators"
                    textFormat: Text.PlainText
                    font.pixelSize: AppTokens.fontSize("title3")
                    font.weight: Font.DemiBold
                    color: AppTokens.color("textPrimary")
                    Layout.minimumWidth: implicitWidth
                }
                TextField {
                    objectName: "simulatorSearch"
                    // Always in the row, only hidden and inert off the Simulators pane:
                    // Qt 6.4's RowLayout misses a child that turns visible while the
                    // window is being built and leaves it over the title.
                    readonly property bool shown: root.workspace.simulatorsPane !== null
                    opacity: shown ? 1 : 0
                    enabled: shown
                    activeFocusOnTab: shown
                    Layout.preferredWidth: 220
                    placeholderText: "Search simulators"
                    Accessible.name: "Search simulators"
                    Accessible.description: placeholderText
                    text: root.workspace.simulatorsPane ? root.workspace.simulatorsPane.searchText : ""
                    onTextEdited: if (root.workspace.simulatorsPane) root.workspace.simulatorsPane.searchText = text
                }
                Item { Layout.fillWidth: true }
                HostStatusPill { workspace: root.workspace }
                AppToolButton {
                    objectName: "settingsButton"
                    Accessible.name: "Settings"
                    ToolTip.visible: hovered
                    ToolTip.text: "Open Settings (Ctrl+,)"
                    contentItem: SymbolImage { name: "gearshape"; tint: AppTokens.color("secondaryForeground") }
                    onClicked: root.workspace.openSettings()
                }
            }
            // The health checks' warnings and errors over whichever pane
            // shows, an empty grid's included.
            HostHealthBanner {
                // As wide as the pane, never widening it (a long detail wraps).
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.bottomMargin: 12
                banner: root.workspace.banner
                onDismissed: root.workspace.dismissBanner()
            }
            // Only the chosen pane exists; it gets its model once, so the
            // pane that goes never reads its successor's.
            Loader {
                id: pane
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
        }
    }
    Connections {
        target: root.workspace
        function onDestinationChanged() { root.loadPane() }
    }
    Connections {
        target: pane.item
        ignoreUnknownSignals: true
        function onOpenConnect() { root.workspace.destination = "connect" }
    }
    function loadPane() {
        const w = root.workspace
        if (root.closing) return
        const chosen = w.devicesPane || w.connectPane || w.simulatorsPane
        if (pane.item && root.paneModel === chosen) return
        root.paneModel = chosen
        if (w.devicesPane) pane.setSource("HostDevicesView.qml", { model: w.devicesPane })
        else if (w.connectPane) pane.setSource("HostConnectView.qml", { model: w.connectPane })
        else if (w.simulatorsPane) pane.setSource("HostSimulatorGridView.qml", { model: w.simulatorsPane })
        else pane.source = ""
    }

    ReengageScreenRecordingPresenter { anchors.fill: parent; model: root.reengage }
}
