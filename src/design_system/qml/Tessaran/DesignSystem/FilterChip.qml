import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A selectable capsule; pressing only reports: the caller flips isSelected.
AbstractButton {
    id: root
    property string label
    property bool isSelected: false
    implicitWidth: contentItem.implicitWidth + 28
    implicitHeight: contentItem.implicitHeight + 16
    Accessible.name: label
    Accessible.role: Accessible.Button
    Accessible.checkable: true
    Accessible.checked: isSelected
    background: Rectangle {
        radius: height / 2
        color: root.isSelected ? AppTokens.color("accent") : AppTokens.color("textPrimary", 0.08)
    }
    contentItem: Text {
        text: root.label
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: AppTokens.fontSize("subheadline")
        font.weight: Font.Medium
        color: root.isSelected ? "white" : AppTokens.color("textPrimary")
    }
}
