// The first-run window: welcome, Screen Recording, pairing, then the hand-over.
import QtQuick
import QtQuick.Window
import Tessaran.DesignSystem
import "qrc:/ui/onboarding"

Window {
    id: window
    required property var menuBar
    property var onboarding: null
    title: "Welcome to Tessaran Host"
    width: 760
    height: 560
    // The window's palette carries the appearance theme (SceneManager).
    color: palette.window
    Loader {
        anchors.fill: parent
        active: window.onboarding !== null
        sourceComponent: HostOnboardingRootView { model: window.onboarding }
    }
    Component.onCompleted: if (onboarding) onboarding.windowShown()
    Component.onDestruction: if (onboarding) onboarding.windowHidden()
    onVisibleChanged: if (!visible && onboarding) onboarding.windowHidden()
}
