#include "host_app/host_program.h"

#include <malloc.h>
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
#include "host_app/settings_defaults.h"
#include "host_app/truncated_message.h"
#include "host_core/host_data_folder.h"
#include "host_core/simulator_framework_log.h"
#include "logging/log.h"
#include "logging/log_system.h"
#include "logging/standard_log_sinks.h"
#include "net/tls_memory.h"
#include "platform/defaults/user_defaults.h"
#include "platform/process/open_files_limit.h"

namespace tessaran {

namespace {

// glibc's heaps, set once before any thread starts (mallopt(3)). Each
// connection loop's heap rises and falls by a few hundred kilobytes as
// connections come and go by the hundred; by default every fall past 128 KiB
// at a heap's top went back to the kernel (madvise) and the next rise took
// its pages again one fault at a time: some 460 returns and 1,700 page faults
// a second at 256 clients. A heap now keeps 1 MiB at its top when it trims
// (M_TOP_PAD), which takes those returns to none and the faults to about
// half; what a heap keeps beyond that still goes back. Setting it ends
// glibc's own rise of its mmap threshold, so the threshold is set to where
// that rise would end (32 MiB, its limit on 64-bit): a block under it comes
// from the heaps, as it would have once glibc had seen one that large.
// After a burst of connections the server trims the heaps itself (malloc_trim).
void padHeapTops() {
  mallopt(M_TOP_PAD, 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

}  // namespace

int runHostProgram(int argc, char** argv, std::string_view program, const HostFrontEndFactory& makeFrontEnd) {
  // Before anything can call OpenSSL: its allocator is fixed at its first allocation.
  installTLSMemory();
  padHeapTops();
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

  // The Xcode search is the runtime start's, beside its other steps, and
  // its developer directory travels as a value: the process environment is
  // never written, and the port does not wait for the search.
  installStandardLogSinks();
  installSimulatorFrameworkLog();
  LogSystem::bootstrapDefault();
  LogSystem::setDefaultSubsystem(std::string(LogSystem::kApplicationIdentifier));
  const Log startupLog("startup");
  if (openFiles.error != 0) {
    startupLog.warning("open files limit stays at " + std::to_string(openFiles.soft) + ": " +
                       std::generic_category().message(openFiles.error));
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
