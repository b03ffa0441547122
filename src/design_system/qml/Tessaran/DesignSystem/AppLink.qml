// A link to a page outside the app: its words in the accent's ink,
// underlined, and a Tab stop of its own that a screen reader names as a link.
// A click, Space, Return or a reader's press opens it (the user acts on
// `clicked`). Not a button underneath: Qt Quick's buttons tell a reader they
// are buttons, whatever role they declare.
//
//   AppLink { text: "Get a token"; onClicked: Qt.openUrlExternally("https://example.com/") }
import QtQuick
import Tessaran.DesignSystem

Item {
    id: control
    property alias text: label.text
    // As a control's: the focus came from the keyboard (a click takes none).
    readonly property bool visualFocus: activeFocus
    signal clicked()
    implicitWidth: label.implicitWidth + 8
    implicitHeight: label.implicitHeight + 8
    activeFocusOnTab: true
    Accessible.role: Accessible.Link
    Accessible.name: label.text
    Accessible.focusable: true
    Accessible.onPressAction: control.clicked()
    Keys.onSpacePressed: control.clicked()
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()
    Text {
        id: label
        x: 4
        y: 4
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("body")
        font.underline: true
        color: AppTokens.ink("accent")
    }
    TapHandler { onTapped: control.clicked() }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    FocusRing { shown: control.visualFocus }
}
