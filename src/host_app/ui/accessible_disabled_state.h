// accessible_disabled_state.h: a disabled Qt Quick item reads as disabled to
// assistive technology. Qt Quick 6.4's accessible items never set the
// disabled state, so a screen reader announced a greyed-out button or row
// (Save with nothing to save, Reset while a reset runs) as one it can press.
// Every accessible item gets an interface that also says disabled when the
// item is not enabled, and that tells listeners when that changes.
//
// Call once after the QGuiApplication exists, before the first window (Qt
// asks the factories installed last first, so this one comes before Qt
// Quick's own).
//
//   QApplication application(argc, argv);
//   installAccessibleDisabledState();
#pragma once

namespace tessaran {

void installAccessibleDisabledState();

}  // namespace tessaran
