// "Host Readiness": five checks with their verdicts and actions.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

Rectangle {
    id: root
    required property ConnectPaneModel model
    objectName: "readinessPanel"
    implicitHeight: column.implicitHeight + 32
    radius: 12
    color: AppTokens.color("cardBackground")
    border.color: AppTokens.color("separator")
    border.width: 0.5
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16
        RowLayout {
            spacing: 12
            SymbolImage { name: "checklist.checked"; tint: AppTokens.toneColor(root.model.readinessTone) }
            ColumnLayout {
                spacing: 2
                AppText {
                    text: "Host Readiness"
                    Accessible.role: Accessible.Heading
                    font.pixelSize: AppTokens.fontSize("callout")
                    font.weight: Font.DemiBold
                    color: AppTokens.color("textPrimary")
                }
                AppText {
                    text: "Everything a new device needs before the first stream."
                    font.pixelSize: AppTokens.fontSize("caption")
                    color: AppTokens.color("secondaryForeground")
                }
            }
            Item { Layout.fillWidth: true }
            TintedBadge { objectName: "readinessBadge"; text: root.model.readinessBadge; tone: root.model.readinessTone }
        }
        // The five checks without spacing, a divider between two rows,
        // indented past the symbols.
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Repeater {
                model: root.model.readinessRows
                delegate: ColumnLayout {
                    id: check
                    required property readinessRow modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: 0
                    Rectangle {
                        visible: check.index > 0
                        Layout.fillWidth: true
                        Layout.leftMargin: 32
                        implicitHeight: 1
                        color: AppTokens.color("separator")
                        opacity: 0.4
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        Layout.bottomMargin: 8
                        spacing: 12
                        Item {
                            Layout.alignment: Qt.AlignTop
                            Layout.preferredWidth: 22
                            implicitHeight: rowSymbol.height
                            SymbolImage { id: rowSymbol; name: check.modelData.symbol; tint: AppTokens.toneColor(check.modelData.tone) }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            RowLayout {
                                spacing: 8
                                AppText {
                                    text: check.modelData.title
                                    font.pixelSize: AppTokens.fontSize("callout")
                                    font.weight: Font.Medium
                                    color: AppTokens.color("textPrimary")
                                }
                                TintedBadge { text: check.modelData.badge; tone: check.modelData.tone }
                            }
                            AppText {
                                Layout.fillWidth: true
                                text: check.modelData.detail
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: AppTokens.fontSize("caption")
                                color: AppTokens.color("secondaryForeground")
                            }
                        }
                        Item { Layout.minimumWidth: 12 }
                        AppButton {
                            visible: check.modelData.action !== ""
                            text: check.modelData.action
                            onClicked: root.model.readinessAction(check.modelData.action)
                        }
                    }
                }
            }
        }
        RowLayout {
            AppButton {
                text: "Restart Host"
                icon.source: "image://symbol/arrow.clockwise?" + AppTokens.color("textPrimary")
                onClicked: root.model.restart()
            }
            AppButton {
                text: "Copy Diagnostics"
                icon.source: "image://symbol/doc.on.doc?" + AppTokens.color("textPrimary")
                onClicked: root.model.copyDiagnostics()
            }
            AppText {
                visible: root.model.copiedMessage !== ""
                text: root.model.copiedMessage
                font.pixelSize: AppTokens.fontSize("caption")
                color: AppTokens.color("secondaryForeground")
            }
        }
    }
}
