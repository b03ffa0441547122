import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A round glass button with a 44 × 44 hit area; the title is for assistive technology only.
AbstractButton {
    id: root
    property string title
    property string systemImage
    readonly property real symbolSize: AppTokens.fontSize("body") + 4
    implicitWidth: Math.max(44, symbolSize)
    implicitHeight: Math.max(44, symbolSize)
    Accessible.name: title
    Accessible.role: Accessible.Button
    background: Rectangle {
        radius: Math.min(width, height) / 2
        color: AppTokens.color("cardBackground", 0.72)
        border.width: 1
        border.color: AppTokens.color("separator")
    }
    contentItem: Item {
        SymbolImage { anchors.centerIn: parent; name: root.systemImage; size: root.symbolSize }
    }
}
