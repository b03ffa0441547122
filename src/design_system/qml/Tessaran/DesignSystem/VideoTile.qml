import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A 9:16 portrait tile, radius 16, with the name and an optional status dot along
// its bottom edge over a dark gradient. Read as one element: the name.
Item {
    id: root
    property string name
    property string status
    default property alias content: media.data
    implicitWidth: 180
    implicitHeight: implicitWidth / 0.5625
    Accessible.role: Accessible.Graphic
    Accessible.name: name
    Rectangle {
        id: frame
        anchors.fill: parent
        radius: 16
        clip: true
        color: "black"
        Item { id: media; anchors.fill: parent }
        Rectangle {
            anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
            height: 60
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(0, 0, 0, 0) }
                GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.7) }
            }
        }
        RowLayout {
            anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
            anchors.leftMargin: 10; anchors.rightMargin: 10; anchors.bottomMargin: 10
            Text {
                Layout.fillWidth: true
                text: root.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: AppTokens.fontSize("caption")
                font.weight: Font.DemiBold
                color: "white"
                Accessible.ignored: true
            }
            StatusDot { visible: root.status !== ""; status: root.status === "" ? "offline" : root.status; size: 8; Accessible.ignored: true }
        }
    }
}
