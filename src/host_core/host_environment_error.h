// host_environment_error.h: why no usable Xcode (or simulator tooling) was found.
//
// Each error names the exact place that failed (the developer directory, the
// application bundle or its Info.plist) so that its message tells the owner
// what to fix. what() is that message. Values; copy them freely.
//
//   throw HostEnvironmentError::xcodeNotFound("/Applications/Xcode.app/Contents/Developer");
//   // "Xcode not found at /Applications/Xcode.app/Contents/Developer. Set DEVELOPER_DIR or install Xcode."
#pragma once

#include <string>
#include <vector>

#include "base/typed_error.h"

namespace tessaran {

enum class HostEnvironmentErrorCase {
  xcodeNotFound = 1,
  xcodeInfoMissing = 2,
  xcodeIncomplete = 3,
  simulatorFrameworksUnavailable = 4,
};

class HostEnvironmentError : public TypedError<HostEnvironmentErrorCase> {
 public:

  static HostEnvironmentError xcodeNotFound(std::string path);
  static HostEnvironmentError xcodeInfoMissing(std::string path);
  static HostEnvironmentError xcodeIncomplete(std::string path, std::vector<std::string> missing);
  static HostEnvironmentError simulatorFrameworksUnavailable(std::string message);

  // The path of the first three cases, the reason of the last.
  const std::string& detail() const noexcept { return detail_; }
  // xcodeIncomplete: the required files that are missing, in the order checked.
  const std::vector<std::string>& missing() const noexcept { return missing_; }
  // what(): the message that tells the owner what to fix.
  const std::string& message() const noexcept { return userMessage(); }

  bool operator==(const HostEnvironmentError& other) const {
    return errorCase() == other.errorCase() && detail_ == other.detail_ && missing_ == other.missing_;
  }

 private:
  HostEnvironmentError(Case errorCase, std::string detail, std::vector<std::string> missing);

  std::string detail_;
  std::vector<std::string> missing_;
};

}  // namespace tessaran
