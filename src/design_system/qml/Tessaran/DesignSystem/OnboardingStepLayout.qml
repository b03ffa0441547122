import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// The hero (300 wide) beside the content (spacing 30) when the width allows,
// else the hero above the content (spacing 24).
GridLayout {
    id: root
    property alias hero: heroHolder.data
    default property alias content: contentHolder.data
    readonly property bool sideBySide: width >= 300 + 30 + contentHolder.implicitWidth
    columns: sideBySide ? 2 : 1
    columnSpacing: 30
    rowSpacing: 24
    Item {
        id: heroHolder
        Layout.preferredWidth: root.sideBySide ? 300 : -1
        Layout.fillWidth: !root.sideBySide
        Layout.alignment: Qt.AlignVCenter | Qt.AlignHCenter
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
    }
    Item {
        id: contentHolder
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter | Qt.AlignLeft
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
    }
}
