/*
 * Loads the private simulator frameworks from an Xcode developer directory and reports why that
 * failed. `preflight` reads DEVELOPER_DIR from the environment it is given, has the loader resolve
 * the directory and load from it, and throws a HostEnvironmentError with a readable text on
 * failure. The loader's work runs inside `guarded`, which turns an exception into a failed result,
 * so its callers test a value instead of catching.
 */
#include "host_core/simulator_framework_loader.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/unicode/unicode.h"
#include "host_core/host_environment_error.h"
#include "simulator_bridge/fb_control_core.h"

namespace tessaran {
namespace {

constexpr const char* kNoReason = "no exception reason";

std::string demangled(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::optional<std::string> nonBlank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = unicode::trimmed(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// The inner try turns an exception into a message; the outer one catches what building that
// message throws. Without it, the second exception would leave a noexcept function and end the
// process.
TSHFBSimulatorControlLoadResult TSHFBSimulatorControlSafeLoader::guarded(
    const std::function<TSHFBSimulatorControlLoadResult()>& body) noexcept {
  try {
    try {
      return body();
    } catch (const std::exception& exception) {
      std::string reason = exception.what();
      if (reason.empty()) reason = kNoReason;
      // typeid on the reference gives the type actually thrown: std::runtime_error("no disk")
      // becomes "std::runtime_error: no disk".
      return TSHFBSimulatorControlLoadResult::failedResultWithMessage(demangled(typeid(exception).name()) + ": " + reason);
    } catch (...) {
      // An exception not derived from std::exception has no what(), so only its type is told:
      // `throw 42` gives "int: no exception reason".
      const std::type_info* type = abi::__cxa_current_exception_type();
      std::string name = type ? demangled(type->name()) : std::string("unknown exception");
      return TSHFBSimulatorControlLoadResult::failedResultWithMessage(name + ": " + kNoReason);
    }
  } catch (...) {
    // Building the message itself failed (no memory): still never a crash.
    return {false, std::nullopt};
  }
}

TSHFBSimulatorControlLoadResult TSHFBSimulatorControlSafeLoader::loadPrivateFrameworksWithDeveloperDirectory(
    const std::optional<std::string>& developerDir) {
  return guarded([&] {
    const bool given = developerDir && !developerDir->empty();
    // The directory is handed over as a value; an absent one resolves to none,
    // whatever the process environment holds.
    auto resolved = sim::FBXcodeConfiguration::getDeveloperDirectoryIfExists(given ? *developerDir : std::string());
    if (!resolved || resolved->empty()) {
      return TSHFBSimulatorControlLoadResult::failedResultWithMessage(
          "FBSimulatorControl could not resolve an Xcode developer directory from DEVELOPER_DIR=" +
          (given ? *developerDir : std::string("unset")));
    }
    auto& loader = sim::FBSimulatorControlFrameworkLoader::xcodeFrameworks();
    // Frameworks already loaded count as success, whichever directory was just resolved.
    if (loader.hasLoadedFrameworks()) return TSHFBSimulatorControlLoadResult::loadedResult();
    std::string error;
    if (loader.loadPrivateFrameworks(*resolved, &error)) return TSHFBSimulatorControlLoadResult::loadedResult();
    if (error.empty()) error = "FBSimulatorControl private frameworks could not be loaded";
    return TSHFBSimulatorControlLoadResult::failedResultWithMessage(std::move(error));
  });
}

TSHFBSimulatorControlLoadResult TSHFBSimulatorControlSafeLoader::raiseAndCatchTestException() {
  // The return type is spelled out because the body only throws: it would otherwise be deduced as
  // void, which the std::function does not accept.
  return guarded([]() -> TSHFBSimulatorControlLoadResult {
    throw NSInternalInconsistencyException("Tessaran safe-loader exception test");
  });
}

namespace HostFBSimulatorControlFrameworks {

std::string failureText(const std::optional<std::string>& developerDir, const TSHFBSimulatorControlLoadResult& result) {
  const std::string shown = developerDir.value_or("unset");
  // A blank message is left out; with no directory either, the text is "DEVELOPER_DIR=unset".
  if (auto message = nonBlank(result.message())) return *message + " (DEVELOPER_DIR=" + shown + ")";
  return "DEVELOPER_DIR=" + shown;
}

void preflight(const Environment& environment) {
  std::optional<std::string> developerDir;
  // A blank entry counts as a missing one, and the trimmed path serves both the load and the error
  // text.
  if (auto entry = environment.find("DEVELOPER_DIR"); entry != environment.end()) developerDir = nonBlank(entry->second);
  auto result = TSHFBSimulatorControlSafeLoader::loadPrivateFrameworksWithDeveloperDirectory(developerDir);
  if (result.isLoaded()) return;
  throw HostEnvironmentError::simulatorFrameworksUnavailable(failureText(developerDir, result));
}

}  // namespace HostFBSimulatorControlFrameworks
}  // namespace tessaran
