import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// The hero (300 wide) beside the content when the width allows, else above it.
Item {
    id: root
    property Item hero
    property Item body
    readonly property bool sideBySide: width >= 300 + 30 + (body ? body.implicitWidth : 0)
    implicitHeight: sideBySide ? Math.max(hero ? hero.implicitHeight : 0, body ? body.implicitHeight : 0)
                               : (hero ? hero.implicitHeight : 0) + 24 + (body ? body.implicitHeight : 0)
    onHeroChanged: if (hero) hero.parent = root
    onBodyChanged: if (body) body.parent = root
    states: [
        State {
            when: root.sideBySide
            PropertyChanges { target: root.hero; x: 0; width: 300; y: (root.height - root.hero.height) / 2 }
            PropertyChanges { target: root.body; x: 330; width: root.width - 330; y: (root.height - root.body.height) / 2 }
        },
        State {
            when: !root.sideBySide
            PropertyChanges { target: root.hero; x: 0; width: root.width; y: 0 }
            PropertyChanges { target: root.body; x: 0; width: root.width; y: root.hero.height + 24 }
        }
    ]
}
