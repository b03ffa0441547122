import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A glass panel `panelWidth` wide, never taller than `maxHeight`; the content scrolls.
Rectangle {
    id: root
    property string title
    property real panelWidth: 360
    property real maxHeight: 560
    default property alias content: holder.data
    width: panelWidth
    implicitHeight: Math.min(maxHeight, column.implicitHeight)
    radius: 16
    color: AppTokens.color("cardBackground", 0.72)
    border.width: 1
    border.color: AppTokens.color("separator")
    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 12
        AppText {
            visible: root.title !== ""
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 16
            text: root.title
            textFormat: Text.PlainText
            font.pixelSize: AppTokens.fontSize("title2")
            font.bold: true
            color: AppTokens.color("textPrimary")
        }
        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: holder.childrenRect.height + (root.title !== "" ? 24 : 32)
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            readonly property FocusReveal focusReveal: FocusReveal {
                flickable: scroll.contentItem as Flickable
            }
            Item {
                implicitWidth: root.panelWidth
                implicitHeight: holder.childrenRect.height + (root.title !== "" ? 24 : 32)
                Item { id: holder; x: 16; y: root.title !== "" ? 12 : 16; width: root.panelWidth - 32 }
            }
        }
    }
}
