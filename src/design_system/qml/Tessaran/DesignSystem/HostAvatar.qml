import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// Initials in white over a gradient derived from the name.
Item {
    id: root
    property string name
    property real size: 40
    width: size
    height: size
    Accessible.role: Accessible.Graphic
    Accessible.name: name
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: AppTokens.avatarColor(root.name, 0) }
            GradientStop { position: 1; color: AppTokens.avatarColor(root.name, 1) }
        }
        rotation: -45
    }
    Text {
        anchors.centerIn: parent
        text: AppTokens.avatarInitials(root.name)
        textFormat: Text.PlainText
        font.pixelSize: root.size * 0.4
        font.weight: Font.DemiBold
        color: "white"
        Accessible.ignored: true
    }
}
