import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A large symbol on a soft radial glow of its tint.
Item {
    id: root
    property string systemImage
    property color tint: AppTokens.color("accent")
    implicitWidth: 260
    implicitHeight: 260 + 24
    Rectangle {
        anchors.centerIn: parent
        width: Math.max(180, Math.min(300, Math.min(root.width, root.height - 24)))
        height: width
        radius: width / 2
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.32) }
            GradientStop { position: 0.5; color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.08) }
            GradientStop { position: 1; color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0) }
        }
    }
    SymbolImage { anchors.centerIn: parent; name: root.systemImage; size: 84; tint: root.tint }
}
