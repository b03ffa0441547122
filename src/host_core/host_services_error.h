// host_services_error.h: the failures of the simctl runner (device list and shutdown).
//
// processFailed carries the tool's exit status and its failure text (standard
// error, else standard output, sanitised and cut to 240 characters), which
// is also what(): callers log or return that text. Values; copy them freely.
//
//   try { co_await runner.shutdown(udid); }
//   catch (const HostServicesError& error) { if (error.errorCase() == HostServicesError::Case::processTimedOut) ... }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/typed_error.h"

namespace tessaran {

enum class HostServicesErrorCase {
  processFailed = 1,
  // The tool succeeded but printed nothing.
  invalidProcessOutput = 2,
  processTimedOut = 3,
  // The device argument is not a simulator UDID; simctl was not run, because
  // it reads words such as "all" and "booted" as a choice of devices.
  invalidDevice = 4,
};

class HostServicesError : public TypedError<HostServicesErrorCase> {
 public:

  static HostServicesError processFailed(std::int32_t status, std::string text);
  static HostServicesError invalidProcessOutput();
  static HostServicesError processTimedOut();
  static HostServicesError invalidDevice(std::string_view udid);

  // processFailed: the exit status; 0 otherwise.
  std::int32_t status() const noexcept { return status_; }
  // processFailed: the sanitised failure text; empty otherwise.
  const std::string& text() const noexcept { return text_; }

  bool operator==(const HostServicesError& other) const {
    return errorCase() == other.errorCase() && status_ == other.status_ && text_ == other.text_;
  }

 private:
  HostServicesError(Case errorCase, std::int32_t status, std::string text, std::string description);

  std::int32_t status_;
  std::string text_;
};

}  // namespace tessaran
