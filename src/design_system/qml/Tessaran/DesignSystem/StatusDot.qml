import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A halo (colour at 0.28) with a core of max(size × 0.55, 3).
Item {
    id: root
    property string status: "offline"
    property real size: 8
    width: size
    height: size
    Accessible.role: Accessible.Indicator
    Accessible.name: AppTokens.dotLabel(status)
    Rectangle {
        objectName: "halo"
        anchors.fill: parent
        radius: width / 2
        color: AppTokens.revision, AppTokens.dotColor(root.status, 0.28)
    }
    Rectangle {
        objectName: "core"
        anchors.centerIn: parent
        width: AppTokens.dotCoreDiameter(root.size)
        height: width
        radius: width / 2
        color: AppTokens.revision, AppTokens.dotColor(root.status)
    }
}
