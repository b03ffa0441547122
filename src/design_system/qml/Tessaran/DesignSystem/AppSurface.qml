import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A rounded filled container (radius 22) around content inset by `padding`.
Item {
    id: root
    property real padding: 0
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width + 2 * padding
    implicitHeight: holder.childrenRect.height + 2 * padding
    Rectangle {
        objectName: "surfaceFill"
        anchors.fill: parent
        radius: 22
        color: AppTokens.revision, AppTokens.color("cardBackground")
    }
    Item { id: holder; x: root.padding; y: root.padding; width: root.width - 2 * root.padding; height: root.height - 2 * root.padding }
}
