// desktop_front_end.h: tessaran's Qt side. On the main thread it builds the
// application (QApplication, for the tray), the QML engine with the module
// Tessaran.DesignSystem, the scenes, the tray and its popup, feeds them the
// runtime's snapshots and runs the event loop until the owner quits.
//
// Without a display the factory warns once and returns nothing: the host
// then serves headless, as tessaran-host does.
//
//   runHostProgram(argc, argv, "tessaran", makeDesktopFrontEnd);
#pragma once

#include <memory>

#include "host_app/host_app_runner.h"

namespace tessaran {

std::unique_ptr<HostFrontEnd> makeDesktopFrontEnd(int& argc, char** argv);

// Whether Qt can open windows here: a platform plugin was asked for by name
// (QT_QPA_PLATFORM), or an X11 or Wayland display is set.
bool desktopDisplayAvailable();

}  // namespace tessaran
