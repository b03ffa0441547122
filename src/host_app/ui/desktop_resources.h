// desktop_resources.h: the QML files and symbols compiled into the app's
// static libraries. The linker keeps them only when something names them:
// call this once before loading any QML (the app and its tests do).
#pragma once

namespace tessaran {

void initDesktopResources();

}  // namespace tessaran
