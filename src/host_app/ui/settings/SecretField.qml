// A field for a secret (an API token, a TURN credential): the owner sees
// bullets, and assistive technology reads what a password field gives it,
// its name, the number of characters and nothing of the text. Qt's
// accessibility hands out a text field's `text` whatever its echo mode, so
// the field itself is hidden from it and this item stands in its place, a
// password text with a text of bullets, named by `accessibleName` (Qt Quick
// names no password field itself: accessible_items.h).
import QtQuick
import QtQuick.Controls

FocusScope {
    id: root
    property alias field: input
    property alias placeholderText: input.placeholderText
    property string fieldName: ""
    // What a screen reader calls the field (its label).
    property string accessibleName: ""
    // What the field starts with (a model's value); typing does not write it back.
    property string value: ""
    // What the owner typed, as they type it.
    signal edited(string text)
    implicitWidth: input.implicitWidth
    implicitHeight: input.implicitHeight
    activeFocusOnTab: true

    // Read by the accessibility bridge as the field's text.
    readonly property string text: "\u2022".repeat(input.length)
    Accessible.role: Accessible.EditableText
    Accessible.passwordEdit: true
    Accessible.description: input.placeholderText
    Accessible.focusable: true
    Accessible.focused: input.activeFocus
    Accessible.editable: root.enabled

    TextField {
        id: input
        objectName: root.fieldName
        anchors.fill: parent
        focus: true
        echoMode: TextInput.Password
        text: root.value
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
        Accessible.ignored: true
        onTextEdited: root.edited(text)
    }
}
