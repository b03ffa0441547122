import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A full-width glass bar exactly `barHeight` tall; content in a row, spacing 12.
Rectangle {
    id: root
    property real barHeight: 52
    default property alias content: row.data
    implicitHeight: barHeight
    height: barHeight
    color: AppTokens.color("cardBackground", 0.72)
    RowLayout { id: row; anchors.fill: parent; anchors.leftMargin: 16; anchors.rightMargin: 16; spacing: 12 }
}
