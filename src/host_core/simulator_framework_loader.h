// simulator_framework_loader.h: loading the simulator frameworks behind a
// guard, and the one test of whether they can be used.
//
// TSHFBSimulatorControlSafeLoader turns every outcome of a load, an
// exception included, into a TSHFBSimulatorControlLoadResult; nothing is
// thrown to the caller. HostFBSimulatorControlFrameworks::preflight is what
// the rest of the host asks before it touches a simulator, HID channel or
// framebuffer.
//
// The developer directory travels as a value: neither the loader nor the
// preflight ever writes the process environment (the host sets DEVELOPER_DIR
// once at start-up, before any thread), so they may run on any thread at once
// beside threads that read the environment to start child processes. The
// frameworks, once loaded, stay loaded for the process's life.
//
//   HostFBSimulatorControlFrameworks::preflight(currentEnvironment());  // or throws
//   // HostEnvironmentError: "FBSimulatorControl could not load required simulator tooling: ... (DEVELOPER_DIR=unset)"
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessaran {

class TSHFBSimulatorControlLoadResult {
 public:
  static TSHFBSimulatorControlLoadResult loadedResult() { return {true, std::nullopt}; }
  static TSHFBSimulatorControlLoadResult failedResultWithMessage(std::string message) {
    return {false, std::move(message)};
  }
  TSHFBSimulatorControlLoadResult(bool loaded, std::optional<std::string> message)
      : loaded_(loaded), message_(std::move(message)) {}

  bool isLoaded() const noexcept { return loaded_; }
  const std::optional<std::string>& message() const noexcept { return message_; }

  bool operator==(const TSHFBSimulatorControlLoadResult&) const = default;

 private:
  bool loaded_;
  std::optional<std::string> message_;
};

// The exception raiseAndCatchTestException raises inside the guard.
struct NSInternalInconsistencyException : std::logic_error {
  using std::logic_error::logic_error;
};

struct TSHFBSimulatorControlSafeLoader {
  // Loads the frameworks from the developer directory (absent or empty: none
  // is resolvable). Never throws.
  static TSHFBSimulatorControlLoadResult loadPrivateFrameworksWithDeveloperDirectory(
      const std::optional<std::string>& developerDir);
  static TSHFBSimulatorControlLoadResult loadPrivateFrameworks() {
    return loadPrivateFrameworksWithDeveloperDirectory(std::nullopt);
  }
  // Exercises the guard: the failed result it makes of a raised
  // NSInternalInconsistencyException with the reason "Tessaran safe-loader exception test".
  static TSHFBSimulatorControlLoadResult raiseAndCatchTestException();

  // The guard: runs `body`, and turns any exception it throws into a failed
  // result "<demangled type>: <what()>" ("no exception reason" when what() is empty).
  static TSHFBSimulatorControlLoadResult guarded(const std::function<TSHFBSimulatorControlLoadResult()>& body) noexcept;
};

namespace HostFBSimulatorControlFrameworks {
using Environment = std::map<std::string, std::string>;

// Returns when the frameworks can be used with the environment's
// DEVELOPER_DIR (trimmed; blank counts as unset); otherwise throws
// HostEnvironmentError::simulatorFrameworksUnavailable with failureText().
void preflight(const Environment& environment);

// The reason preflight gives for a failed load with that directory.
std::string failureText(const std::optional<std::string>& developerDir, const TSHFBSimulatorControlLoadResult& result);
}  // namespace HostFBSimulatorControlFrameworks

}  // namespace tessaran
