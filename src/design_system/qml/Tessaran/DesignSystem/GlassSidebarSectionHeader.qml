import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// The title upper-cased for display (subheadline, semibold, secondary).
Text {
    property string title
    text: AppTokens.uppercased(title)
    textFormat: Text.PlainText
    font.pixelSize: AppTokens.fontSize("subheadline")
    font.weight: Font.DemiBold
    color: AppTokens.color("secondaryForeground")
    Accessible.name: title
}
