import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// Content inset 16 × 10 on glass with the given corner radius.
Item {
    id: root
    property real cornerRadius: 22
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width + 32
    implicitHeight: holder.childrenRect.height + 20
    Rectangle { anchors.fill: parent; radius: root.cornerRadius; color: AppTokens.color("cardBackground", 0.72); border.width: 1; border.color: AppTokens.color("separator") }
    Item { id: holder; x: 16; y: 10; width: root.width - 32; height: root.height - 20 }
}
