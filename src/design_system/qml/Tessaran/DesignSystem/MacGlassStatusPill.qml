import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A capsule of the separator colour at 0.18 around a row (spacing 6), inset 10 × 6.
Rectangle {
    id: root
    default property alias content: row.data
    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 12
    radius: height / 2
    color: AppTokens.color("separator", 0.18)
    RowLayout { id: row; anchors.centerIn: parent; spacing: 6 }
}
