#include "host_app/build_info.h"

// Only this file sees the version, so a new version rebuilds only it.
#ifndef TESSARAN_APP_VERSION
#define TESSARAN_APP_VERSION ""
#endif

namespace tessaran {

std::optional<std::string> buildAppVersion() {
  std::string version = TESSARAN_APP_VERSION;
  if (version.empty()) return std::nullopt;
  return version;
}

}  // namespace tessaran
