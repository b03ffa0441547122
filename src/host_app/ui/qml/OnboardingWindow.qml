// The first-run window: welcome, Screen Recording, pairing, then the hand-over.
import QtQuick
import QtQuick.Window
import Tessaran.DesignSystem
import Tessaran.HostApp

Window {
    id: window
    required property MenuBarViewModel menuBar
    property OnboardingViewModel onboarding: null
    title: "Welcome to Tessaran Host"
    width: 760
    height: 560
    // The window's palette carries the appearance theme (SceneManager).
    color: palette.window
    Loader {
        anchors.fill: parent
        active: window.onboarding !== null
        // The view is given its model as it is made.
        Component.onCompleted: setSource("HostOnboardingRootView.qml", { model: window.onboarding })
    }
    Component.onCompleted: if (onboarding) onboarding.windowShown()
    Component.onDestruction: if (onboarding) onboarding.windowHidden()
    onVisibleChanged: if (!visible && onboarding) onboarding.windowHidden()
}
