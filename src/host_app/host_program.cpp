#include "host_app/host_program.h"

#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host_app/build_info.h"
#include "host_app/host_app_launch.h"
#include "host_app/host_app_options.h"
#include "host_app/host_app_runner.h"
#include "host_app/host_info_builders.h"
#include "host_app/launch_xcode.h"
#include "host_app/settings_defaults.h"
#include "host_app/truncated_message.h"
#include "host_core/host_data_folder.h"
#include "host_core/host_environment_validator.h"
#include "host_core/process_runner.h"
#include "host_core/simulator_framework_log.h"
#include "logging/log.h"
#include "logging/log_system.h"
#include "logging/standard_log_sinks.h"
#include "platform/defaults/user_defaults.h"
#include "platform/process/open_files_limit.h"

namespace tessaran {

int runHostProgram(int argc, char** argv, std::string_view program, const HostFrontEndFactory& makeFrontEnd) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  HostAppOptions options;
  try {
    options = parseHostAppOptions(arguments, hostBaseDirectory());
  } catch (const HostAppOptionsError& error) {
    std::cerr << program << ": " << error.what() << "\n\n" << hostAppUsage(program);
    return 2;
  }
  if (options.showHelp) {
    std::cout << hostAppUsage(program);
    return 0;
  }
  if (options.showVersion) {
    std::cout << program << " " << buildAppVersion().value_or(std::string(kFallbackAppVersion)) << "\n";
    return 0;
  }
  if (options.request) {
    installStandardLogSinks();
    LogSystem::bootstrapDefault();
    LogSystem::setDefaultSubsystem(std::string(LogSystem::kApplicationIdentifier));
    int status = 1;
    try {
      status = runHostAppRequest(options, std::cin, ::isatty(STDIN_FILENO) == 1, std::cout, std::cerr);
    } catch (const std::exception& error) {
      std::cerr << program << ": " << truncatedMessage(error.what()) << "\n";
    }
    LogSystem::shutdown();
    return status;
  }

  // A host holds descriptors for every stream it serves: its soft limit goes
  // up to the hard one, while this is the only thread.
  const OpenFilesLimit openFiles = raiseOpenFilesLimit();

  // The Xcode developer directory, while this is the only thread: DEVELOPER_DIR
  // is written here once and only read from then on. A host without Xcode
  // still comes up; its runtime says why the server cannot start.
  std::optional<HostXcodeInfo> xcode;
  std::string xcodeFailure;
  bool exportFailed = false;
  try {
    HostXcodeResolution resolution = HostEnvironmentValidator::live().resolveXcode(currentEnvironment());
    // The runtime's first start uses this search instead of making it again.
    rememberLaunchXcode(resolution);
    xcode = resolution.chosen();
    exportFailed = ::setenv("DEVELOPER_DIR", xcode->path.c_str(), 1) != 0;
  } catch (const std::exception& error) {
    xcodeFailure = truncatedMessage(error.what());
  }

  installStandardLogSinks();
  installSimulatorFrameworkLog();
  LogSystem::bootstrapDefault();
  LogSystem::setDefaultSubsystem(std::string(LogSystem::kApplicationIdentifier));
  const Log startupLog("startup");
  if (openFiles.error != 0) {
    startupLog.warning("open files limit stays at " + std::to_string(openFiles.soft) + ": " +
                       std::generic_category().message(openFiles.error));
  }
  if (!xcode) {
    startupLog.warning("xcode unavailable at launch: " + xcodeFailure);
  } else if (exportFailed) {
    startupLog.warning("failed to install DEVELOPER_DIR for " + xcode->path);
  } else {
    startupLog.info("using xcode " + xcode->version + " at " + xcode->path);
  }

  // Registered values answer settings the owner never stored; memory only, so at every launch.
  auto defaults = FileUserDefaults::standard();
  registerSettingsDefaults(*defaults);
  defaults->registerDefaults({{"tessaran.host.appVisibility", std::string("menuBarOnly")}});

  std::unique_ptr<HostFrontEnd> frontEnd;
  if (makeFrontEnd) frontEnd = makeFrontEnd(argc, argv);
  int status = 0;
  try {
    status = launchHostApp(options, std::vector<std::string>(argv + 1, argv + argc), std::cout, frontEnd.get());
  } catch (const std::exception& error) {
    // The runtime folder or the instance lock cannot be had: serving without it could share a data folder.
    std::cerr << program << ": " << truncatedMessage(error.what()) << "\n";
    status = 1;
  }
  frontEnd.reset();
  LogSystem::shutdown();
  return status;
}

}  // namespace tessaran
