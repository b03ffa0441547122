// The prominent (filled) button: a deeper accent behind a white label, so the
// label reads at 4.5 : 1 in light and dark alike. The style's own
// highlighted button lightens whatever fill it is given, which leaves a
// white label on a pale blue in the dark appearance.
import QtQuick
import QtQuick.Controls
import Tessaran.DesignSystem

Button {
    id: control
    property real cornerRadius: 6
    property real fillHeight: 28
    highlighted: true
    palette.brightText: "white"
    palette.buttonText: "white"
    background: Rectangle {
        implicitWidth: 80
        implicitHeight: control.fillHeight
        radius: control.cornerRadius
        color: !control.enabled ? AppTokens.color("accent", 0.45)
             : Qt.darker(AppTokens.color("accent"), control.down ? 1.45 : 1.25)
    }
    // The keyboard's focus: the app's ring in the label's white, which reads
    // on the fill as the label does (the accent's own tint barely showed on it).
    FocusRing {
        shown: control.visualFocus
        radius: Math.max(0, control.cornerRadius - 1)
        border.color: control.palette.buttonText
    }
}
