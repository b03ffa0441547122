import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// Grows to 1.3 and fades to 0.5 and back every second; still under reduce motion.
Item {
    id: root
    property bool isPulsing: false
    readonly property bool active: isPulsing && !AppTokens.reduceMotion
    width: 12
    height: 12
    Accessible.ignored: true
    Component.onCompleted: isPulsing = true
    Item {
        anchors.fill: parent
        scale: root.active ? 1.3 : 1.0
        opacity: root.active ? 0.5 : 1.0
        Behavior on scale { enabled: !AppTokens.reduceMotion; NumberAnimation { duration: 1000; easing.type: Easing.InOutQuad } }
        Behavior on opacity { enabled: !AppTokens.reduceMotion; NumberAnimation { duration: 1000; easing.type: Easing.InOutQuad } }
        Rectangle { anchors.fill: parent; radius: 6; color: AppTokens.color("accent", 0.3) }
        Rectangle { anchors.centerIn: parent; width: 8; height: 8; radius: 4; color: AppTokens.color("accent") }
    }
    Timer {
        interval: 1000
        repeat: true
        running: !AppTokens.reduceMotion
        onTriggered: root.isPulsing = !root.isPulsing
    }
}
