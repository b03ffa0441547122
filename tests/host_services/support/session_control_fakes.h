// session_control_fakes.h: what the control and log tests (of the session
// manager and of one viewer) drive a session with: a scripted command queue, a log streamer whose lines
// the test writes, and a viewer's data channels on a session's fake peer.
#pragma once

#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "host_core/simulator_log_streamer.h"
#include "host_services/host_server_collaborators.h"
#include "host_services/support/fake_captures.h"

namespace tessaran::testing::streaming {

// A command backend answering from a script: each call takes the next result
// (the default once the script is empty); a gate holds the next call.
class ScriptedQueue final : public HostCommandQueue {
 public:
  struct Result {
    bool accepted = true;
    std::optional<std::string> failure;  // thrown as std::runtime_error
  };

  asio::awaitable<bool> perform(CommandEnvelope envelope, std::optional<WindowBounds> bounds) override {
    Result result = defaultResult;
    std::shared_ptr<StartGate> held;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({envelope, bounds});
      if (!script_.empty()) {
        result = script_.front();
        script_.pop_front();
      }
      held = std::exchange(gateNext, nullptr);
    }
    if (held) co_await held->wait();
    if (result.failure) throw std::runtime_error(*result.failure);
    co_return result.accepted;
  }

  void script(std::vector<Result> results) {
    std::lock_guard lock(mutex_);
    script_.assign(results.begin(), results.end());
  }
  struct Call {
    CommandEnvelope envelope;
    std::optional<WindowBounds> bounds;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::int64_t> timestamps() const {
    std::vector<std::int64_t> ts;
    for (const auto& call : calls()) ts.push_back(call.envelope.ts);
    return ts;
  }

  Result defaultResult;
  std::shared_ptr<StartGate> gateNext;  // set before the call it holds

 private:
  mutable std::mutex mutex_;
  std::deque<Result> script_;
  std::vector<Call> calls_;
};

// Hands out subscriptions whose lines the test pushes; records both calls.
class FakeLogStreamer final : public SimulatorLogStreamer {
 public:
  explicit FakeLogStreamer(asio::any_io_executor executor)
      : SimulatorLogStreamer(executor, Settings{}), executor_(std::move(executor)) {}

  struct Subscribed {
    std::string udid;
    std::optional<std::string> predicate;
    Subscription subscription;
  };

  asio::awaitable<Subscription> subscribe(std::string udid, std::optional<std::string> predicate) override {
    std::lock_guard lock(mutex_);
    Subscription subscription{"SUB-" + std::to_string(subscribed_.size() + 1),
                              std::make_shared<Lines>(executor_, 1 << 20)};
    subscribed_.push_back({std::move(udid), std::move(predicate), subscription});
    co_return subscription;
  }
  asio::awaitable<void> unsubscribe(std::string udid, std::string id) override {
    std::lock_guard lock(mutex_);
    unsubscribed_.push_back(udid + " " + id);
    for (auto& entry : subscribed_) {
      if (entry.subscription.id == id) entry.subscription.lines->finish(End::finished());
    }
    co_return;
  }

  std::vector<Subscribed> subscribed() const {
    std::lock_guard lock(mutex_);
    return subscribed_;
  }
  std::vector<std::string> unsubscribed() const {
    std::lock_guard lock(mutex_);
    return unsubscribed_;
  }
  // Writes lines into the n-th subscription, as the simulator's log would.
  void write(std::size_t index, std::vector<std::string> lines) { subscribed().at(index).subscription.lines->push(std::move(lines)); }

 private:
  asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<Subscribed> subscribed_;
  std::vector<std::string> unsubscribed_;
};

template <class T>
std::vector<std::uint8_t> jsonBytes(const T& value) {
  const auto text = json::encodeText(value);
  return {text.begin(), text.end()};
}

inline std::string textOf(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace tessaran::testing::streaming
