import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A rule, a caption, a rule; the rules share the rest of the width.
RowLayout {
    property string text
    spacing: 12
    Rectangle { Layout.fillWidth: true; height: 1; color: AppTokens.color("separator") }
    AppText {
        text: parent.text
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("caption")
        color: AppTokens.color("secondaryForeground")
    }
    Rectangle { Layout.fillWidth: true; height: 1; color: AppTokens.color("separator") }
}
