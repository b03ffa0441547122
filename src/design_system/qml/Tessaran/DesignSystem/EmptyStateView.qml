import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A large symbol, a title, an optional message and up to two buttons, centred.
Item {
    id: root
    property string systemImage
    property string title
    property string message
    property string primaryLabel
    property string primarySymbol
    property string secondaryLabel
    property string secondarySymbol
    signal primaryTriggered()
    signal secondaryTriggered()
    // Gives the keyboard's focus to the primary button (the control that
    // takes over when the view the focus was on gives way to this one).
    function focusPrimary() { primary.forceActiveFocus(Qt.TabFocusReason) }
    implicitWidth: column.implicitWidth + 48
    implicitHeight: column.implicitHeight + 48
    ColumnLayout {
        id: column
        x: 24
        // Centred in whatever room the view has; from the top when it has less than it needs.
        y: Math.max(24, (root.height - implicitHeight) / 2)
        width: root.width - 48
        spacing: 16
        SymbolImage {
            Layout.alignment: Qt.AlignHCenter
            name: root.systemImage
            size: 44
            tint: AppTokens.color("secondaryForeground")
        }
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            AppText {
                objectName: "emptyTitle"
                Layout.fillWidth: true
                text: root.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: AppTokens.fontSize("title3")
                font.weight: Font.DemiBold
                color: AppTokens.color("textPrimary")
            }
            AppText {
                objectName: "emptyMessage"
                visible: root.message !== ""
                Layout.fillWidth: true
                text: root.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: AppTokens.fontSize("caption")
                color: AppTokens.color("secondaryForeground")
            }
        }
        ColumnLayout {
            visible: root.primaryLabel !== "" || root.secondaryLabel !== ""
            Layout.topMargin: 12
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            ProminentButton {
                id: primary
                objectName: "emptyPrimary"
                visible: root.primaryLabel !== ""
                Layout.alignment: Qt.AlignHCenter
                text: root.primaryLabel
                icon.source: root.primarySymbol === "" ? "" : "image://symbol/" + root.primarySymbol + "?white"
                onClicked: root.primaryTriggered()
            }
            AppButton {
                visible: root.secondaryLabel !== ""
                Layout.alignment: Qt.AlignHCenter
                text: root.secondaryLabel
                icon.source: root.secondarySymbol === "" ? "" : "image://symbol/" + root.secondarySymbol + "?" + AppTokens.color("textPrimary")
                onClicked: root.secondaryTriggered()
            }
        }
    }
}
