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
    ColumnLayout {
        id: column
        width: root.availableWidth
        spacing: 14
    }
}
