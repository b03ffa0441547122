// The paired devices: a table with multiple selection, a role menu per row
// and a context menu to change a role or revoke; an empty state otherwise.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

Item {
    id: root
    required property DevicesPaneModel model
    signal openConnect()
    property deviceMenu menuContent
    readonly property var roleNames: ["Viewer", "Controller", "Admin"]
    // "Device" takes what the other three leave.
    readonly property var fixedWidths: [0, 110, 120, 130]

    EmptyStateView {
        objectName: "devicesEmpty"
        anchors.fill: parent
        visible: root.model.empty
        systemImage: "iphone.and.arrow.forward.outward"
        title: "No paired devices"
        message: "Pair an iPhone via Connect to see it here."
        primaryLabel: "Open Connect"
        primarySymbol: "qrcode"
        onPrimaryTriggered: root.openConnect()
    }
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        visible: !root.model.empty
        spacing: 4
        Row {
            objectName: "devicesHeader"
            Layout.fillWidth: true
            Repeater {
                model: ["Device", "OS", "Paired", "Role"]
                delegate: Text {
                    required property var modelData
                    required property int index
                    width: root.columnWidth(index, table.width)
                    leftPadding: 8
                    text: modelData
                    font.pixelSize: AppTokens.fontSize("caption")
                    font.weight: Font.DemiBold
                    color: AppTokens.color("secondaryForeground")
                }
            }
        }
        TableView {
            id: table
            objectName: "devicesTable"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: root.model.table
            selectionModel: root.model.selection
            // Clicks select through the pane model (a plain click would clear it).
            pointerNavigationEnabled: false
            columnWidthProvider: (column) => root.columnWidth(column, table.width)
            onWidthChanged: forceLayout()
            delegate: Rectangle {
                id: cell
                required property int row
                required property int column
                required property bool selected
                required property string clientID
                required property string deviceName
                required property string deviceModel
                required property string system
                required property string paired
                required property string roleName
                required property int roleIndex
                implicitHeight: 44
                color: selected ? AppTokens.color("accent", 0.18) : "transparent"
                TapHandler {
                    id: rowTap
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onTapped: (eventPoint, button) => {
                        if (button === Qt.RightButton) {
                            root.showMenu(cell.row)
                        } else {
                            const extend = (rowTap.point.modifiers & (Qt.ControlModifier | Qt.MetaModifier)) !== 0
                            root.model.clickRow(cell.row, extend)
                        }
                    }
                }
                RowLayout {
                    visible: cell.column === 0
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.topMargin: 2
                    anchors.bottomMargin: 2
                    spacing: 12
                    HostAvatar { name: cell.deviceName; size: 24 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 1
                        Text {
                            objectName: cell.column === 0 ? "deviceName" : ""
                            Layout.fillWidth: true
                            text: cell.deviceName
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: AppTokens.fontSize("callout")
                            font.weight: Font.Medium
                            color: AppTokens.color("textPrimary")
                        }
                        Text {
                            Layout.fillWidth: true
                            text: cell.deviceModel
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: AppTokens.fontSize("caption")
                            color: AppTokens.color("secondaryForeground")
                        }
                    }
                }
                Text {
                    visible: cell.column === 1 || cell.column === 2
                    objectName: cell.column === 2 ? "devicePaired" : ""
                    anchors.fill: parent
                    leftPadding: 8
                    verticalAlignment: Text.AlignVCenter
                    text: cell.column === 1 ? cell.system : cell.paired
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: AppTokens.color("secondaryForeground")
                }
                ToolButton {
                    visible: cell.column === 3
                    anchors.verticalCenter: parent.verticalCenter
                    x: 4
                    Accessible.name: "Role for " + cell.deviceName
                    Accessible.description: cell.roleName
                    contentItem: Row {
                        spacing: 4
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: cell.roleName
                            font.pixelSize: AppTokens.fontSize("callout")
                            color: AppTokens.color("secondaryForeground")
                        }
                        SymbolImage {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "chevron.up.chevron.down"
                            size: 10
                            tint: AppTokens.color("secondaryForeground")
                        }
                    }
                    onClicked: roleMenu.popup()
                    Menu {
                        id: roleMenu
                        Repeater {
                            model: root.roleNames
                            delegate: MenuItem {
                                required property var modelData
                                required property int index
                                text: modelData
                                checkable: true
                                checked: cell.roleIndex === index
                                onTriggered: root.model.setRole(cell.clientID, index)
                            }
                        }
                    }
                }
            }
            // Empty space below the rows has no cell to ask: no menu, no items.
        }
    }
    function columnWidth(column, total) {
        if (column > 0) return fixedWidths[column]
        return Math.max(120, total - fixedWidths[1] - fixedWidths[2] - fixedWidths[3])
    }
    // The menu for a row, or nothing at all for empty space: "Change role"
    // only for exactly one device.
    function showMenu(row) {
        menuContent = model.menuForRow(row)
        if (menuContent.ids.length === 0) return
        if (menuContent.offersRoleChange) oneDeviceMenu.popup()
        else severalDevicesMenu.popup()
    }
    Menu {
        id: oneDeviceMenu
        objectName: "oneDeviceMenu"
        Menu {
            title: "Change role"
            Repeater {
                model: root.roleNames
                delegate: MenuItem {
                    required property var modelData
                    required property int index
                    text: modelData
                    checkable: true
                    checked: root.menuContent.roleIndex === index
                    onTriggered: root.model.setRole(root.menuContent.ids[0], index)
                }
            }
        }
        MenuSeparator {}
        MenuItem {
            text: root.menuContent.revokeText
            icon.source: "image://symbol/xmark.circle?" + AppTokens.color("danger")
            onTriggered: root.model.revoke(root.menuContent.ids)
        }
    }
    Menu {
        id: severalDevicesMenu
        objectName: "severalDevicesMenu"
        MenuItem {
            objectName: "revokeSeveral"
            text: root.menuContent.revokeText
            icon.source: "image://symbol/xmark.circle?" + AppTokens.color("danger")
            onTriggered: root.model.revoke(root.menuContent.ids)
        }
    }
}
