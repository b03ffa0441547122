// One group of a settings form: an optional header, the rows on a card, an
// optional footer that wraps (never elided), shown whole when the keyboard
// reaches one of its controls.
import QtQuick
import QtQuick.Layouts
import Tessaran.DesignSystem

ColumnLayout {
    id: root
    property string header
    property string footer
    // Tab onto one of its controls scrolls the whole section into view, its
    // footer included (FocusReveal).
    readonly property bool revealsWhole: true
    default property alias rows: card.data
    Layout.fillWidth: true
    spacing: 4

    AppText {
        objectName: "sectionHeader"
        visible: root.header !== ""
        text: root.header
        // A reader moves between a pane's sections by their headings.
        Accessible.role: Accessible.Heading
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("subheadline")
        font.weight: Font.DemiBold
        color: AppTokens.color("secondaryForeground")
        Layout.leftMargin: 4
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: card.implicitHeight + 20
        radius: 8
        color: AppTokens.color("cardBackground")
        border.color: AppTokens.color("separator")
        ColumnLayout {
            id: card
            anchors.fill: parent
            anchors.margins: 10
            spacing: 8
        }
    }
    AppText {
        objectName: "sectionFooter"
        visible: root.footer !== ""
        text: root.footer
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: AppTokens.fontSize("caption")
        color: AppTokens.color("secondaryForeground")
        Layout.fillWidth: true
        Layout.leftMargin: 4
    }
}
