import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A capsule with a symbol (or spinner) and text, tinted by the state.
// state: "warning", "idle", "checking", "allowed", "blocked" or "unavailable";
// message: the warning's text; label, when set, replaces the state's text.
Rectangle {
    id: root
    property string state: "idle"
    property string message
    property string label
    property bool hasLabel: false
    readonly property var look: AppTokens.pillLook(state, message, label, hasLabel)
    implicitWidth: row.implicitWidth + 32
    implicitHeight: row.implicitHeight + 24
    radius: height / 2
    color: AppTokens.revision, AppTokens.color(look.fillRole, look.fillOpacity)
    border.width: 1
    border.color: AppTokens.color(look.outlineRole, look.outlineOpacity)
    Accessible.role: Accessible.StaticText
    Accessible.name: look.text
    Behavior on color { ColorAnimation { duration: 250; easing.type: Easing.InOutQuad } }
    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 12
        BusyIndicator { visible: root.look.symbol === ""; running: visible; implicitWidth: 16; implicitHeight: 16 }
        SymbolImage { visible: root.look.symbol !== ""; name: root.look.symbol; tint: AppTokens.color(root.look.textRole); size: AppTokens.fontSize("caption") + 2 }
        Text {
            text: root.look.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: AppTokens.fontSize("caption")
            font.weight: Font.DemiBold
            color: AppTokens.ink(root.look.textRole)
        }
    }
}
