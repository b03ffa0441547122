// The paired devices: a table with multiple selection, a role menu per row
// and a context menu to change a role or revoke; an empty state otherwise.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem

Item {
    id: root
    required property var model
    signal openConnect()
    property var selectedIDs: []
    property var menuContent: ({})
    readonly property var roleNames: ["Viewer", "Controller", "Admin"]

    EmptyStateView {
        objectName: "devicesEmpty"
        anchors.fill: parent
        visible: root.model.devices.length === 0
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
        visible: root.model.devices.length > 0
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Repeater {
                model: ["Device", "OS", "Paired", "Role"]
                delegate: Text {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: index === 0
                    Layout.preferredWidth: index === 0 ? -1 : 120
                    text: modelData
                    font.pixelSize: AppTokens.fontSize("caption")
                    font.weight: Font.DemiBold
                    color: AppTokens.color("secondaryForeground")
                }
            }
        }
        ListView {
            id: table
            objectName: "devicesTable"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: root.model.devices
            delegate: Rectangle {
                id: row
                required property var modelData
                width: table.width
                height: 44
                readonly property bool selected: root.selectedIDs.indexOf(modelData.id) >= 0
                color: selected ? AppTokens.color("accent", 0.18) : "transparent"
                TapHandler {
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    onTapped: (point, button) => {
                        const id = row.modelData.id
                        if (button === Qt.RightButton) {
                            root.menuContent = root.model.menuFor(row.selected ? root.selectedIDs : [id])
                            contextMenu.popup()
                        } else if (point.modifiers & (Qt.ControlModifier | Qt.MetaModifier)) {
                            const ids = root.selectedIDs.slice()
                            const at = ids.indexOf(id)
                            if (at >= 0) ids.splice(at, 1); else ids.push(id)
                            root.selectedIDs = ids
                        } else {
                            root.selectedIDs = [id]
                        }
                    }
                }
                RowLayout {
                    anchors.fill: parent
                    spacing: 12
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        HostAvatar { name: row.modelData.deviceName; size: 24 }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 1
                            Text {
                                objectName: "deviceName"
                                Layout.fillWidth: true
                                text: row.modelData.deviceName
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: AppTokens.fontSize("callout")
                                font.weight: Font.Medium
                                color: AppTokens.color("textPrimary")
                            }
                            Text {
                                Layout.fillWidth: true
                                text: row.modelData.model
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: AppTokens.fontSize("caption")
                                color: AppTokens.color("secondaryForeground")
                            }
                        }
                    }
                    Text {
                        Layout.preferredWidth: 120
                        text: row.modelData.system
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: AppTokens.color("secondaryForeground")
                    }
                    Text {
                        Layout.preferredWidth: 120
                        text: row.modelData.paired
                        color: AppTokens.color("secondaryForeground")
                    }
                    ToolButton {
                        Layout.preferredWidth: 120
                        text: row.modelData.role + " ⌃⌄"
                        Accessible.name: "Role for " + row.modelData.deviceName
                        Accessible.description: row.modelData.role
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
                                    checked: row.modelData.roleIndex === index
                                    onTriggered: root.model.setRole(row.modelData.id, index)
                                }
                            }
                        }
                    }
                }
            }
            // Empty space below the rows offers nothing.
        }
    }
    Menu {
        id: contextMenu
        Menu {
            title: "Change role"
            enabled: root.menuContent.offersRoleChange === true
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
            text: root.menuContent.revokeText || ""
            onTriggered: root.model.revoke(root.menuContent.ids)
        }
    }
}
