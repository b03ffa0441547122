pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// A static row of 7-point dots; the current one full, the rest at 0.25.
Item {
    id: root
    property int currentIndex: 1
    property int totalSteps: 1
    readonly property var steps: AppTokens.stepCount(currentIndex, totalSteps)
    visible: steps.draws
    implicitWidth: steps.draws ? row.implicitWidth : 0
    implicitHeight: steps.draws ? 7 : 0
    Accessible.role: Accessible.Indicator
    Accessible.name: steps.label
    Row {
        id: row
        spacing: 8
        Repeater {
            model: root.steps.total
            Rectangle {
                required property int index
                width: 7; height: 7; radius: 3.5
                color: AppTokens.color("textPrimary", index + 1 === root.steps.current ? 1 : 0.25)
                Accessible.ignored: true
            }
        }
    }
}
