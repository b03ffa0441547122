// The first-run window; its steps are built over this frame.
import QtQuick
import QtQuick.Window
import Tessaran.DesignSystem

Window {
    required property var menuBar
    title: "Welcome to Tessaran Host"
    width: 760
    height: 560
    // The window's palette carries the appearance theme (SceneManager).
    color: palette.window
    OnboardingPanelChrome {
        anchors.fill: parent
        EmptyStateView {
            width: 700
            systemImage: "iphone.gen3"
            title: "Welcome to Tessaran Host"
            message: menuBar.statusLine
        }
    }
}
