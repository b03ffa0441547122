// A pane's scrolling form: its sections stacked with even spacing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ScrollView {
    id: root
    default property alias sections: column.data
    contentWidth: availableWidth
    clip: true
    ColumnLayout {
        id: column
        width: root.availableWidth
        spacing: 14
    }
}
