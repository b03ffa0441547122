// The welcome step's three status lines.
import QtQuick
import QtQuick.Layouts
import Tessaran.DesignSystem
import Tessaran.HostApp

ColumnLayout {
    property var items: []
    spacing: 10
    Repeater {
        model: parent.items
        OnboardingStatusRow {
            required property onboardingStatus modelData
            objectName: "welcomeLine"
            Layout.fillWidth: true
            label: modelData.label
            tone: modelData.tone
        }
    }
}
