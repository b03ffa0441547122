#include "host_app/ui/desktop_resources.h"

#include <QtCore/qglobal.h>

// Generated with the module Tessaran.HostApp; called, it also keeps the
// registration in the link.
void qml_register_types_Tessaran_HostApp();

// Q_INIT_RESOURCE names functions of the global namespace.
static void initDesktopResourcesGlobal() {
  Q_INIT_RESOURCE(design_system);
  // The view models the windows are typed against, once per process.
  static const bool registered = [] {
    qml_register_types_Tessaran_HostApp();
    return true;
  }();
  (void)registered;
}

namespace tessaran {

void initDesktopResources() { initDesktopResourcesGlobal(); }

QUrl hostAppView(QStringView fileName) {
  return QUrl(QStringLiteral("qrc:/qt/qml/Tessaran/HostApp/") + fileName.toString());
}

}  // namespace tessaran
