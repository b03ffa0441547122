// log_test_support.h: a sink that keeps what it receives, for the logging tests.
//
// Thread-safe: the runtime's consumer writes while the test thread reads and
// waits. `hold()` stalls every write until `release()`, to fill the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/log_sink.h"

namespace tessaran::testing {

class CollectingSink final : public LogSink {
 public:
  explicit CollectingSink(std::optional<LogFilter> filter = std::nullopt,
                          std::optional<LogStringSet> redactionKeys = std::nullopt)
      : filter_(std::move(filter)), redactionKeys_(std::move(redactionKeys)) {}

  void write(const LogEvent& event) override {
    std::unique_lock lock(mutex_);
    ++writesStarted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    events_.push_back(event);
    changed_.notify_all();
  }

  void flush() override {
    std::lock_guard lock(mutex_);
    ++flushes_;
    changed_.notify_all();
  }

  std::optional<LogFilter> filter() const override { return filter_; }
  std::optional<LogStringSet> redactionKeys() const override { return redactionKeys_; }

  std::vector<LogEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& event : events_) texts.push_back(event.message);
    return texts;
  }
  int flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

  // True once `count` events have been stored (false after the time-out).
  bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }
  // True once a write has started (and, while held, is stalled).
  bool waitForWriteStarted(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return writesStarted_ > 0; });
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::optional<LogFilter> filter_;
  std::optional<LogStringSet> redactionKeys_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogEvent> events_;
  int flushes_ = 0;
  int writesStarted_ = 0;
  bool held_ = false;
};

}  // namespace tessaran::testing
