// The paired devices: a table with multiple selection, a role menu per row
// and a context menu to change a role or revoke; an empty state otherwise.
// By keyboard the table is a Tab stop: Up and Down choose a row, the Menu
// key or Shift+F10 open the context menu for the chosen rows (right-click's
// menu), and each row's role menu is a Tab stop of its own.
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
        id: emptyState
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
        id: tableColumn
        anchors.fill: parent
        anchors.margins: 12
        visible: !root.model.empty
        spacing: 4
        Row {
            objectName: "devicesHeader"
            Layout.fillWidth: true
            Repeater {
                model: ["Device", "OS", "Paired", "Role"]
                delegate: AppText {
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
            // The rows by keyboard, through the pane model too.
            keyNavigationEnabled: false
            activeFocusOnTab: true
            // The row the keyboard last chose; -1 before any.
            property int keyboardRow: -1
            Accessible.role: Accessible.Table
            Accessible.name: "Paired devices"
            Keys.onUpPressed: root.chooseRow(table.keyboardRow - 1)
            Keys.onDownPressed: root.chooseRow(table.keyboardRow + 1)
            Keys.onMenuPressed: root.showMenu(table.keyboardRow, true)
            Keys.onPressed: event => {
                if (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)) {
                    root.showMenu(table.keyboardRow, true)
                    event.accepted = true
                }
            }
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
                            root.showMenu(cell.row, false)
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
                        AppText {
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
                        AppText {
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
                AppText {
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
                AppToolButton {
                    visible: cell.column === 3
                    anchors.verticalCenter: parent.verticalCenter
                    x: 4
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    // The table is a focus scope: a button it kept focused would take
                    // the focus the next time Tab comes to the table itself.
                    onActiveFocusChanged: if (!activeFocus) focus = false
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
    // The keyboard's focus on the table: a ring around it.
    Rectangle {
        objectName: "devicesFocusRing"
        visible: table.activeFocus && !root.model.empty
        x: tableColumn.x + table.x - 2
        y: tableColumn.y + table.y - 2
        width: table.width + 4
        height: table.height + 4
        radius: 4
        color: "transparent"
        border.width: 2
        border.color: AppTokens.color("accent")
    }
    function columnWidth(column, total) {
        if (column > 0) return fixedWidths[column]
        return Math.max(120, total - fixedWidths[1] - fixedWidths[2] - fixedWidths[3])
    }
    // The menu for a row, or nothing at all for empty space: "Change role"
    // only for exactly one device. By keyboard it opens at the row, else at the pointer.
    function showMenu(row, byKeyboard) {
        menuContent = model.menuForRow(row)
        if (menuContent.ids.length === 0) return
        const menu = menuContent.offersRoleChange ? oneDeviceMenu : severalDevicesMenu
        menuFromKeyboard = byKeyboard
        if (byKeyboard) menu.popup(table, 24, (row + 1) * 44 - table.contentY)
        else menu.popup()
    }
    // A menu opened by keyboard gives the focus back to the table when it
    // closes, or to "Open Connect" when its last device is gone.
    property bool menuFromKeyboard: false
    function menuClosed() {
        if (!menuFromKeyboard) return
        menuFromKeyboard = false
        if (model.empty) emptyState.focusPrimary()
        else table.forceActiveFocus(Qt.TabFocusReason)
    }
    // The last device revoked while the table has the focus: the table hides
    // (and would keep the focus, unseen and unreachable); the empty state's
    // button, the one control in its place, takes it.
    Connections {
        target: root.model
        function onDevicesChanged() {
            if (root.model.empty && table.activeFocus) emptyState.focusPrimary()
        }
    }
    // The keyboard's row: chosen alone, as a click chooses it.
    function chooseRow(row) {
        if (row < 0 || row >= table.rows) return
        table.keyboardRow = row
        model.clickRow(row, false)
        table.positionViewAtRow(row, TableView.Contain)
    }
    Menu {
        id: oneDeviceMenu
        objectName: "oneDeviceMenu"
        onClosed: root.menuClosed()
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
        onClosed: root.menuClosed()
        MenuItem {
            objectName: "revokeSeveral"
            text: root.menuContent.revokeText
            icon.source: "image://symbol/xmark.circle?" + AppTokens.color("danger")
            onTriggered: root.model.revoke(root.menuContent.ids)
        }
    }
}
