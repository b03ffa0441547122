// A labelled menu picker over [{value, title, symbol}] rows (symbol optional),
// showing `value`.
pragma ComponentBehavior: Bound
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
    AppText {
        text: root.label
        textFormat: Text.PlainText
        font.pixelSize: AppTokens.fontSize("body")
        color: AppTokens.color("textPrimary")
        Layout.fillWidth: true
    }
    ComboBox {
        id: combo
        objectName: "picker"
        Accessible.name: root.label
        implicitWidth: 180
        model: root.options
        textRole: "title"
        valueRole: "value"
        currentIndex: {
            for (let i = 0; i < root.options.length; ++i) if (root.options[i].value === root.value) return i
            return -1
        }
        onActivated: index => root.picked(root.options[index].value)
        FocusRing { shown: combo.visualFocus }
        delegate: ItemDelegate {
            id: pickerItem
            required property var modelData
            required property int index
            // Read out by screen readers; the row below draws it.
            text: modelData.title
            width: ListView.view ? ListView.view.width : implicitWidth
            highlighted: ListView.view ? ListView.view.currentIndex === index : false
            contentItem: PickerRow { option: pickerItem.modelData }
        }
        contentItem: PickerRow {
            leftPadding: 8
            option: combo.currentIndex >= 0 ? root.options[combo.currentIndex] : ({title: ""})
        }
    }

    component PickerRow: Row {
        id: pickerRow
        property var option
        spacing: 6
        SymbolImage {
            visible: !!pickerRow.option.symbol
            anchors.verticalCenter: parent.verticalCenter
            name: pickerRow.option.symbol ? pickerRow.option.symbol : ""
            size: 14
            tint: AppTokens.color("textPrimary")
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: pickerRow.option.title
            textFormat: Text.PlainText
            font.pixelSize: AppTokens.fontSize("body")
            color: AppTokens.color("textPrimary")
        }
    }
}
