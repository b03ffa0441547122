// Which segment of a picker or which tab is the chosen one, in every look: a
// bar along the control's bottom edge in the accent's ink, which reads at
// 3 : 1 or more on the control's face. The style tells a chosen segment only
// by a slightly darker face (1.35 : 1 on the dark look's buttons), and a
// chosen tab by a lighter one. The control keeps its label clear of the bar
// (3 pixels more padding below).
//
//   TabButton { id: control; bottomPadding: topPadding + 3; SelectionMark { shown: control.checked } }
import QtQuick
import Tessaran.DesignSystem

Rectangle {
    property bool shown: false
    objectName: "selectionMark"
    x: 4
    y: parent ? parent.height - height - 2 : 0
    width: parent ? parent.width - 8 : 0
    height: 2
    color: AppTokens.ink("accent")
    visible: shown
}
