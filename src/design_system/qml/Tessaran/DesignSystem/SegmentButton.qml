// A segment of a picker (one of a few choices side by side): the style's
// checkable button with the chosen one marked and the keyboard's focus ringed
// as on every other control of the app.
import QtQuick
import QtQuick.Controls
import Tessaran.DesignSystem

Button {
    id: control
    checkable: true
    // One choice of the row: pressing the chosen one again keeps it chosen.
    autoExclusive: true
    // Room for the mark under the label.
    bottomPadding: topPadding + 3
    SelectionMark { shown: control.checked }
    FocusRing { shown: control.visualFocus }
}
