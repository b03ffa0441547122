// One line of plain text (a link, an address) cut in the middle when it is
// wider than the item, measured with the font's metrics, so its start and
// its end both show. It can be selected and copied only while it shows whole:
// a cut text is not what anyone should paste.
import QtQuick

TextEdit {
    id: root
    property string fullText
    readonly property bool elided: metrics.elidedText !== fullText
    text: metrics.elidedText
    textFormat: TextEdit.PlainText
    wrapMode: TextEdit.NoWrap
    readOnly: true
    selectByMouse: !elided
    Accessible.name: fullText

    TextMetrics {
        id: metrics
        font: root.font
        text: root.fullText
        elide: Text.ElideMiddle
        elideWidth: Math.max(0, root.width)
    }
}
