// accessible_items.h: what Qt Quick 6.4's accessible items leave out, added
// for every accessible item of the app:
// - a disabled item reads as disabled: Qt Quick never sets the disabled
//   state, so a screen reader announced a greyed-out button or row (Save
//   with nothing to save, Reset while a reset runs) as one it can press;
//   listeners also hear when that changes;
// - a password field keeps its name: Qt Quick answers no name for an item
//   marked Accessible.passwordEdit, so a secret field (SecretField.qml) was
//   read out as an unnamed text. Such an item names itself through its
//   `accessibleName` property; its text is never read out.
//
// Call once after the QGuiApplication exists, before the first window (Qt
// asks the factories installed last first, so this one comes before Qt
// Quick's own).
//
//   QApplication application(argc, argv);
//   installAccessibleItems();
#pragma once

namespace tessaran {

void installAccessibleItems();

}  // namespace tessaran
