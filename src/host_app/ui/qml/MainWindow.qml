// The workspace window; its panes are built over this frame.
import QtQuick
import QtQuick.Window
import Tessaran.DesignSystem

Window {
    required property var menuBar
    title: "Tessaran Host"
    width: 1100
    height: 720
    minimumWidth: 920
    minimumHeight: 560
    // The window's palette carries the appearance theme (SceneManager).
    color: palette.window
    EmptyStateView {
        anchors.centerIn: parent
        width: parent.width
        systemImage: "iphone.gen3"
        title: "Tessaran Host"
        message: menuBar.statusLine
    }
}
