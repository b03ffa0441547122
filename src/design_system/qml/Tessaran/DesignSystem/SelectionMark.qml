// Which segment of a picker, which tab or which row of a sidebar is the
// chosen one, in every look: a bar in the accent's ink, which reads at 3 : 1
// or more on the control's face. The style tells a chosen segment only by a
// slightly darker face (1.35 : 1 on the dark look's buttons), a chosen tab
// by a lighter one, and a sidebar's chosen row was only tinted (1.24 : 1 in
// the dark look). Along the control's bottom edge (the control keeps its
// label clear of it: 3 pixels more padding below), or with `leading` along
// its leading edge, as a list's row carries it.
//
//   TabButton { id: control; bottomPadding: topPadding + 3; SelectionMark { shown: control.checked } }
//   ItemDelegate { id: row; SelectionMark { shown: row.highlighted; leading: true } }
import QtQuick
import Tessaran.DesignSystem

Rectangle {
    property bool shown: false
    property bool leading: false
    objectName: "selectionMark"
    x: leading ? 2 : 4
    y: !parent ? 0 : leading ? 6 : parent.height - height - 2
    width: !parent ? 0 : leading ? 3 : parent.width - 8
    height: !parent ? 0 : leading ? parent.height - 12 : 2
    radius: leading ? 1.5 : 0
    color: AppTokens.ink("accent")
    visible: shown
}
