// A tab or a segment of a picker: the style's tab button with the keyboard's
// focus drawn, which the style leaves out on its tabs, so Tab onto one shows.
// The ring takes the text's colour: the accent read at only 2 : 1 on a dark tab.
import QtQuick
import QtQuick.Controls
import Tessaran.DesignSystem

TabButton {
    id: control
    Rectangle {
        objectName: "tabFocusRing"
        x: 1
        y: 1
        width: control.width - 2
        height: control.height - 2
        radius: 3
        color: "transparent"
        visible: control.visualFocus
        border.width: 2
        border.color: AppTokens.color("textPrimary")
    }
}
