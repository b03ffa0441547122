// A pane's scrolling form: its sections stacked with even spacing. While it
// holds more than the window shows, its scroll bar shows, at rest too
// (AppScrollBar); the bar has a gutter of its own beside the cards.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem

ScrollView {
    id: root
    default property alias sections: column.data
    contentWidth: availableWidth
    clip: true
    rightPadding: scrollBar.width + 4
    ScrollBar.vertical: AppScrollBar { id: scrollBar; view: root }
    readonly property FocusReveal focusReveal: FocusReveal {
        flickable: root.contentItem as Flickable
    }
    // Room under the last footer: scrolled to the end, it does not touch the edge.
    Item {
        implicitHeight: column.implicitHeight + 8
        ColumnLayout {
            id: column
            width: root.availableWidth
            spacing: 14
        }
    }
}
