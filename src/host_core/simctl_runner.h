// simctl_runner.h: the two simctl queries of the inventory and the shutdown
// route: the JSON device list, and the shutdown of one simulator.
//
// SimctlRunner is a value, freely copied. Each operation runs "xcrun simctl"
// (under the tool root) with DEVELOPER_DIR set in the child's environment
// (never in the host's own) and a time-out, on `blockingExecutor`, so a slow
// tool never holds the caller's strand or an I/O thread; the caller resumes on
// its own executor. Operations may run concurrently; nothing orders them.
//
//   SimctlRunner runner{.timeout = 6s, .developerDir = xcode.path, .blockingExecutor = blocking.get_executor()};
//   SimctlDevicesResponse list = co_await runner.listDevices();
//   co_await runner.shutdown(udid);      // an already shut-down simulator is a success
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host_core/host_services_error.h"
#include "host_core/process_run_function.h"
#include "models/simctl_device_list.h"

namespace tessaran {

struct SimctlRunner {
  std::chrono::nanoseconds timeout = std::chrono::seconds(6);
  // The Xcode developer directory exported to the child; absent or blank
  // leaves the host's own DEVELOPER_DIR (if any) to the child.
  std::optional<std::string> developerDir;
  // Where the blocking runs happen: an executor kept for blocking work.
  asio::any_io_executor blockingExecutor;
  ProcessRunFunction runProcess = tessaran::runProcess;

  // Fails with HostServicesError (time-out, non-zero status, empty output),
  // json::DecodingError (output that is not the device list) or
  // std::system_error (xcrun cannot be started).
  asio::awaitable<SimctlDevicesResponse> listDevices() const;
  // Succeeds also when simctl reports the simulator already shut down. Fails
  // with HostServicesError (invalidDevice for a text that is not a simulator
  // UDID; time-out; other non-zero status) or std::system_error.
  asio::awaitable<void> shutdown(std::string udid) const;

  // The child's environment: the host's current one with DEVELOPER_DIR set.
  std::map<std::string, std::string> environment() const;
  // Standard error, else standard output, sanitised to `maxLength` characters
  // with the fallback "unknown error".
  static std::string failureText(const HostProcessResult& result, int maxLength);
};

// `inherited` with DEVELOPER_DIR set to the developer directory trimmed of
// white space, unless that is absent or blank. The rule of every simctl child.
std::map<std::string, std::string> developerEnvironment(const std::optional<std::string>& developerDir,
                                                        std::map<std::string, std::string> inherited);

// A simulator's UDID is a UUID in its 36-character text form (either case).
// Nothing else may reach simctl as a device argument: the tool reads "all"
// and "booted" as a choice of devices, and a leading "-" as an option.
bool isSimulatorUDID(std::string_view udid);

// A duration as the seconds a HostProcessRunner takes.
double timeoutSeconds(std::chrono::nanoseconds timeout);

}  // namespace tessaran
