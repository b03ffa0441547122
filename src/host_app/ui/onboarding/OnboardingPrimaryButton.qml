// The step's prominent button, its label centred within a minimum width.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls

Button {
    property int minimumLabelWidth: 140
    highlighted: true
    Layout.minimumWidth: minimumLabelWidth + leftPadding + rightPadding
    font.pixelSize: 15
}
