// The server's state in the toolbar: a dot that breathes while running, the
// title and, while anybody watches, the number of viewers. Never elided.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem

Rectangle {
    id: root
    required property var workspace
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
            objectName: "statusDot"
            width: 8
            height: 8
            radius: 4
            color: AppTokens.color(root.workspace.pillDotColor)
            SequentialAnimation on opacity {
                // With Reduce Motion the pulse runs once instead of on and on.
                running: root.workspace.pillBreathing
                loops: AppTokens.reduceMotion ? 1 : Animation.Infinite
                NumberAnimation { to: 0.35; duration: 900 }
                NumberAnimation { to: 1; duration: 900 }
                onRunningChanged: if (!running) parent.opacity = 1
            }
            Accessible.ignored: true
        }
        Text {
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
            font.pixelSize: AppTokens.fontSize("callout")
            color: AppTokens.color("textPrimary")
        }
    }
}
