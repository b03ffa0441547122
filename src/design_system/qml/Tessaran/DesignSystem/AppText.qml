// A text the owner reads, read by a screen reader too: Qt Quick leaves a
// plain Text out of what it shows assistive technology, so a heading, a
// row's detail or a footer went unread. A static text named by what it
// shows; plain text unless told otherwise (outside text never turns into
// markup). A control's own label needs none of this: the control is named.
//
//   AppText { text: "Host Readiness"; color: AppTokens.color("textPrimary") }
import QtQuick

Text {
    textFormat: Text.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
