import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A status light (halo 22 at 0.2, dot 10) and a wrapping label; read as the label.
RowLayout {
    id: root
    property string label
    // "ok", "warning", "error", "neutral" or "checking"
    property string tone: "neutral"
    readonly property string role: tone === "ok" ? "success" : tone === "warning" ? "warning" : tone === "error" ? "danger" : tone === "checking" ? "amber" : "secondaryForeground"
    spacing: 12
    Accessible.role: Accessible.StaticText
    Accessible.name: root.label
    Item {
        width: 22; height: 22
        Accessible.ignored: true
        Rectangle { objectName: "rowHalo"; anchors.fill: parent; radius: 11; color: AppTokens.revision, AppTokens.color(root.role, 0.2) }
        Rectangle { objectName: "rowDot"; anchors.centerIn: parent; width: 10; height: 10; radius: 5; color: AppTokens.revision, AppTokens.color(root.role) }
    }
    Text {
        Layout.fillWidth: true
        text: root.label
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: AppTokens.fontSize("body")
        font.weight: Font.Medium
        color: AppTokens.color("textPrimary")
    }
}
