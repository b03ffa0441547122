// The three destinations under "Workspace"; choosing a row routes the detail.
// By keyboard each row is a Tab stop, Up and Down move between the rows,
// Return, Enter and Space choose the focused one. The chosen row carries a
// mark at its leading edge (SelectionMark), not only its tint, and a reader
// hears it as the selected one.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

Rectangle {
    id: root
    required property WorkspaceViewModel workspace
    color: AppTokens.color("cardBackground", 0.5)
    readonly property var rows: [
        { id: "simulators", title: "Simulators", symbol: "iphone.gen3" },
        { id: "devices", title: "Devices", symbol: "iphone.and.arrow.forward.outward" },
        { id: "connect", title: "Connect", symbol: "qrcode" }
    ]
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 2
        AppText {
            text: "Tessaran"
            font.pixelSize: AppTokens.fontSize("headline")
            font.weight: Font.DemiBold
            color: AppTokens.color("textPrimary")
        }
        AppText {
            Layout.topMargin: 10
            text: "WORKSPACE"
            font.pixelSize: AppTokens.fontSize("caption")
            font.weight: Font.DemiBold
            font.letterSpacing: 0.6
            color: AppTokens.color("tertiaryForeground")
        }
        Repeater {
            id: rowRepeater
            model: root.rows
            delegate: ItemDelegate {
                id: entry
                required property var modelData
                required property int index
                objectName: "sidebar-" + entry.modelData.id
                focusPolicy: Qt.StrongFocus
                Keys.onUpPressed: root.focusRow(entry.index - 1)
                Keys.onDownPressed: root.focusRow(entry.index + 1)
                Keys.onReturnPressed: entry.clicked()
                Keys.onEnterPressed: entry.clicked()
                Layout.fillWidth: true
                topPadding: 7
                bottomPadding: 7
                highlighted: root.workspace.destination === entry.modelData.id
                // The design system's selection: the accent lightly behind the row, the text in the
                // theme's primary colour, readable in light and dark alike.
                background: Rectangle {
                    radius: 6
                    color: entry.highlighted ? AppTokens.color("accent", 0.22)
                         : entry.hovered ? AppTokens.color("separator") : "transparent"
                }
                // The tint alone tells the chosen row from the others at 1.3 : 1: the mark does at 3 : 1.
                leftPadding: 12
                SelectionMark { shown: entry.highlighted; leading: true }
                FocusRing { shown: entry.visualFocus }
                Accessible.name: entry.modelData.title
                Accessible.selectable: true
                Accessible.selected: entry.highlighted
                // A list item has no press action of its own: a screen reader activates the row this way.
                Accessible.onPressAction: root.workspace.destination = entry.modelData.id
                contentItem: RowLayout {
                    spacing: 8
                    SymbolImage {
                        Layout.preferredWidth: size
                        Layout.preferredHeight: size
                        name: entry.modelData.symbol
                        tint: AppTokens.color("highlight")
                    }
                    Text {
                        Layout.fillWidth: true
                        text: entry.modelData.title
                        font.pixelSize: AppTokens.fontSize("body")
                        color: AppTokens.color("textPrimary")
                    }
                }
                onClicked: root.workspace.destination = entry.modelData.id
            }
        }
        Item { Layout.fillHeight: true }
    }
    function focusRow(index) {
        const row = rowRepeater.itemAt(index)
        if (row) row.forceActiveFocus(Qt.TabFocusReason)
    }
}
