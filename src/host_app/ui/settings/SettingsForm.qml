// A pane's scrolling form: its sections stacked with even spacing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem

ScrollView {
    id: root
    default property alias sections: column.data
    contentWidth: availableWidth
    clip: true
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
