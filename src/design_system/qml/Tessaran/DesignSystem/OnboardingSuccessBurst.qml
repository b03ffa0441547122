import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A check mark growing in from a soft disc while a ring expands and fades; still under reduce motion.
Item {
    id: root
    property string phase: "pre"
    readonly property var look: AppTokens.burstLook(phase, AppTokens.reduceMotion)
    width: 220
    height: 220
    Accessible.role: Accessible.Graphic
    Accessible.name: qsTr("Success")
    Rectangle {
        anchors.centerIn: parent
        width: root.look.ringSide; height: width; radius: width / 2
        color: "transparent"
        border.width: 4
        border.color: AppTokens.color("success", root.look.ringStrokeOpacity)
        opacity: root.look.ringOpacity
        Behavior on width { enabled: !AppTokens.reduceMotion; NumberAnimation { duration: 350; easing.type: Easing.OutBack } }
    }
    Rectangle {
        anchors.centerIn: parent
        width: 132; height: 132; radius: 66
        color: AppTokens.color("success", 0.18)
        scale: root.look.scale
        Behavior on scale { enabled: !AppTokens.reduceMotion; NumberAnimation { duration: 350; easing.type: Easing.OutBack } }
    }
    SymbolImage {
        anchors.centerIn: parent
        name: "checkmark.circle.fill"; size: 96; tint: AppTokens.color("success")
        scale: root.look.scale
        opacity: root.look.checkOpacity
        Behavior on opacity { NumberAnimation { duration: AppTokens.reduceMotion ? 200 : 350 } }
    }
    Timer { id: settle; interval: 450; onTriggered: root.phase = "checkSettled" }
    Component.onCompleted: {
        if (AppTokens.reduceMotion) { phase = "checkSettled"; return }
        phase = "ringExpanding"
        settle.start()
    }
}
