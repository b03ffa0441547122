// A plain push button of the app: the style's button with the keyboard's
// focus drawn as on every other control of the app (FocusRing). The style
// marks a focused button only by a 1-pixel line of the accent round its
// edge, 2.9 : 1 on a white card, and a flat one not at all.
//
//   AppButton { text: "Copy Diagnostics"; onClicked: model.copyDiagnostics() }
import QtQuick
import QtQuick.Controls
import Tessaran.DesignSystem

Button {
    id: control
    FocusRing { shown: control.visualFocus }
}
