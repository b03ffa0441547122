// The step's prominent button, its label centred within a minimum width,
// drawn as the design system's prominent button: filled with the accent, a
// white label, in light and dark alike.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

Button {
    id: control
    property int minimumLabelWidth: 140
    highlighted: true
    Layout.minimumWidth: minimumLabelWidth + leftPadding + rightPadding
    font.pixelSize: 15
    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    palette.brightText: "white"
    palette.buttonText: "white"
    background: Rectangle {
        implicitHeight: 36
        radius: 8
        // A deeper accent, so the white label reads at 4.5 : 1 at least.
        color: !control.enabled ? AppTokens.color("accent", 0.45)
             : Qt.darker(AppTokens.color("accent"), control.down ? 1.45 : 1.25)
        border.width: control.visualFocus ? 2 : 0
        border.color: AppTokens.color("accent", 0.5)
    }
}
