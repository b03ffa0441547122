// The step's prominent button, its label centred within a minimum width.
import QtQuick
import QtQuick.Layouts
import Tessaran.DesignSystem

ProminentButton {
    id: control
    property int minimumLabelWidth: 140
    Layout.minimumWidth: minimumLabelWidth + leftPadding + rightPadding
    font.pixelSize: 15
    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    fillHeight: 36
    cornerRadius: 8
}
