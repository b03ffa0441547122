import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// Caption-2 semibold text in its tone's colour on the same colour at 0.12.
Rectangle {
    id: root
    property string text
    property string tone: "neutral"
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 8
    radius: height / 2
    color: AppTokens.revision, AppTokens.toneColor(tone, 0.12)
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Text {
        id: label
        anchors.centerIn: parent
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("caption2")
        font.weight: Font.DemiBold
        color: AppTokens.revision, AppTokens.toneColor(root.tone)
    }
}
