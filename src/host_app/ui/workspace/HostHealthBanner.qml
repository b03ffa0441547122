// Warnings and errors of the health checks, at the top of the main window's pane.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

Rectangle {
    id: root
    objectName: "healthBanner"
    property healthBanner banner
    signal dismissed()
    readonly property bool shown: banner.shown
    visible: shown
    implicitHeight: shown ? row.implicitHeight + 24 : 0
    radius: 12
    readonly property color tint: shown ? AppTokens.color(banner.tint) : "transparent"
    gradient: Gradient {
        GradientStop { position: 0; color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.14) }
        GradientStop { position: 1; color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.08) }
    }
    border.color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.28)
    border.width: 0.5
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 16
        Rectangle {
            width: 32
            height: 32
            radius: 16
            color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, 0.18)
            SymbolImage {
                id: bannerSymbol
                anchors.centerIn: parent
                name: root.banner.symbol
                tint: root.tint
                // Pulses a few times when the banner shows or its title changes,
                // then rests (a pulse that never ends redraws the window on
                // every frame while nothing changes); once with Reduce Motion.
                readonly property string pulsedTitle: root.shown ? root.banner.title : ""
                onPulsedTitleChanged: pulsedTitle !== "" ? pulse.restart() : pulse.stop()
                Component.onCompleted: if (pulsedTitle !== "") pulse.start()
                SequentialAnimation on opacity {
                    id: pulse
                    objectName: "healthBannerPulse"
                    running: false
                    loops: AppTokens.reduceMotion ? 1 : 3
                    NumberAnimation { to: 0.45; duration: 900; easing.type: Easing.InOutQuad }
                    NumberAnimation { to: 1; duration: 900; easing.type: Easing.InOutQuad }
                    onRunningChanged: if (!running) bannerSymbol.opacity = 1
                }
            }
        }
        ColumnLayout {
            // The room the row leaves, whatever the detail's length: its
            // wrapped text's size must not feed back into the widths it wraps at.
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            spacing: 2
            AppText {
                objectName: "bannerTitle"
                text: root.banner.title
                textFormat: Text.PlainText
                font.pixelSize: AppTokens.fontSize("callout")
                font.weight: Font.DemiBold
                color: AppTokens.color("textPrimary")
            }
            AppText {
                Layout.fillWidth: true
                text: root.banner.detail
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: AppTokens.fontSize("caption")
                color: AppTokens.color("secondaryForeground")
            }
        }
        AppToolButton {
            objectName: "bannerDismiss"
            Accessible.name: root.banner.dismissLabel
            ToolTip.visible: hovered
            ToolTip.text: "Dismiss"
            contentItem: SymbolImage { name: "xmark"; size: 12; tint: AppTokens.color("secondaryForeground") }
            onClicked: root.dismissed()
        }
    }
}
