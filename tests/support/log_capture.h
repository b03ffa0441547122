// log_capture.h: every log event of one test in a TestSink; the logging
// runtime is shut down again when the capture ends, with the configuration it
// had before stored again. Tests that capture must not run in parallel
// threads of one process (the runtime is process-wide).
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

// Stops the logging runtime and stores `configuration` for its next automatic
// start (a shutdown keeps the last bootstrap's): what a test that bootstraps
// puts back, so that the tests after it in the process log as they would in
// a process of their own.
inline void stopLogRuntime(LogConfiguration configuration = LogConfiguration()) {
  LogSystem::shutdown();
  LogSystem::bootstrap(std::move(configuration), {});
  LogSystem::shutdown();
}

class LogCapture {
 public:
  LogCapture() : previous_(LogSystem::configuration()), sink_(std::make_shared<TestSink>()) {
    LogSystem::shutdown();
    LogSystem::bootstrap(LogConfiguration(LogLevel::trace, false, false), {sink_});
  }
  ~LogCapture() { stopLogRuntime(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Waits for `message` in `category`; false only after 60 s, a bound that
  // guards against a line that never comes.
  bool waitForMessage(std::string_view category, std::string_view message) const {
    return sink_->waitForMatch(
        [&](const LogEvent& event) { return event.category == category && event.message == message; }, 60);
  }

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
  LogConfiguration previous_;
  std::shared_ptr<TestSink> sink_;
};

}  // namespace tessaran::testing
