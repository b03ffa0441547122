// tessaran-host: the host without a window. See headless_host.h.

#include <iostream>
#include <string_view>
#include <vector>

#include "host_app/build_info.h"
#include "host_app/headless_host.h"
#include "host_app/host_app_options.h"
#include "host_app/host_info_builders.h"
#include "host_core/host_data_folder.h"
#include "logging/log_system.h"
#include "logging/standard_log_sinks.h"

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

  installStandardLogSinks();
  LogSystem::bootstrapDefault();
  int status = runHeadlessHost(options, std::cout, std::cerr);
  LogSystem::shutdown();
  return status;
}
