// quick_backend.h: which Qt Quick backend draws the app's windows. Where
// OpenGL is drawn by the CPU (Mesa's llvmpipe, softpipe or swrast: a desktop
// without a GPU), Qt Quick's software backend draws a window for a fraction
// of the CPU (it repaints only what changed; OpenGL repaints the whole window
// on every frame): the app takes it there (figures: scripts/idle-cpu). With a
// GPU, Qt's default stays. The owner's QT_QUICK_BACKEND or QSG_RHI_BACKEND
// always wins.
//
// Call once after the QGuiApplication exists and before the first window.
//
//   QApplication application(argc, argv);
//   chooseQuickBackend();   // "software" on llvmpipe, "" (Qt's default) otherwise
#pragma once

#include <QString>
#include <string_view>

namespace tessaran {

// True for the renderer strings (GL_RENDERER) of OpenGL drawn on the CPU.
bool isSoftwareOpenGLRenderer(std::string_view renderer);

// "software" when it chose the software backend; empty when Qt's default or
// the owner's choice stands.
QString chooseQuickBackend();

// True when the environment variable `name` is set and not empty (the
// owner's choice of backend, or a display to draw on).
bool environmentSet(const char* name);

}  // namespace tessaran
