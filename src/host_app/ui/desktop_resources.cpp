#include "host_app/ui/desktop_resources.h"

#include <QtCore/qglobal.h>

// Q_INIT_RESOURCE names functions of the global namespace.
static void initDesktopResourcesGlobal() {
  Q_INIT_RESOURCE(host_app_ui);
  Q_INIT_RESOURCE(design_system);
  Q_INIT_RESOURCE(workspace);
  Q_INIT_RESOURCE(settings);
  Q_INIT_RESOURCE(onboarding);
}

namespace tessaran {

void initDesktopResources() { initDesktopResourcesGlobal(); }

}  // namespace tessaran
