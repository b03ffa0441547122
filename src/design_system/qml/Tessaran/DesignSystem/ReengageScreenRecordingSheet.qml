import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// The sheet shown when Screen Recording was taken away: 480 wide, "Quit" and "Open System Settings".
Item {
    id: root
    signal openSettings()
    signal quit()
    width: 480
    implicitHeight: column.implicitHeight + 48
    ColumnLayout {
        id: column
        x: 24; y: 24
        width: 432
        spacing: 24
        ColumnLayout {
            spacing: 12
            Layout.fillWidth: true
            RowLayout {
                spacing: 12
                SymbolImage { name: "rectangle.dashed.badge.record"; tint: AppTokens.color("danger"); size: AppTokens.fontSize("title") + 4 }
                AppText { text: qsTr("Screen Recording was revoked"); textFormat: Text.PlainText; font.pixelSize: AppTokens.fontSize("title2"); font.bold: true; color: AppTokens.color("textPrimary"); Layout.fillWidth: true; wrapMode: Text.Wrap }
            }
            AppText {
                objectName: "explanation"
                Layout.fillWidth: true
                text: "Tessaran Host can no longer capture the simulators' windows. To keep streaming, start it on the display that shows them, without TESSARAN_SCREEN_CAPTURE_DENY=1."
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: AppTokens.fontSize("body")
                font.weight: Font.Medium
                color: AppTokens.color("secondaryForeground")
            }
        }
        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            AppButton { text: qsTr("Quit"); Layout.minimumWidth: 80; onClicked: root.quit() }
            Item { Layout.fillWidth: true }
            AppButton { text: qsTr("Open System Settings"); Layout.minimumWidth: 160; highlighted: true; onClicked: root.openSettings() }
        }
    }
}
