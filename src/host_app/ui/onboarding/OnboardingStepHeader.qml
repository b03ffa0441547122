// A step's title and its explanation, wrapping as far as it needs.
import QtQuick
import QtQuick.Layouts
import Tessaran.DesignSystem

ColumnLayout {
    property string title
    property string message
    spacing: 12
    Layout.fillWidth: true
    Text {
        text: parent.title
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("largeTitle")
        font.bold: true
        color: AppTokens.revision, AppTokens.color("textPrimary")
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Text {
        Layout.fillWidth: true
        text: parent.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: AppTokens.fontSize("body")
        font.weight: Font.Medium
        color: AppTokens.revision, AppTokens.color("secondaryForeground")
        // A screen reader reads the explanation with the title.
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
