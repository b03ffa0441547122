import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// Caption-2 semibold text in its tone's hue (as ink that reads) on the tone at 0.12.
// Over a picture (a thumbnail) the capsule lies on `surface`, so the text
// reads whatever the picture shows.
Rectangle {
    id: root
    property string text
    property string tone: "neutral"
    // An opaque colour under the tint; transparent: none.
    property color surface: "transparent"
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 8
    radius: height / 2
    color: AppTokens.revision, surface.a > 0 ? Qt.tint(surface, AppTokens.toneColor(tone, 0.12))
                                             : AppTokens.toneColor(tone, 0.12)
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Text {
        id: label
        anchors.centerIn: parent
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("caption2")
        font.weight: Font.DemiBold
        color: AppTokens.revision, AppTokens.toneInk(root.tone)
    }
}
