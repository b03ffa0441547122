import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A symbol of symbols.h, tinted; unknown names draw nothing.
Image {
    property string name
    property color tint: AppTokens.color("textPrimary")
    property real size: 16
    source: name === "" ? "" : "image://symbol/" + name + "?" + tint
    sourceSize.width: Math.round(size)
    sourceSize.height: Math.round(size)
    width: size
    height: size
    // Drawn at its own size and centred when a control stretches it (a
    // button's content item), never scaled into a blur.
    fillMode: Image.Pad
    smooth: true
    Accessible.ignored: true
}
