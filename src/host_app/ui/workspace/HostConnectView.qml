// Pairing a phone: readiness, the pairing switch with the QR code and code,
// the connect link and the network card with the bind mode.
pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

ScrollView {
    id: root
    required property ConnectPaneModel model
    contentWidth: availableWidth
    readonly property FocusReveal focusReveal: FocusReveal {
        flickable: root.contentItem as Flickable
    }
    ColumnLayout {
        width: Math.min(root.availableWidth - 40, 720)
        x: (root.availableWidth - width) / 2
        spacing: 24
        Item { Layout.preferredHeight: 0 }
        HostReadinessPanel { Layout.fillWidth: true; model: root.model }

        // The pairing section spans the column (its children alone would not
        // let it grow), so the switch sits at the trailing edge.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.maximumWidth: Infinity
            spacing: 16
            RowLayout {
                Layout.alignment: Qt.AlignRight
                Layout.fillWidth: false
                spacing: 6
                readonly property color tint: root.model.pairingEnabled ? AppTokens.color("highlight")
                                                                        : AppTokens.color("secondaryForeground")
                SymbolImage {
                    name: root.model.pairingEnabled ? "lock.open.fill" : "lock.fill"
                    size: 12
                    tint: parent.tint
                }
                AppText {
                    objectName: "pairingSwitchLabel"
                    text: root.model.pairingEnabled ? "Pairing on" : "Pairing off"
                    font.pixelSize: AppTokens.fontSize("callout")
                    font.weight: Font.Medium
                    color: root.model.pairingEnabled ? AppTokens.ink("highlight") : parent.tint
                }
                AppSwitch {
                    objectName: "pairingSwitch"
                    Accessible.name: root.model.pairingEnabled ? "Pairing on" : "Pairing off"
                    checked: root.model.pairingEnabled
                    // Shows the runtime's answer: back to where it was when none comes.
                    onToggled: { root.model.pairingEnabled = checked; checked = Qt.binding(() => root.model.pairingEnabled) }
                }
            }
            ColumnLayout {
                visible: root.model.pairingEnabled
                Layout.fillWidth: true
                Layout.maximumWidth: Infinity
                spacing: 16
                Rectangle {
                    objectName: "qrCard"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 16
                    width: 232
                    height: 232
                    radius: 24
                    color: root.model.qrSource !== "" ? "white" : AppTokens.color("cardBackground")
                    border.color: AppTokens.color("highlight", 0.2)
                    border.width: 0.5
                    // Lit by two glows of the highlight colour, behind the card.
                    GlowShadow {
                        objectName: "qrGlow"
                        visible: root.model.qrSource !== ""
                        anchors.fill: parent
                        z: -1
                        color: AppTokens.color("highlight", 0.5)
                        glowRadius: 32
                        cornerRadius: parent.radius
                    }
                    GlowShadow {
                        visible: root.model.qrSource !== ""
                        anchors.fill: parent
                        z: -1
                        color: AppTokens.color("highlight", 0.18)
                        glowRadius: 8
                        offsetY: 4
                        cornerRadius: parent.radius
                    }
                    Image {
                        objectName: "qrImage"
                        anchors.centerIn: parent
                        width: 200
                        height: 200
                        visible: root.model.qrSource !== ""
                        source: root.model.qrSource
                        smooth: false
                        mipmap: false
                        cache: false
                        Accessible.role: Accessible.Graphic
                        Accessible.name: "Pairing QR code"
                        Accessible.description: "Scan with the Tessaran iOS app, or enter the pairing code."
                    }
                    BusyIndicator {
                        objectName: "qrSpinner"
                        anchors.centerIn: parent
                        visible: root.model.qrSource === "" && root.model.qrUnavailable === ""
                        running: visible
                    }
                    // No address to pair over: said, not spun.
                    ColumnLayout {
                        anchors.centerIn: parent
                        width: parent.width - 40
                        visible: root.model.qrSource === "" && root.model.qrUnavailable !== ""
                        spacing: 8
                        SymbolImage {
                            Layout.alignment: Qt.AlignHCenter
                            name: "network"
                            size: 28
                            tint: AppTokens.color("secondaryForeground")
                        }
                        AppText {
                            objectName: "qrUnavailable"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: root.model.qrUnavailable
                            textFormat: Text.PlainText
                            font.pixelSize: AppTokens.fontSize("callout")
                            color: AppTokens.color("secondaryForeground")
                        }
                    }
                }
                AppText {
                    Layout.alignment: Qt.AlignHCenter
                    text: "PAIRING CODE"
                    font.pixelSize: AppTokens.fontSize("caption")
                    // Semibold, as the other capital headings: its strokes
                    // reach their colour, under the QR code's glow too.
                    font.weight: Font.DemiBold
                    font.letterSpacing: 0.6
                    color: AppTokens.color("secondaryForeground")
                }
                TextEdit {
                    objectName: "pairingCode"
                    Layout.alignment: Qt.AlignHCenter
                    readOnly: true
                    selectByMouse: true
                    text: root.model.shownCode
                    textFormat: TextEdit.PlainText
                    font.pixelSize: AppTokens.fontSize("title")
                    font.weight: Font.DemiBold
                    color: AppTokens.color("textPrimary")
                    Accessible.name: "Pairing code: " + root.model.shownCode
                }
                AppButton {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Regenerate"
                    flat: true
                    icon.source: "image://symbol/arrow.triangle.2.circlepath?" + AppTokens.color("textPrimary")
                    font.pixelSize: AppTokens.fontSize("caption")
                    font.weight: Font.Medium
                    Accessible.name: "Regenerate pairing code"
                    onClicked: root.model.regeneratePairingCode()
                }
                AppText {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 12
                    horizontalAlignment: Text.AlignHCenter
                    text: "Scan with the Tessaran iOS app, or enter the code manually."
                    font.pixelSize: AppTokens.fontSize("caption")
                    color: AppTokens.color("secondaryForeground")
                }
            }
            ColumnLayout {
                visible: !root.model.pairingEnabled
                Layout.fillWidth: true
                Layout.maximumWidth: Infinity
                spacing: 16
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    width: 240
                    height: 240
                    radius: 24
                    color: AppTokens.color("cardBackground")
                    SymbolImage { anchors.centerIn: parent; name: "lock.fill"; size: 48; tint: AppTokens.color("secondaryForeground") }
                }
                AppText {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Pairing is off"
                    font.pixelSize: AppTokens.fontSize("title2")
                    font.weight: Font.DemiBold
                    color: AppTokens.color("textPrimary")
                }
                AppText {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 360
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    text: "Turn pairing on to show a QR code that lets new iPhones connect."
                    font.pixelSize: AppTokens.fontSize("callout")
                    color: AppTokens.color("secondaryForeground")
                }
            }
        }

        MacContentCard {
            Layout.fillWidth: true
            ColumnLayout {
                width: parent.width
                spacing: 16
            CardHeader { symbol: "link"; title: "Connect URL" }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                // Too long for the row: cut in the middle, so both the host and the end of the token show.
                MiddleElidedText {
                    objectName: "connectLink"
                    visible: root.model.connectLink !== ""
                    Layout.fillWidth: true
                    fullText: root.model.connectLink
                    font.family: "monospace"
                    font.pixelSize: AppTokens.fontSize("callout")
                    color: AppTokens.color("textPrimary")
                }
                AppToolButton {
                    visible: root.model.connectLink !== ""
                    Accessible.name: "Copy connect URL"
                    ToolTip.visible: hovered
                    ToolTip.text: "Copy connect URL"
                    contentItem: SymbolImage { name: "doc.on.doc" }
                    onClicked: root.model.copyText(root.model.connectLink)
                }
                SymbolImage {
                    visible: root.model.connectLink === ""
                    name: "exclamationmark.triangle.fill"
                    tint: AppTokens.color("warning")
                }
                AppText {
                    objectName: "connectLinkMissing"
                    visible: root.model.connectLink === ""
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "Server not running — start the host to expose a connect URL."
                    font.pixelSize: AppTokens.fontSize("callout")
                    color: AppTokens.color("secondaryForeground")
                }
            }
            }
        }

        MacContentCard {
            Layout.fillWidth: true
            ColumnLayout {
                width: parent.width
                spacing: 16
                CardHeader { symbol: "network"; title: "Network" }
                TabBar {
                    objectName: "bindPicker"
                    currentIndex: root.model.bindMode
                    // Each segment as wide as its label asks, so none is cut short.
                    AppTabButton { text: "All"; width: implicitWidth; onClicked: root.model.bindMode = 0 }
                    AppTabButton { text: "LAN"; width: implicitWidth; onClicked: root.model.bindMode = 1 }
                    AppTabButton { objectName: "bindTailscale"; text: "Tailscale"; width: implicitWidth; onClicked: root.model.bindMode = 2 }
                }
                RowLayout {
                    visible: root.model.bindWarning !== ""
                    spacing: 6
                    SymbolImage { name: "exclamationmark.triangle.fill"; size: 12; tint: AppTokens.color("warning") }
                    AppText {
                        objectName: "bindWarning"
                        text: root.model.bindWarning
                        font.pixelSize: AppTokens.fontSize("caption")
                        color: AppTokens.color("secondaryForeground")
                    }
                }
                Rectangle {
                    visible: root.model.addressGroups.length > 0
                    Layout.fillWidth: true
                    height: 1
                    color: AppTokens.color("separator")
                    opacity: 0.4
                }
                Repeater {
                    model: root.model.addressGroups
                    delegate: ColumnLayout {
                        id: group
                        required property addressGroup modelData
                        Layout.fillWidth: true
                        spacing: 4
                        AppText {
                            text: group.modelData.title
                            font.pixelSize: AppTokens.fontSize("caption")
                            font.weight: Font.DemiBold
                            color: AppTokens.color("tertiaryForeground")
                        }
                        Repeater {
                            model: group.modelData.rows
                            delegate: RowLayout {
                                id: address
                                required property addressRow modelData
                                Layout.fillWidth: true
                                spacing: 12
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    AppText {
                                        text: address.modelData.label
                                        textFormat: Text.PlainText
                                        font.pixelSize: AppTokens.fontSize("caption")
                                        color: AppTokens.color("secondaryForeground")
                                    }
                                    AppText {
                                        Layout.fillWidth: true
                                        text: address.modelData.link
                                        textFormat: Text.PlainText
                                        elide: Text.ElideMiddle
                                        font.family: "monospace"
                                        font.pixelSize: AppTokens.fontSize("caption")
                                        color: AppTokens.color("textPrimary")
                                    }
                                }
                                AppToolButton {
                                    Accessible.name: "Copy " + address.modelData.label + " URL"
                                    ToolTip.visible: hovered
                                    ToolTip.text: "Copy"
                                    contentItem: SymbolImage { name: "doc.on.doc"; size: 12 }
                                    onClicked: root.model.copyText(address.modelData.link)
                                }
                            }
                        }
                    }
                }
            }
        }
        Item { Layout.preferredHeight: 4 }
    }
    // A card's header: its symbol, then its title.
    component CardHeader: RowLayout {
        property string symbol
        property string title
        spacing: 6
        SymbolImage { name: parent.symbol; tint: AppTokens.color("secondaryForeground") }
        AppText {
            text: parent.title
            font.pixelSize: AppTokens.fontSize("callout")
            font.weight: Font.DemiBold
            color: AppTokens.color("textPrimary")
        }
    }
}
