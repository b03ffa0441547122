import QtQuick
import QtQuick.Window
import QtQuick.Controls
import QtQuick.Layouts
import Tessaran.DesignSystem

Window {
    id: gallery
    required property var popups
    title: "Tessaran design gallery"
    width: 1400
    height: 1500
    color: AppTokens.color("windowBackground")

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 40
        ColumnLayout {
            id: column
            x: 20; y: 20
            width: gallery.width - 40
            spacing: 24

            AppSectionHeader { title: "Tray popup"; subtitle: "running, failed, starting, idle" }
            RowLayout {
                spacing: 16
                Repeater {
                    model: gallery.popups
                    Loader {
                        required property var modelData
                        Component.onCompleted: setSource("qrc:/qt/qml/Tessaran/HostApp/HostMenuBarView.qml", { model: modelData })
                    }
                }
            }

            AppSectionHeader { title: "Status" }
            RowLayout {
                spacing: 16
                StatusDot { status: "online"; size: 10 }
                StatusDot { status: "offline"; size: 10 }
                StatusDot { status: "warning"; size: 10 }
                StatusDot { status: "streaming"; size: 10 }
                StatusDot { status: "online"; size: 4 }
                PulseIndicator {}
                HostAvatar { name: "Mac Studio" }
                HostAvatar { name: "x" }
                HostAvatar { name: "  Build   Box " }
                TintedBadge { text: "Neutral"; tone: "neutral" }
                TintedBadge { text: "Info"; tone: "info" }
                TintedBadge { text: "Positive"; tone: "positive" }
                TintedBadge { text: "Warning"; tone: "warning" }
                TintedBadge { text: "<b>Danger</b>"; tone: "danger" }
                Rectangle { color: "#333"; width: 150; height: 40; MediaOverlayBadge { anchors.centerIn: parent; text: "Live"; systemImage: "power" } }
                GlassControlButton { title: "Power"; systemImage: "power" }
            }

            AppSectionHeader { title: "Controls" }
            RowLayout {
                spacing: 16
                FilterChip { label: "Booted"; isSelected: true }
                FilterChip { label: "All" }
                FloatingActionButton { systemImage: "plus" }
                DividerWithText { text: "or"; Layout.preferredWidth: 200 }
                StreamControlButton { title: "Rotate"; systemImage: "arrow.triangle.2.circlepath" }
                StreamControlButton { title: "Disabled"; systemImage: "power"; enabled: false }
                GlassSidebarSectionHeader { title: "Simulators" }
            }

            AppSectionHeader { title: "Surfaces" }
            RowLayout {
                spacing: 16
                AppSurface { padding: 12; Text { text: "AppSurface"; textFormat: Text.PlainText } }
                ContentCard { cardStyle: "elevated"; Text { text: "Elevated card"; textFormat: Text.PlainText } }
                ContentCard { cardStyle: "flat"; Text { text: "Flat card"; textFormat: Text.PlainText } }
                GlassPanel { Text { text: "GlassPanel"; textFormat: Text.PlainText } }
                MacContentCard { title: "Card"; Text { text: "content"; textFormat: Text.PlainText } }
                MacGlassStatusPill { StatusDot { status: "online" } Text { text: "HTTPS :4280"; textFormat: Text.PlainText } }
                FloatingGlassBar { cornerRadius: 12; Text { text: "Floating bar"; textFormat: Text.PlainText } }
                MacGlassStatusBar { Text { text: "Status bar"; textFormat: Text.PlainText } }
                // An empty safe-area bar draws nothing: the card shows where it sits.
                ContentCard { cardStyle: "flat"; Item { implicitWidth: 120; implicitHeight: 40; EmptySafeAreaBar { edge: Qt.BottomEdge } } }
            }

            AppSectionHeader { title: "Media" }
            RowLayout {
                spacing: 16
                VideoTile { name: "iPhone 16 Pro"; status: "streaming"; implicitWidth: 120; Rectangle { anchors.fill: parent; color: "#446" } }
                VideoTile { name: "A very long simulator name that truncates"; implicitWidth: 120; Rectangle { anchors.fill: parent; color: "#464" } }
                ThumbnailOverlay { title: "iPad Pro"; subtitle: "iOS 18.2"; badges: [{ text: "Booted", tone: "positive" }, { text: "2 viewers", tone: "info" }] }
                EmptyStateView { systemImage: "iphone.gen3"; title: "No paired devices"; message: "Pair a phone from the Connect pane."; primaryLabel: "Show QR"; primarySymbol: "qrcode"; Layout.preferredWidth: 320 }
            }

            AppSectionHeader { title: "Onboarding" }
            RowLayout {
                spacing: 16
                ColumnLayout {
                    OnboardingStatusRow { label: "Xcode found"; tone: "ok" }
                    OnboardingStatusRow { label: "Simulators need attention"; tone: "warning" }
                    OnboardingStatusRow { label: "Network failed"; tone: "error" }
                    OnboardingStatusRow { label: "Not checked"; tone: "neutral" }
                    OnboardingStatusRow { label: "Checking…"; tone: "checking" }
                }
                ColumnLayout {
                    OnboardingStatusPill { state: "idle" }
                    OnboardingStatusPill { state: "checking" }
                    OnboardingStatusPill { state: "allowed" }
                    OnboardingStatusPill { state: "blocked" }
                    OnboardingStatusPill { state: "unavailable" }
                    OnboardingStatusPill { state: "warning"; message: "Disk almost full" }
                }
                ColumnLayout {
                    OnboardingProgressIndicator { currentIndex: 2; totalSteps: 5 }
                    OnboardingPipIndicator { currentIndex: 3; totalSteps: 5 }
                    OnboardingHeroIllustration { systemImage: "iphone.gen3" }
                }
                OnboardingSuccessBurst {}
                ReengageScreenRecordingSheet {}
            }
        }
    }
}
