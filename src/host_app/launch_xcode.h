// launch_xcode.h: the Xcode search that tessaran-host makes at launch, kept
// for the runtime's first start.
//
// The program searches before any thread runs, to export DEVELOPER_DIR; the
// runtime's first start would otherwise search again (xcode-select and the
// application search run once more) on the environment that export made.
// The launch's search is the same search with the same outcome and the
// fuller report, so the first start takes it; later starts search anew.
//
//   rememberLaunchXcode(HostEnvironmentValidator::live().resolveXcode(currentEnvironment()));   // main thread
//   if (auto resolution = takeLaunchXcode()) ...                                               // the first start
#pragma once

#include <optional>

#include "host_core/host_environment_validator.h"

namespace tessaran {

void rememberLaunchXcode(HostXcodeResolution resolution);
// The remembered search, once; nothing after that or when none was made.
std::optional<HostXcodeResolution> takeLaunchXcode();

}  // namespace tessaran
