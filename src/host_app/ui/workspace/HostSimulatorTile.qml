// One simulator: its thumbnail in a phone-shaped frame with badges, the
// streaming ring, the name and runtime, the hover pills and the menu.
// By keyboard the tile is a Tab stop: Return, Enter or Space offer its
// stream and control options (as activating it does for a screen reader),
// the Menu key or Shift+F10 its context menu, and the arrows ask the grid
// for the neighbouring tile (moveFocus).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

Item {
    id: root
    required property simulatorTile tile
    property bool showDeviceNames: true
    signal toggleStream(bool allowed)
    signal toggleControl(bool allowed)
    signal disconnectViewers()
    signal copyUDID()
    signal copyStreamURL()
    // The arrows: one tile across (dx) or one row down (dy), either way.
    signal moveFocus(int dx, int dy)
    readonly property bool streamed: tile.viewerCount >= 1
    // Flipped when the tile appears while watched and when the first viewer
    // arrives, each time starting the ring's pulse; never with Reduce Motion.
    property bool ringPhase: false
    property bool ringPulsing: false
    function startRing() {
        if (AppTokens.reduceMotion) return
        ringPhase = !ringPhase
        ringPulsing = true
    }
    Component.onCompleted: if (streamed) startRing()
    onStreamedChanged: if (streamed) startRing(); else ringPulsing = false
    implicitHeight: column.implicitHeight
    scale: hover.hovered ? 1.02 : 1
    Behavior on scale { NumberAnimation { duration: AppTokens.reduceMotion ? 0 : 150 } }

    Accessible.role: Accessible.Button
    Accessible.name: tile.name
    // The state read out first, then what activating the tile offers.
    Accessible.description: (tile.accessibilityValue === "" ? "" : tile.accessibilityValue + ". ") + "Activate for stream and control options"
    Accessible.onPressAction: actionMenu.popup()

    activeFocusOnTab: true
    // A menu opened by keyboard gives the focus back to the tile when it closes.
    property bool menuFromKeyboard: false
    function openByKeyboard(menu) {
        menuFromKeyboard = true
        menu.popup(root, 8, 8)
    }
    function menuClosed() {
        if (!menuFromKeyboard) return
        menuFromKeyboard = false
        root.forceActiveFocus(Qt.TabFocusReason)
    }
    Keys.onReturnPressed: openByKeyboard(actionMenu)
    Keys.onEnterPressed: openByKeyboard(actionMenu)
    Keys.onSpacePressed: openByKeyboard(actionMenu)
    Keys.onMenuPressed: openByKeyboard(contextMenu)
    Keys.onLeftPressed: root.moveFocus(-1, 0)
    Keys.onRightPressed: root.moveFocus(1, 0)
    Keys.onUpPressed: root.moveFocus(0, -1)
    Keys.onDownPressed: root.moveFocus(0, 1)
    Keys.onPressed: event => {
        if (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier)) {
            openByKeyboard(contextMenu)
            event.accepted = true
        }
    }

    HoverHandler { id: hover }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: contextMenu.popup()
    }

    // The tile's shadow under the frame, deeper while hovered.
    Rectangle {
        objectName: "tileShadow"
        x: frame.x
        y: frame.y + 2
        width: frame.width
        height: frame.height
        radius: 12
        color: Qt.rgba(0, 0, 0, hover.hovered ? 0.20 : 0.10)
        Behavior on color { ColorAnimation { duration: AppTokens.reduceMotion ? 0 : 150 } }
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
                    color: AppTokens.color("secondaryForeground")
                }
            }
            Column {
                id: badges
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.margins: 8
                spacing: 4
                // Over the thumbnail: each badge on the card's colour.
                readonly property color surface: AppTokens.color("cardBackground")
                Row {
                    spacing: 4
                    TintedBadge { visible: root.streamed; text: "Streaming"; tone: "info"; surface: badges.surface }
                    TintedBadge { visible: root.streamed; text: root.tile.viewerText; tone: "info"; surface: badges.surface }
                    TintedBadge {
                        visible: root.tile.hasLockOwner
                        text: "Locked: " + root.tile.lockOwner
                        tone: "danger"
                        surface: badges.surface
                    }
                }
                TintedBadge {
                    visible: root.tile.accessBadge !== ""
                    text: root.tile.accessBadge
                    tone: "warning"
                    surface: badges.surface
                }
            }
            // The hover controls: the Stream and Control pills on a capsule,
            // scaling in from the bottom-trailing corner as they fade in.
            Rectangle {
                objectName: "hoverControls"
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 8
                width: pills.implicitWidth + 12
                height: pills.implicitHeight + 8
                radius: height / 2
                color: AppTokens.color("cardBackground", 0.85)
                border.color: AppTokens.color("separator")
                border.width: 0.5
                transformOrigin: Item.BottomRight
                opacity: hover.hovered ? 1 : 0
                scale: hover.hovered ? 1 : 0.96
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: AppTokens.reduceMotion ? 0 : 150 } }
                Behavior on scale { NumberAnimation { duration: AppTokens.reduceMotion ? 0 : 150 } }
                Row {
                    id: pills
                    anchors.centerIn: parent
                    spacing: 4
                    TogglePill {
                        objectName: "streamPill"
                        on: root.tile.streamAllowed
                        symbol: "video"
                        label: "Stream"
                        onClicked: root.toggleStream(!root.tile.streamAllowed)
                    }
                    TogglePill {
                        objectName: "controlPill"
                        on: root.tile.controlAllowed
                        symbol: "hand.tap"
                        label: "Control"
                        onClicked: root.toggleControl(!root.tile.controlAllowed)
                    }
                }
            }
            // Pulses while watched (never with Reduce Motion), resting otherwise.
            Rectangle {
                id: ring
                objectName: "streamingRing"
                anchors.fill: parent
                radius: 12
                color: "transparent"
                readonly property bool pulsing: root.streamed && root.ringPulsing && !AppTokens.reduceMotion
                // Set only by the animation, which starts it at 0.85.
                property real pulseOpacity
                border.color: root.streamed ? AppTokens.color("highlight") : AppTokens.color("separator")
                border.width: root.streamed ? 1.5 : 1
                opacity: !root.streamed ? 1
                    : pulsing ? pulseOpacity
                    : (AppTokens.reduceMotion || root.ringPhase) ? 0.85 : 0.4
                SequentialAnimation on pulseOpacity {
                    running: ring.pulsing
                    loops: Animation.Infinite
                    NumberAnimation { from: 0.85; to: 0.4; duration: 2000; easing.type: Easing.InOutQuad }
                    NumberAnimation { from: 0.4; to: 0.85; duration: 2000; easing.type: Easing.InOutQuad }
                }
            }
            // The keyboard's focus: a ring in the accent colour, over the streaming ring.
            Rectangle {
                objectName: "tileFocusRing"
                anchors.fill: parent
                radius: 12
                color: "transparent"
                visible: root.activeFocus
                border.width: 3
                border.color: AppTokens.color("accent")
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
                    // Deeper than the secondary text, as the onboarding's step caption:
                    // "iOS 18.2" drawn on an X display read at 4.28 : 1 in it.
                    color: AppTokens.color("textPrimary", 0.75)
                }
            }
        }
    }

    Menu {
        id: contextMenu
        objectName: "tileContextMenu"
        onClosed: root.menuClosed()
        readonly property color ink: AppTokens.color("textPrimary")
        MenuItem { text: "Inspect…"; icon.source: "image://symbol/info.circle?" + contextMenu.ink }
        MenuItem { text: "Copy UDID"; icon.source: "image://symbol/doc.on.doc?" + contextMenu.ink; onTriggered: root.copyUDID() }
        MenuItem {
            text: "Copy stream URL"
            icon.source: "image://symbol/link?" + contextMenu.ink
            enabled: root.tile.hasConnectURL
            onTriggered: root.copyStreamURL()
        }
        MenuSeparator {}
        MenuItem {
            text: "Allow stream"
            icon.source: "image://symbol/video?" + contextMenu.ink
            checkable: true
            checked: root.tile.streamAllowed
            onTriggered: root.toggleStream(!root.tile.streamAllowed)
        }
        MenuItem {
            text: "Allow control"
            icon.source: "image://symbol/hand.tap?" + contextMenu.ink
            checkable: true
            checked: root.tile.controlAllowed
            onTriggered: root.toggleControl(!root.tile.controlAllowed)
        }
        MenuSeparator {}
        MenuItem {
            text: root.tile.disconnectText
            icon.source: "image://symbol/xmark.circle?" + AppTokens.color("danger")
            enabled: root.tile.viewerCount !== 0
            onTriggered: root.disconnectViewers()
        }
    }
    // A pill of the hover controls: filled symbol and tinted capsule while on.
    component TogglePill: AbstractButton {
        id: pill
        property bool on
        property string symbol
        property string label
        readonly property color foreground: on ? AppTokens.color("textPrimary") : AppTokens.color("secondaryForeground")
        leftPadding: 8
        rightPadding: 8
        topPadding: 4
        bottomPadding: 4
        Accessible.role: Accessible.Button
        Accessible.name: label + " " + (on ? "enabled" : "disabled")
        Accessible.description: "Activate to toggle"
        background: Rectangle {
            objectName: "pillCapsule"
            radius: height / 2
            color: pill.on ? AppTokens.color("accent", 0.18) : "transparent"
        }
        contentItem: Row {
            spacing: 4
            SymbolImage {
                anchors.verticalCenter: parent.verticalCenter
                name: pill.on ? pill.symbol + ".fill" : pill.symbol
                size: 12
                tint: pill.foreground
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: pill.label
                font.pixelSize: AppTokens.fontSize("caption")
                font.weight: Font.Medium
                color: pill.foreground
            }
        }
    }

    // The named accessibility actions, offered as a menu from the press action.
    // Qt 6.4 gives a menu item no press action of its own (only "SetFocus"):
    // each item declares one, so a screen reader can choose it.
    Menu {
        id: actionMenu
        objectName: "tileActionMenu"
        onClosed: root.menuClosed()
        MenuItem { text: root.tile.actionNames[0]; onTriggered: root.toggleStream(!root.tile.streamAllowed); Accessible.onPressAction: triggered() }
        MenuItem { text: root.tile.actionNames[1]; onTriggered: root.toggleControl(!root.tile.controlAllowed); Accessible.onPressAction: triggered() }
        MenuItem { text: root.tile.actionNames[2]; onTriggered: root.copyUDID(); Accessible.onPressAction: triggered() }
        MenuItem { text: root.tile.actionNames[3]; onTriggered: if (root.tile.viewerCount >= 1) root.disconnectViewers(); Accessible.onPressAction: triggered() }
    }
}
