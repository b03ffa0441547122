// AppTokens: the design tokens for the components (app_tokens.h does the
// work). Every colour read here also reads `revision`, so a binding that
// takes a colour from here is evaluated again when the appearance changes,
// without naming the revision itself. Text in a coloured role takes ink():
// the role's hue at a lightness that reads.
pragma Singleton
import QtQml
import Tessaran.DesignSystem

QtObject {
    readonly property bool reduceMotion: AppTokensCore.reduceMotion
    readonly property bool increasedContrast: AppTokensCore.increasedContrast
    readonly property int revision: AppTokensCore.revision
    readonly property string fontFamily: AppTokensCore.fontFamily
    readonly property string emptyValuePlaceholder: AppTokensCore.emptyValuePlaceholder
    readonly property string pairingCodePlaceholder: AppTokensCore.pairingCodePlaceholder

    function color(role, opacity) {
        return AppTokensCore.revision, AppTokensCore.color(role, opacity === undefined ? 1.0 : opacity)
    }
    function ink(role) { return AppTokensCore.revision, AppTokensCore.ink(role) }
    function toneInk(badgeTone) { return AppTokensCore.revision, AppTokensCore.toneInk(badgeTone) }
    function toneColor(badgeTone, opacity) {
        return AppTokensCore.revision, AppTokensCore.toneColor(badgeTone, opacity === undefined ? 1.0 : opacity)
    }
    function dotColor(status, opacity) {
        return AppTokensCore.revision, AppTokensCore.dotColor(status, opacity === undefined ? 1.0 : opacity)
    }
    function avatarColor(name, stop) { return AppTokensCore.revision, AppTokensCore.avatarColor(name, stop) }
    function fontSize(textStyle) { return AppTokensCore.fontSize(textStyle) }
    function dotCoreDiameter(size) { return AppTokensCore.dotCoreDiameter(size) }
    function dotLabel(status) { return AppTokensCore.dotLabel(status) }
    function avatarInitials(name) { return AppTokensCore.avatarInitials(name) }
    function uppercased(text) { return AppTokensCore.uppercased(text) }
    function pillLook(state, message, label, hasLabel) {
        return AppTokensCore.revision, AppTokensCore.pillLook(state, message, label, hasLabel)
    }
    function burstLook(phase, reduceMotion) { return AppTokensCore.revision, AppTokensCore.burstLook(phase, reduceMotion) }
    function stepCount(currentIndex, totalSteps) { return AppTokensCore.stepCount(currentIndex, totalSteps) }
}
