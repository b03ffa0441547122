// The keyboard's focus on one of the app's own controls: a 2-pixel ring just
// inside the control's edge in the text's colour, which reads at 3 : 1 or
// more on every face and surface of every look. The style shows focus only as
// a 1-pixel line of the accent (on a switch, round its handle alone) or not
// at all (on a tab). A control holds one as a child and shows it while its
// focus came from the keyboard.
//
//   Switch { id: control; FocusRing { shown: control.visualFocus } }
import QtQuick
import Tessaran.DesignSystem

Rectangle {
    property bool shown: false
    objectName: "focusRing"
    x: 1
    y: 1
    width: parent ? parent.width - 2 : 0
    height: parent ? parent.height - 2 : 0
    radius: 3
    color: "transparent"
    visible: shown
    border.width: 2
    border.color: AppTokens.color("textPrimary")
}
