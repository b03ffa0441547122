// A switch with the keyboard's focus drawn round the whole control (its label
// included), as on every other control of the app: the style outlines only the
// handle, by one pixel.
import QtQuick
import QtQuick.Controls
import Tessaran.DesignSystem

Switch {
    id: control
    FocusRing { shown: control.visualFocus }
}
