// A soft glow of `color` around a rounded rectangle the size of this item,
// `glowRadius` wide and moved down by `offsetY`: a shadow that lights a
// card. Placed behind the card (z below it). With shaders it is a real blur
// (RectangularGlow); the software renderer has none and gets rings that
// fade outwards instead. Either is drawn once and only again when its size
// or colour changes.
pragma ComponentBehavior: Bound
import QtQuick
import Qt5Compat.GraphicalEffects

Item {
    id: root
    property color color: "black"
    property real glowRadius: 8
    property real cornerRadius: 0
    property real offsetY: 0
    readonly property bool shaders: GraphicsInfo.api !== GraphicsInfo.Software
    readonly property int rings: 8

    RectangularGlow {
        visible: root.shaders
        x: 0
        y: root.offsetY
        width: root.width
        height: root.height
        glowRadius: root.glowRadius
        spread: 0
        cornerRadius: root.cornerRadius + root.glowRadius
        color: root.color
        cached: true
    }
    Repeater {
        model: root.shaders ? 0 : root.rings
        Rectangle {
            required property int index
            readonly property real grow: root.glowRadius * (index + 1) / root.rings
            x: -grow
            y: root.offsetY - grow
            width: root.width + 2 * grow
            height: root.height + 2 * grow
            radius: root.cornerRadius + grow
            // Stacked, the rings add up to the colour's own opacity next to the card.
            color: Qt.rgba(root.color.r, root.color.g, root.color.b,
                           1 - Math.pow(1 - root.color.a, 1 / root.rings))
        }
    }
}
