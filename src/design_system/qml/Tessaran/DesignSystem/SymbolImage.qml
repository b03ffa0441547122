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
    sourceSize: Qt.size(size, size)
    width: size
    height: size
    smooth: true
    Accessible.ignored: true
}
