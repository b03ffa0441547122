// The workspace window; its panes are built over this frame.
import QtQuick
import QtQuick.Window
import Tessaran.DesignSystem
import "qrc:/ui/onboarding"

Window {
    required property var menuBar
    property var reengage: null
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
    // Asks for Screen Recording again when it is taken away after onboarding.
    ReengageScreenRecordingPresenter { anchors.fill: parent; model: reengage }
}
