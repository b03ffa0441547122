/*
 * Builds the errors that say why no Xcode could be used. Each named factory hands its case, a path
 * or reason and perhaps a list of missing files to the one constructor, which composes the message
 * for the base class and keeps the parts for the accessors and for comparison.
 */
#include "host_core/host_environment_error.h"

namespace tessaran {
namespace {

std::string joined(const std::vector<std::string>& entries, const char* separator) {
  std::string text;
  for (const auto& entry : entries) {
    // The separator goes in only once there is text before it: {a, b} gives "a, b", and an empty
    // list gives an empty string.
    if (!text.empty()) text += separator;
    text += entry;
  }
  return text;
}

std::string messageFor(HostEnvironmentError::Case errorCase, const std::string& detail,
                       const std::vector<std::string>& missing) {
  switch (errorCase) {
    case HostEnvironmentError::Case::xcodeNotFound:
      return "Xcode not found at " + detail + ". Set DEVELOPER_DIR or install Xcode.";
    case HostEnvironmentError::Case::xcodeInfoMissing:
      return "Xcode Info.plist missing at " + detail + ". Check your Xcode installation.";
    case HostEnvironmentError::Case::xcodeIncomplete:
      return "Xcode at " + detail + " is missing required files: " + joined(missing, ", ") +
             ". Reinstall Xcode or run: xcode-select --switch /path/to/Xcode.app";
    case HostEnvironmentError::Case::simulatorFrameworksUnavailable:
      return "FBSimulatorControl could not load required simulator tooling: " + detail;
  }
  // Reached only by a value outside the four enumerators.
  return {};
}

}  // namespace

// The base is initialised before the members, so the message is composed while detail and missing
// still hold their values; the moves come after.
HostEnvironmentError::HostEnvironmentError(Case errorCase, std::string detail, std::vector<std::string> missing)
    : TypedError(errorCase, messageFor(errorCase, detail, missing)),
      detail_(std::move(detail)),
      missing_(std::move(missing)) {}

HostEnvironmentError HostEnvironmentError::xcodeNotFound(std::string path) {
  return HostEnvironmentError(Case::xcodeNotFound, std::move(path), {});
}

HostEnvironmentError HostEnvironmentError::xcodeInfoMissing(std::string path) {
  return HostEnvironmentError(Case::xcodeInfoMissing, std::move(path), {});
}

HostEnvironmentError HostEnvironmentError::xcodeIncomplete(std::string path, std::vector<std::string> missing) {
  return HostEnvironmentError(Case::xcodeIncomplete, std::move(path), std::move(missing));
}

HostEnvironmentError HostEnvironmentError::simulatorFrameworksUnavailable(std::string message) {
  return HostEnvironmentError(Case::simulatorFrameworksUnavailable, std::move(message), {});
}

}  // namespace tessaran
