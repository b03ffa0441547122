import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import Tessaran.DesignSystem

// The window-coloured backdrop, filling what it is given.
Rectangle {
    color: AppTokens.revision, AppTokens.color("windowBackground")
}
