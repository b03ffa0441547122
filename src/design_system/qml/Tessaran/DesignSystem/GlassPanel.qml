import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// Content inset 16 on a rounded (22) glass plate: a translucent fill with a hairline.
Item {
    id: root
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width + 32
    implicitHeight: holder.childrenRect.height + 32
    Rectangle {
        anchors.fill: parent
        radius: 22
        color: AppTokens.color("cardBackground", 0.72)
        border.width: 1
        border.color: AppTokens.color("separator")
    }
    Item { id: holder; x: 16; y: 16; width: root.width - 32; height: root.height - 32 }
}
