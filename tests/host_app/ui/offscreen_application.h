// offscreen_application.h: the test process's one QApplication, offscreen and
// drawn by the software renderer, made by whichever test needs it first.
#pragma once

#include <QApplication>
#include <QQuickWindow>

namespace tessaran::testing {

inline void useOffscreenApplication() {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  static int argc = 1;
  static char name[] = "tessaran_host_app_ui_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QApplication(argc, argv);
}

}  // namespace tessaran::testing
