import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A card, "elevated" (soft shadow, no border) or "flat" (1-point border, no
// shadow); both the same size. Content inset 16, radius 16.
Item {
    id: root
    property string cardStyle: "elevated"
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width + 32
    implicitHeight: holder.childrenRect.height + 32
    Rectangle {
        objectName: "cardShadow"
        visible: root.cardStyle === "elevated"
        anchors.fill: parent
        anchors.topMargin: 1
        anchors.bottomMargin: -1
        radius: 16
        color: Qt.rgba(0, 0, 0, 0.06)
    }
    Rectangle {
        objectName: "cardFill"
        anchors.fill: parent
        radius: 16
        color: AppTokens.revision, AppTokens.color("cardBackground")
        border.width: root.cardStyle === "flat" ? 1 : 0
        border.color: AppTokens.color("separator")
    }
    Item { id: holder; x: 16; y: 16; width: root.width - 32; height: root.height - 32 }
}
