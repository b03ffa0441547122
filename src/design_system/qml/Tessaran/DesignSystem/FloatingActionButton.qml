import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A 56 × 56 accent disc with a white symbol, announced as "Add".
AbstractButton {
    id: root
    property string systemImage
    width: 56
    height: 56
    Accessible.name: "Add"
    Accessible.role: Accessible.Button
    background: Item {
        Rectangle { anchors.fill: parent; anchors.topMargin: 4; anchors.bottomMargin: -4; radius: 28; color: Qt.rgba(0, 0, 0, 0.2) }
        Rectangle { anchors.fill: parent; radius: 28; color: AppTokens.color("accent") }
    }
    contentItem: Item {
        SymbolImage { anchors.centerIn: parent; name: root.systemImage; tint: "white"; size: AppTokens.fontSize("title2") + 4 }
    }
}
