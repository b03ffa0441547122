// A tool button of the app (a symbol, often without a frame): the style's
// tool button with the keyboard's focus drawn as on every other control of
// the app (FocusRing); the style's is a 1-pixel line of the accent.
//
//   AppToolButton { icon.source: "image://symbol/gearshape"; Accessible.name: "Settings" }
import QtQuick
import QtQuick.Controls
import Tessaran.DesignSystem

ToolButton {
    id: control
    FocusRing { shown: control.visualFocus }
}
