import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A label (subheadline, semibold, secondary) over content left as it is.
ColumnLayout {
    id: root
    property string label
    default property alias content: holder.data
    spacing: 8
    AppText {
        text: root.label
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("subheadline")
        font.weight: Font.DemiBold
        color: AppTokens.color("secondaryForeground")
    }
    Item { id: holder; Layout.fillWidth: true; implicitHeight: childrenRect.height; implicitWidth: childrenRect.width }
}
