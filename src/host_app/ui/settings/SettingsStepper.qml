// A labelled stepper: the label, then − and + that move by one step each.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem

RowLayout {
    id: root
    property string label
    signal stepped(int steps)
    Layout.fillWidth: true
    AppText {
        objectName: "stepperLabel"
        text: root.label
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("body")
        color: root.enabled ? AppTokens.color("textPrimary") : AppTokens.color("tertiaryForeground")
        Layout.fillWidth: true
    }
    AppButton { text: "\u2212"; implicitWidth: 32; onClicked: root.stepped(-1); Accessible.name: "Decrease" }
    AppButton { text: "+"; implicitWidth: 32; onClicked: root.stepped(1); Accessible.name: "Increase" }
}
