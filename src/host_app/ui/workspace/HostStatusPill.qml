// The server's state in the toolbar: a dot that breathes while running, the
// title and, while anybody watches, the number of viewers. Never elided.
//
// The dot takes a few breaths when the server starts running and when the
// owner comes back to the window, then rests: a breath that never ends
// redraws the window on every frame while nothing changes (a whole core on a
// desktop without a GPU).
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

Rectangle {
    id: root
    required property WorkspaceViewModel workspace
    objectName: "statusPill"
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 8
    Layout.minimumWidth: implicitWidth
    radius: height / 2
    color: AppTokens.color("cardBackground")
    border.color: AppTokens.color("separator")
    border.width: 0.5
    Accessible.role: Accessible.StaticText
    Accessible.name: "Server status"
    Accessible.description: workspace.pillAccessibilityValue
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.text: workspace.pillHelp
    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Rectangle {
            id: dot
            objectName: "statusDot"
            width: 8
            height: 8
            radius: 4
            color: AppTokens.color(root.workspace.pillDotColor)
            readonly property bool breathing: root.workspace.pillBreathing
            readonly property bool windowActive: Window.active
            onBreathingChanged: breathing ? breath.restart() : breath.stop()
            onWindowActiveChanged: if (windowActive && breathing) breath.restart()
            Component.onCompleted: if (breathing) breath.start()
            SequentialAnimation on opacity {
                id: breath
                objectName: "statusDotBreath"
                // With Reduce Motion one breath.
                running: false
                loops: AppTokens.reduceMotion ? 1 : 3
                NumberAnimation { to: 0.35; duration: 900 }
                NumberAnimation { to: 1; duration: 900 }
                onRunningChanged: if (!running) dot.opacity = 1
            }
            Accessible.ignored: true
        }
        AppText {
            objectName: "statusTitle"
            text: root.workspace.pillTitle
            textFormat: Text.PlainText
            elide: Text.ElideNone
            font.pixelSize: AppTokens.fontSize("callout")
            color: AppTokens.color("textPrimary")
        }
        Text {
            visible: root.workspace.pillViewers > 0
            text: "·"
            color: AppTokens.color("secondaryForeground")
            Accessible.ignored: true
        }
        SymbolImage {
            visible: root.workspace.pillViewers > 0
            name: "person.2.fill"
            size: 12
            tint: AppTokens.color("secondaryForeground")
        }
        Text {
            visible: root.workspace.pillViewers > 0
            text: root.workspace.pillViewers
            // Read out with its word in the pill's description ("3 viewers").
            Accessible.ignored: true
            font.pixelSize: AppTokens.fontSize("callout")
            color: AppTokens.color("textPrimary")
        }
    }
}
