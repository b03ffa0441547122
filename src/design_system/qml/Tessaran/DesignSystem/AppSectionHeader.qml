import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A title (title-2, bold) and an optional subtitle, neither with a line limit.
ColumnLayout {
    property string title
    property string subtitle
    spacing: 6
    AppText {
        text: parent.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        font.pixelSize: AppTokens.fontSize("title2")
        font.bold: true
        color: AppTokens.color("textPrimary")
    }
    AppText {
        visible: parent.subtitle !== ""
        text: parent.subtitle
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        font.pixelSize: AppTokens.fontSize("body")
        color: AppTokens.color("secondaryForeground")
    }
}
