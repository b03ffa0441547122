// One simulator: its thumbnail in a phone-shaped frame with badges, the
// streaming ring, the name and runtime, the hover pills and the menu.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem

Item {
    id: root
    property var tile
    property bool showDeviceNames: true
    signal toggleStream(bool allowed)
    signal toggleControl(bool allowed)
    signal disconnectViewers()
    signal copyUDID()
    signal copyStreamURL()
    readonly property bool streamed: tile.viewerCount >= 1
    implicitHeight: column.implicitHeight
    scale: hover.hovered ? 1.02 : 1
    Behavior on scale { NumberAnimation { duration: AppTokens.reduceMotion ? 0 : 150 } }

    Accessible.role: Accessible.Button
    Accessible.name: tile.name
    Accessible.description: tile.accessibilityValue
    Accessible.onPressAction: actionMenu.popup()

    HoverHandler { id: hover }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: contextMenu.popup()
    }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 8
        Rectangle {
            id: frame
            objectName: "tileFrame"
            Layout.fillWidth: true
            Layout.preferredHeight: width * 19.5 / 9
            radius: 12
            color: AppTokens.color("cardBackground")
            clip: true
            Image {
                id: preview
                objectName: "tilePreview"
                anchors.fill: parent
                anchors.margins: 8
                fillMode: Image.PreserveAspectFit
                source: root.tile.thumbnail
                visible: status === Image.Ready
                cache: false
                Accessible.role: Accessible.Graphic
                Accessible.name: "Screen preview"
            }
            Column {
                anchors.centerIn: parent
                visible: !preview.visible
                spacing: 6
                SymbolImage { anchors.horizontalCenter: parent.horizontalCenter; name: "display"; size: 22; tint: AppTokens.color("tertiaryForeground") }
                Text {
                    text: "No preview"
                    font.pixelSize: AppTokens.fontSize("caption")
                    color: AppTokens.color("tertiaryForeground")
                }
            }
            Column {
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.margins: 8
                spacing: 4
                Row {
                    spacing: 4
                    TintedBadge { visible: root.streamed; text: "Streaming"; tone: "info" }
                    TintedBadge { visible: root.streamed; text: root.tile.viewerText; tone: "info" }
                    TintedBadge { visible: root.tile.hasLockOwner; text: "Locked: " + root.tile.lockOwner; tone: "danger" }
                }
                TintedBadge { visible: root.tile.accessBadge !== ""; text: root.tile.accessBadge; tone: "warning" }
            }
            Row {
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 8
                spacing: 4
                visible: hover.hovered
                Button {
                    text: "Stream"
                    flat: !root.tile.streamAllowed
                    Accessible.name: "Stream " + (root.tile.streamAllowed ? "enabled" : "disabled")
                    Accessible.description: "Activate to toggle"
                    onClicked: root.toggleStream(!root.tile.streamAllowed)
                }
                Button {
                    text: "Control"
                    flat: !root.tile.controlAllowed
                    Accessible.name: "Control " + (root.tile.controlAllowed ? "enabled" : "disabled")
                    Accessible.description: "Activate to toggle"
                    onClicked: root.toggleControl(!root.tile.controlAllowed)
                }
            }
            Rectangle {
                objectName: "streamingRing"
                anchors.fill: parent
                radius: 12
                color: "transparent"
                border.color: root.streamed ? AppTokens.color("highlight") : AppTokens.color("separator")
                border.width: root.streamed ? 1.5 : 1
                opacity: root.streamed ? 0.85 : 1
                SequentialAnimation on opacity {
                    running: root.streamed && !AppTokens.reduceMotion
                    loops: Animation.Infinite
                    NumberAnimation { to: 0.4; duration: 2000; easing.type: Easing.InOutQuad }
                    NumberAnimation { to: 0.85; duration: 2000; easing.type: Easing.InOutQuad }
                }
            }
        }
        RowLayout {
            visible: root.showDeviceNames
            Layout.fillWidth: true
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            spacing: 8
            Rectangle {
                objectName: "tileDot"
                width: 8
                height: 8
                radius: 4
                color: AppTokens.color(root.tile.dotColor)
                border.color: AppTokens.color("separator")
                border.width: 0.5
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                Text {
                    Layout.fillWidth: true
                    text: root.tile.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: AppTokens.fontSize("callout")
                    font.weight: Font.Medium
                    color: AppTokens.color("textPrimary")
                }
                Text {
                    Layout.fillWidth: true
                    text: root.tile.runtime
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: AppTokens.fontSize("caption")
                    color: AppTokens.color("secondaryForeground")
                }
            }
        }
    }

    Menu {
        id: contextMenu
        MenuItem { text: "Inspect…" }
        MenuItem { text: "Copy UDID"; onTriggered: root.copyUDID() }
        MenuItem { text: "Copy stream URL"; enabled: root.tile.hasConnectURL; onTriggered: root.copyStreamURL() }
        MenuSeparator {}
        MenuItem { text: "Allow stream"; checkable: true; checked: root.tile.streamAllowed; onTriggered: root.toggleStream(!root.tile.streamAllowed) }
        MenuItem { text: "Allow control"; checkable: true; checked: root.tile.controlAllowed; onTriggered: root.toggleControl(!root.tile.controlAllowed) }
        MenuSeparator {}
        MenuItem { text: root.tile.disconnectText; enabled: root.tile.viewerCount !== 0; onTriggered: root.disconnectViewers() }
    }
    // The named accessibility actions, offered as a menu from the press action.
    // Qt 6.4 gives a menu item no press action of its own (only "SetFocus"):
    // each item declares one, so a screen reader can choose it.
    Menu {
        id: actionMenu
        MenuItem { text: root.tile.actionNames[0]; onTriggered: root.toggleStream(!root.tile.streamAllowed); Accessible.onPressAction: triggered() }
        MenuItem { text: root.tile.actionNames[1]; onTriggered: root.toggleControl(!root.tile.controlAllowed); Accessible.onPressAction: triggered() }
        MenuItem { text: root.tile.actionNames[2]; onTriggered: root.copyUDID(); Accessible.onPressAction: triggered() }
        MenuItem { text: root.tile.actionNames[3]; onTriggered: if (root.tile.viewerCount >= 1) root.disconnectViewers(); Accessible.onPressAction: triggered() }
    }
}
