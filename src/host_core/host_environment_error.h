// host_environment_error.h: why no usable Xcode (or simulator tooling) was found.
//
// Each error names the exact place that failed (the developer directory, the
// application bundle or its Info.plist) so that its message tells the owner
// what to fix. what() is that message. Values; copy them freely.
//
//   throw HostEnvironmentError::xcodeNotFound("/Applications/Xcode.app/Contents/Developer");
//   // "Xcode not found at /Applications/Xcode.app/Contents/Developer. Set DEVELOPER_DIR or install Xcode."
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace tessaran {

class HostEnvironmentError : public std::exception {
 public:
  enum class Case {
    xcodeNotFound = 1,
    xcodeInfoMissing = 2,
    xcodeIncomplete = 3,
    simulatorFrameworksUnavailable = 4,
  };

  static HostEnvironmentError xcodeNotFound(std::string path);
  static HostEnvironmentError xcodeInfoMissing(std::string path);
  static HostEnvironmentError xcodeIncomplete(std::string path, std::vector<std::string> missing);
  static HostEnvironmentError simulatorFrameworksUnavailable(std::string message);

  Case errorCase() const noexcept { return case_; }
  // The path of the first three cases, the reason of the last.
  const std::string& detail() const noexcept { return detail_; }
  // xcodeIncomplete: the required files that are missing, in the order checked.
  const std::vector<std::string>& missing() const noexcept { return missing_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  bool operator==(const HostEnvironmentError& other) const {
    return case_ == other.case_ && detail_ == other.detail_ && missing_ == other.missing_;
  }

 private:
  HostEnvironmentError(Case errorCase, std::string detail, std::vector<std::string> missing);

  Case case_;
  std::string detail_;
  std::vector<std::string> missing_;
  std::string message_;
};

}  // namespace tessaran
