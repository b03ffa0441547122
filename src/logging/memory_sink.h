// memory_sink.h: sinks that keep events in memory instead of writing them.
//
// InMemorySink keeps the newest `capacity` events (at least one) for the
// program to inspect. TestSink keeps every event and lets a test wait, with a
// time-out, for the next one or for a number of them; each wait removes what
// it returns, so two waits on one sink share the events between them. A wait
// for an event that matches keeps every event.
//
// Both receive events from the runtime's consumer thread while other threads
// read them, so every operation takes the sink's own lock. Like every sink
// they store what the runtime hands them: already filtered and redacted.
//
//   auto sink = std::make_shared<TestSink>();
//   LogSystem::bootstrap(configuration, {sink});
//   log.info("paired");
//   auto event = sink->waitForEvent(1.0);   // nullopt after one second without an event
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "logging/log_sink.h"

namespace tessaran {

class InMemorySink final : public LogSink {
 public:
  explicit InMemorySink(std::int64_t capacity = 1000, std::optional<LogFilter> filter = std::nullopt,
                        std::optional<LogStringSet> redactionKeys = std::nullopt);

  // Appends, then drops the oldest events beyond the capacity.
  void write(const LogEvent& event) override;
  void flush() override {}
  std::optional<LogFilter> filter() const override { return filter_; }
  std::optional<LogStringSet> redactionKeys() const override { return redactionKeys_; }

  std::int64_t capacity() const noexcept { return capacity_; }
  // The kept events, oldest first; the sink keeps them.
  std::vector<LogEvent> events() const;
  void clear();

 private:
  const std::int64_t capacity_;
  const std::optional<LogFilter> filter_;
  const std::optional<LogStringSet> redactionKeys_;
  mutable std::mutex mutex_;
  std::deque<LogEvent> buffer_;  // mutex_ only
};

class TestSink final : public LogSink {
 public:
  explicit TestSink(std::optional<LogFilter> filter = std::nullopt,
                    std::optional<LogStringSet> redactionKeys = std::nullopt);

  void write(const LogEvent& event) override;
  void flush() override {}
  std::optional<LogFilter> filter() const override { return filter_; }
  std::optional<LogStringSet> redactionKeys() const override { return redactionKeys_; }

  // Removes and returns the oldest event; waits up to `timeoutSeconds` for
  // one to arrive. An event present at the deadline is returned, not lost.
  std::optional<LogEvent> waitForEvent(double timeoutSeconds);
  // Removes and returns up to `count` of the oldest events, waiting up to
  // `timeoutSeconds` for `count` to be reached (a negative count counts as 0);
  // after the time-out, whatever is there.
  std::vector<LogEvent> waitForEvents(std::int64_t count, double timeoutSeconds);
  // Waits up to `timeoutSeconds` for a buffered event that `matches` (the
  // sink keeps it); whether one came.
  bool waitForMatch(const std::function<bool(const LogEvent&)>& matches, double timeoutSeconds) const;
  // The buffered events, oldest first; the sink keeps them.
  std::vector<LogEvent> events() const;
  void clear();

 private:
  const std::optional<LogFilter> filter_;
  const std::optional<LogStringSet> redactionKeys_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<LogEvent> buffer_;  // mutex_ only
};

}  // namespace tessaran
