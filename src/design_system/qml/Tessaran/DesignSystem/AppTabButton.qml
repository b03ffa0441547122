// A tab or a segment of a tab bar: the style's tab button with the chosen one
// marked and the keyboard's focus drawn, which the style leaves out on its
// tabs, so Tab onto one shows.
import QtQuick
import QtQuick.Controls
import Tessaran.DesignSystem

TabButton {
    id: control
    // Room for the mark under the label.
    bottomPadding: topPadding + 3
    SelectionMark { shown: control.checked }
    FocusRing { shown: control.visualFocus }
}
