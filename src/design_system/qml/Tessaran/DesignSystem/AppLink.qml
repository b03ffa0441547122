// A link to a page outside the app: its words in the accent's ink,
// underlined, and a Tab stop of its own that a screen reader names as a link.
// A click, Space or Return opens it (the user acts on `clicked`).
//
//   AppLink { text: "Get a token"; onClicked: Qt.openUrlExternally("https://example.com/") }
import QtQuick
import QtQuick.Controls
import Tessaran.DesignSystem

AbstractButton {
    id: control
    padding: 4
    font.pixelSize: AppTokens.fontSize("body")
    Accessible.role: Accessible.Link
    Accessible.name: text
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font.family: control.font.family
        font.pixelSize: control.font.pixelSize
        font.underline: true
        color: AppTokens.ink("accent")
    }
    FocusRing { shown: control.visualFocus }
}
