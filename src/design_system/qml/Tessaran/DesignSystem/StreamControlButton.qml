import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A 48 × 48 symbol tile over a one-line caption; tertiary and inert when disabled.
AbstractButton {
    id: root
    property string title
    property string systemImage
    Accessible.name: title
    Accessible.role: Accessible.Button
    // The column: the 48-point tile over the caption, 6 apart.
    implicitWidth: Math.max(48, contentItem.implicitWidth)
    implicitHeight: contentItem.implicitHeight
    contentItem: ColumnLayout {
        spacing: 6
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 48; height: 48; radius: 12
            color: AppTokens.color("textPrimary", 0.05)
            SymbolImage { anchors.centerIn: parent; name: root.systemImage; size: AppTokens.fontSize("title3") + 4; tint: root.enabled ? AppTokens.color("textPrimary") : AppTokens.color("tertiaryForeground") }
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: root.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: AppTokens.fontSize("caption")
            color: root.enabled ? AppTokens.color("textPrimary") : AppTokens.color("tertiaryForeground")
        }
    }
}
