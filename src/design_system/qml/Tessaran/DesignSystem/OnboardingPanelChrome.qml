import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// The window backdrop with a centred column at most 920 wide and a 24 margin;
// it scrolls when taller than the window, else sits in the middle.
Item {
    id: root
    default property alias content: column.data
    AppBackground { anchors.fill: parent }
    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(column.implicitHeight + 48, height)
        boundsBehavior: contentHeight > height ? Flickable.DragAndOvershootBounds : Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}
        readonly property FocusReveal focusReveal: FocusReveal {
            flickable: flick
        }
        Column {
            id: column
            width: Math.min(920, flick.width - 48)
            x: (flick.width - width) / 2
            y: Math.max(24, (flick.height - implicitHeight) / 2)
        }
    }
}
