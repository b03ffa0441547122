import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// An optional headline over content, inset 16 on a card fill with radius 12.
Rectangle {
    id: root
    property string title
    default property alias content: holder.data
    implicitWidth: column.implicitWidth + 32
    implicitHeight: column.implicitHeight + 32
    radius: 12
    color: AppTokens.revision, AppTokens.color("cardBackground")
    ColumnLayout {
        id: column
        x: 16; y: 16
        width: root.width - 32
        spacing: 12
        AppText {
            visible: root.title !== ""
            text: root.title
            textFormat: Text.PlainText
            font.pixelSize: AppTokens.fontSize("headline")
            font.weight: Font.DemiBold
            color: AppTokens.color("textPrimary")
        }
        Item { id: holder; Layout.fillWidth: true; implicitHeight: childrenRect.height; implicitWidth: childrenRect.width }
    }
}
