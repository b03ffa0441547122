// accessible_items.h: what Qt Quick 6.4's accessible items leave out, added
// for every accessible item of the app:
// - a disabled item reads as disabled: Qt Quick never sets the disabled
//   state, so a screen reader announced a greyed-out button or row (Save
//   with nothing to save, Reset while a reset runs) as one it can press;
//   listeners also hear when that changes;
// - a password field keeps its name: Qt Quick answers no name for an item
//   marked Accessible.passwordEdit, so a secret field (SecretField.qml) was
//   read out as an unnamed text. Such an item names itself through its
//   `accessibleName` property; its text is never read out;
// - a popup window is reachable while it shows: Qt lists only the other
//   top-level windows as the application's children, so the tray's popup
//   (a window of its own, type Qt::Popup) was out of a reader's reach;
// - a chosen tab reads as selected, not as a ticked check box, and a segment
//   of a picker (a checkable, auto-exclusive button) as a radio button of
//   its row, the chosen one checked and selected: Qt Quick made every
//   checkable button a check box. Listeners hear when the choice moves;
// - a picker (a combo box) gives the choice it shows as its value and its
//   text: a reader heard "Theme, combo box" and nothing of "Match System".
//
// Call once after the QGuiApplication exists, before the first window and
// before a reader first asks for the application (Qt asks the factories
// installed last first, so these come before Qt Quick's and Qt's own).
//
//   QApplication application(argc, argv);
//   installAccessibleItems();
#pragma once

namespace tessaran {

void installAccessibleItems();

}  // namespace tessaran
