// A scroll bar that shows whenever its view holds more than it shows, at
// rest too: the style's bar is drawn only while the view moves, so a pane
// cut at the window's edge gave no sign that more lay below. Its handle is
// in the tertiary text's colour, which reads at 3 : 1 or more on the window
// and on a card in every look (the style's mid grey did not).
//
//   ScrollView { id: view; ScrollBar.vertical: AppScrollBar { view: view } }
import QtQuick
import QtQuick.Controls
import Tessaran.DesignSystem

ScrollBar {
    id: control
    // The ScrollView it belongs to (its parent, where the bar is drawn).
    property ScrollView view: null
    objectName: "appScrollBar"
    parent: view
    x: view && !view.mirrored ? view.width - width : 0
    y: view ? view.topPadding : 0
    height: view ? view.availableHeight : implicitHeight
    padding: 2
    policy: size < 1.0 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    contentItem: Rectangle {
        objectName: "scrollHandle"
        implicitWidth: 6
        implicitHeight: 6
        radius: width / 2
        color: AppTokens.color("tertiaryForeground")
    }
}
