// The simulators: loading, failure and empty views, else a grid of tiles.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

Item {
    id: root
    required property SimulatorGridModel model

    EmptyStateView {
        objectName: "gridLoading"
        anchors.fill: parent
        visible: root.model.loadState === "idle" || root.model.loadState === "loading"
        systemImage: "iphone.gen3"
        title: "Loading simulators…"
    }
    ColumnLayout {
        objectName: "gridFailure"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        visible: root.model.loadState === "failed"
        spacing: 12
        SymbolImage {
            Layout.alignment: Qt.AlignHCenter
            name: "exclamationmark.triangle.fill"
            size: 36
            tint: AppTokens.color("danger", 0.85)
        }
        AppText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "Couldn't load simulators"
            font.pixelSize: AppTokens.fontSize("callout")
            font.weight: Font.DemiBold
            color: AppTokens.color("textPrimary")
        }
        AppText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.model.failureMessage
            textFormat: Text.PlainText
            font.pixelSize: AppTokens.fontSize("caption")
            color: AppTokens.color("secondaryForeground")
        }
        AppButton {
            Layout.alignment: Qt.AlignHCenter
            text: "Retry"
            icon.source: "image://symbol/arrow.clockwise?" + AppTokens.color("textPrimary")
            onClicked: root.model.loadTargets()
        }
    }
    EmptyStateView {
        objectName: "gridEmpty"
        anchors.fill: parent
        visible: root.model.loadState === "loaded" && root.model.tiles.length === 0
        systemImage: root.model.emptyContent.symbol
        title: root.model.emptyContent.title
        message: root.model.emptyContent.message
    }
    ScrollView {
        id: scroll
        anchors.fill: parent
        visible: root.model.loadState === "loaded" && root.model.tiles.length > 0
        contentWidth: availableWidth
        ColumnLayout {
            width: scroll.availableWidth
            spacing: 0
            Flow {
                id: grid
                objectName: "simulatorGrid"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 12
                Layout.bottomMargin: 24
                spacing: root.model.spacing
                readonly property int columns: Math.max(1, Math.floor((width + spacing) / (root.model.tileMinimumWidth + spacing)))
                readonly property real tileWidth: Math.min(root.model.tileMaximumWidth, (width - (columns - 1) * spacing) / columns)
                // One item per simulator, kept while its place is (the
                // snapshot comes every second; hover and ring stay).
                Repeater {
                    id: tiles
                    model: root.model.tileList
                    delegate: HostSimulatorTile {
                        id: tileItem
                        required property string udid
                        required property int index
                        width: grid.tileWidth
                        onMoveFocus: (dx, dy) => root.focusTile(tileItem.index + dx + dy * grid.columns)
                        showDeviceNames: root.model.showDeviceNames
                        onToggleStream: (allowed) => root.model.toggleStream(udid, allowed)
                        onToggleControl: (allowed) => root.model.toggleControl(udid, allowed)
                        onDisconnectViewers: root.model.disconnect(udid)
                        onCopyUDID: root.model.copyUDID(udid)
                        onCopyStreamURL: root.model.copyStreamURL()
                    }
                }
            }
        }
    }
    // The arrows' target, when there is a tile there.
    function focusTile(index) {
        if (index < 0 || index >= tiles.count) return
        const tile = tiles.itemAt(index)
        if (tile) tile.forceActiveFocus(Qt.TabFocusReason)
    }
    // The grid scrolls so the tile with the keyboard's focus shows whole.
    readonly property FocusReveal focusReveal: FocusReveal {
        flickable: scroll.contentItem as Flickable
    }
}
