// client_test_support.h: a wall clock moved by hand and a log capture for
// the client's store tests.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/json/json_fwd.h"
#include "logging/log_configuration.h"
#include "logging/log_system.h"
#include "logging/memory_sink.h"
#include "platform/files/private_files.h"
#include "support/log_capture.h"

namespace tessaran::testing {

// A wall clock that moves only when told to; safe to read from any thread.
class FakeWallClock {
 public:
  explicit FakeWallClock(Date start = Date(std::chrono::seconds(1'800'000'000)))
      : now_(std::make_shared<std::atomic<std::int64_t>>(start.time_since_epoch().count())) {}

  Date now() const { return Date(Date::duration(now_->load())); }
  void advance(std::chrono::nanoseconds by) { now_->fetch_add(std::chrono::duration_cast<Date::duration>(by).count()); }
  void set(Date date) { now_->store(date.time_since_epoch().count()); }
  WallNow source() const {
    return [state = now_] { return Date(Date::duration(state->load())); };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

// The warnings and errors of the category "connection" so far, in order.
inline std::vector<std::string> connectionWarnings(const LogCapture& capture) {
  return capture.messages("connection", LogLevel::warning);
}

inline std::string readText(const std::filesystem::path& file) {
  auto bytes = files::readFile(file);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

inline void writeText(const std::filesystem::path& file, std::string_view text) {
  files::writeFileAtomically(file, text);
}

}  // namespace tessaran::testing
