// A labelled menu picker over [{value, title}] rows, showing `value`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem

RowLayout {
    id: root
    property string label
    property var options: []
    property string value
    signal picked(string value)
    Layout.fillWidth: true
    Text {
        text: root.label
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("body")
        color: AppTokens.color("textPrimary")
        Layout.fillWidth: true
    }
    ComboBox {
        objectName: "picker"
        implicitWidth: 180
        model: root.options
        textRole: "title"
        valueRole: "value"
        currentIndex: {
            for (let i = 0; i < root.options.length; ++i) if (root.options[i].value === root.value) return i
            return -1
        }
        onActivated: index => root.picked(root.options[index].value)
    }
}
