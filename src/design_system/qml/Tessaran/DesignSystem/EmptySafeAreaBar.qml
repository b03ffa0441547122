// emptySafeAreaBar(edge:): an empty bar at the top or bottom edge of the view
// it is placed in, centred horizontally, with the default spacing between it
// and the view's content. It draws nothing; a view keeps its content clear of
// `inset` at that edge.
import QtQuick

Item {
    id: root
    // Qt.TopEdge or Qt.BottomEdge.
    property int edge: Qt.TopEdge
    readonly property real spacing: 8
    // How far the view's content stays from the edge: the empty bar and its spacing.
    readonly property real inset: height + spacing
    x: parent ? (parent.width - width) / 2 : 0
    y: edge === Qt.BottomEdge && parent ? parent.height - height : 0
    width: 0
    height: 0
}
