// log_subscription_reader.h: reads one simulator log subscription on a
// test's I/O context and keeps every line that arrives, so that a test thread
// can wait for lines or the end without racing the reader.
//
//   LogSubscriptionReader reader(subscription.lines);
//   reader.start(context);
//   ASSERT_TRUE(reader.waitForLine(expected));
#pragma once

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_core/simulator_log_streamer.h"

namespace tessaran::testing {

// Reads one subscription on the test's I/O thread and keeps what arrives.
class LogSubscriptionReader {
 public:
  explicit LogSubscriptionReader(std::shared_ptr<SimulatorLogStreamer::Lines> lines) : lines_(std::move(lines)), state_(std::make_shared<State>()) {}

  // On an execution context or an executor.
  template <class Where>
  void start(Where&& where) {
    asio::co_spawn(where, read(lines_, state_), [](std::exception_ptr) {});
  }

  // Waits until `ready(lines, ended)` holds; false when it never does.
  template <class Ready>
  bool waitUntil(Ready ready, std::chrono::milliseconds patience = std::chrono::seconds(60)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, patience, [&] { return ready(state_->lines, state_->ended); });
  }
  bool waitForLine(const std::string& wanted) const {
    return waitUntil([&](const auto& lines, bool) { return std::find(lines.begin(), lines.end(), wanted) != lines.end(); });
  }
  bool waitForEnd() const {
    return waitUntil([](const auto&, bool ended) { return ended; });
  }
  // The test's own lines (logLine) after the first that contains `marker`,
  // without those containing it; the device writes lines of its own (heartbeats).
  std::vector<std::string> linesAfter(const std::string& marker) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> after;
    bool seen = false;
    for (const auto& line : state_->lines) {
      if (line.find(marker) != std::string::npos) {
        seen = true;
      } else if (seen && line.find("[12:34]") != std::string::npos) {
        after.push_back(line);
      }
    }
    return after;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  const std::shared_ptr<SimulatorLogStreamer::Lines>& lines() const { return lines_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool ended = false;
  };

  static asio::awaitable<void> read(std::shared_ptr<SimulatorLogStreamer::Lines> lines, std::shared_ptr<State> state) {
    for (;;) {
      auto line = co_await lines->next();
      std::lock_guard lock(state->mutex);
      if (line) {
        state->lines.push_back(std::move(*line));
      } else {
        state->ended = true;
      }
      state->changed.notify_all();
      if (!line) co_return;
    }
  }

  std::shared_ptr<SimulatorLogStreamer::Lines> lines_;
  std::shared_ptr<State> state_;
};

}  // namespace tessaran::testing
