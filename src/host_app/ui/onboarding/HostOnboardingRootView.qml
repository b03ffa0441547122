// The first-run window's content: nothing once onboarding is complete (the
// model hands over to the main window), else the flow at 760 × 560.
import QtQuick
import Tessaran.DesignSystem
import Tessaran.HostApp

Item {
    id: root
    required property OnboardingViewModel model
    Item {
        visible: root.model.complete
        width: 1; height: 1
    }
    HostOnboardingFlowView {
        visible: !root.model.complete
        model: root.model
        width: 760; height: 560
        anchors.centerIn: parent
    }
}
