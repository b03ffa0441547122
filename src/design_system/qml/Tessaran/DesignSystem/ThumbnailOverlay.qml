import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A title, an optional subtitle and a row of tinted badges ({text, tone} objects).
ColumnLayout {
    id: root
    property string title
    property string subtitle
    property var badges: []
    spacing: 6
    Rectangle {
        implicitWidth: caption.implicitWidth + 20
        implicitHeight: caption.implicitHeight + 12
        radius: 10
        color: AppTokens.color("cardBackground", 0.6)
        ColumnLayout {
            id: caption
            anchors.centerIn: parent
            spacing: 2
            AppText { text: root.title; textFormat: Text.PlainText; font.pixelSize: AppTokens.fontSize("caption"); font.weight: Font.DemiBold; color: AppTokens.color("textPrimary") }
            AppText { visible: root.subtitle !== ""; text: root.subtitle; textFormat: Text.PlainText; font.pixelSize: AppTokens.fontSize("caption"); color: AppTokens.color("secondaryForeground") }
        }
    }
    Row {
        visible: root.badges.length > 0
        spacing: 4
        Repeater {
            model: root.badges
            TintedBadge { required property var modelData; text: modelData.text; tone: modelData.tone }
        }
    }
}
