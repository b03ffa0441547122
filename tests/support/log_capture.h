// log_capture.h: every log event of one test in a TestSink; the logging
// runtime is shut down again when the capture ends. Tests that capture must
// not run in parallel threads of one process (the runtime is process-wide).
//
//   LogCapture capture;
//   ...;
//   EXPECT_THAT(capture.messages("host-network"), Contains("tailscale status command timed out"));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_configuration.h"
#include "logging/log_system.h"
#include "logging/memory_sink.h"

namespace tessaran::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<TestSink>()) {
    LogSystem::shutdown();
    LogSystem::bootstrap(LogConfiguration(LogLevel::trace, false, false), {sink_});
  }
  ~LogCapture() { LogSystem::shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages of a category (every category when empty) at `minimum` or above, in order.
  std::vector<std::string> messages(std::string_view category = {}, LogLevel minimum = LogLevel::trace) const {
    LogSystem::flush();
    std::vector<std::string> found;
    for (const auto& event : sink_->events()) {
      if ((category.empty() || event.category == category) && event.level >= minimum) found.push_back(event.message);
    }
    return found;
  }

 private:
  std::shared_ptr<TestSink> sink_;
};

}  // namespace tessaran::testing
