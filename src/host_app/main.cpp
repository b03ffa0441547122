// tessaran-host: the host without a window. See headless_host.h.

#include <stdlib.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "host_app/build_info.h"
#include "host_app/headless_host.h"
#include "host_app/host_app_options.h"
#include "host_app/host_info_builders.h"
#include "host_app/settings_defaults.h"
#include "host_core/host_data_folder.h"
#include "host_core/host_environment_validator.h"
#include "host_core/process_runner.h"
#include "host_core/simulator_framework_loader.h"
#include "host_core/simulator_framework_log.h"
#include "logging/log_system.h"
#include "logging/standard_log_sinks.h"
#include "platform/defaults/user_defaults.h"

int main(int argc, char** argv) {
  using namespace tessaran;
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  HostAppOptions options;
  try {
    options = parseHostAppOptions(arguments, hostBaseDirectory());
  } catch (const HostAppOptionsError& error) {
    std::cerr << "tessaran-host: " << error.what() << "\n\n" << hostAppUsage();
    return 2;
  }
  if (options.showHelp) {
    std::cout << hostAppUsage();
    return 0;
  }
  if (options.showVersion) {
    std::cout << "tessaran-host " << buildAppVersion().value_or(std::string(kFallbackAppVersion)) << "\n";
    return 0;
  }

  // The simulator tooling, while this is the only thread: DEVELOPER_DIR is
  // written here once and only read from now on (child processes get it
  // explicitly, the frameworks get the directory as a value).
  std::string developerDir;
  try {
    developerDir = HostEnvironmentValidator::live().resolveDeveloperDirectory(currentEnvironment()).path;
    if (::setenv("DEVELOPER_DIR", developerDir.c_str(), 1) != 0) throw std::runtime_error("cannot set DEVELOPER_DIR");
    HostFBSimulatorControlFrameworks::preflight(currentEnvironment());
  } catch (const std::exception& error) {
    std::cerr << "tessaran-host: could not start: " << error.what() << std::endl;
    return 1;
  }

  // Registered values answer settings the owner never stored; memory only, so at every launch.
  registerSettingsDefaults(*FileUserDefaults::standard());
  installStandardLogSinks();
  installSimulatorFrameworkLog();
  LogSystem::bootstrapDefault();
  int status = runHeadlessHost(options, developerDir, std::cout, std::cerr);
  LogSystem::shutdown();
  return status;
}
