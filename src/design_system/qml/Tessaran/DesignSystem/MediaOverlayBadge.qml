import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// White text (and symbol) on a clear glass capsule, for use over video.
Rectangle {
    id: root
    property string text
    property string systemImage
    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: Qt.rgba(0, 0, 0, 0.35)
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.25)
    Accessible.name: text
    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 4
        SymbolImage { visible: root.systemImage !== ""; name: root.systemImage; tint: "white"; size: AppTokens.fontSize("caption2") }
        Text {
            text: root.text
            textFormat: Text.PlainText
            font.pixelSize: AppTokens.fontSize("caption2")
            font.weight: Font.DemiBold
            color: "white"
        }
    }
}
