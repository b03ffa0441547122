// A status line: symbol, then text in the caption style, in its colour role.
import QtQuick
import QtQuick.Layouts
import Tessaran.DesignSystem

RowLayout {
    id: root
    property string symbol
    property string text
    property string role: "secondaryForeground"
    spacing: 6
    Layout.fillWidth: true
    SymbolImage { visible: root.symbol !== ""; name: root.symbol; tint: AppTokens.color(root.role); size: 14 }
    Text {
        objectName: "statusText"
        text: root.text
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: AppTokens.fontSize("caption")
        color: AppTokens.ink(root.role)
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
