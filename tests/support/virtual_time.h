// virtual_time.h: the shared manual time of the tests: a SleepFunction on a
// ManualClock that a test moves by hand, safe to use from strands while the
// test thread moves the clock. A sleep ends when the clock has been advanced
// past its end (through this sleeper) or when it is cancelled (its race is
// decided otherwise); real time never ends one, so nothing a test checks can
// depend on how fast the machine is.
//
//   ManualSleeper sleeper{clock};
//   settings.requestRead.sleep = sleeper.function();
//   sleeper.advance(11s);   // the head deadline passes
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/async/deadline.h"
#include "platform/clock/clock.h"

namespace tessaran::testing {

class ManualSleeper {
 public:
  explicit ManualSleeper(ManualClock clock = ManualClock()) : state_(std::make_shared<State>(std::move(clock))) {}

  SleepFunction function() const {
    return [state = state_](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
      {
        std::lock_guard lock(state->mutex);
        state->requested.push_back(duration);
      }
      return sleepUntil(state, state->clock.now() + duration);
    };
  }

  // Moves the clock and wakes every sleep that is due.
  void advance(std::chrono::nanoseconds by) {
    state_->clock.advance(by);
    std::lock_guard lock(state_->mutex);
    for (const auto& timer : state_->timers) {
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }

  // How many sleeps have begun so far.
  std::size_t sleepsStarted() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
  }

  // Sleeps in progress.
  std::size_t sleeping() const {
    std::lock_guard lock(state_->mutex);
    return state_->timers.size();
  }

  // The durations every sleep asked for, in order.
  std::vector<std::chrono::nanoseconds> requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->requested;
  }

  const ManualClock& clock() const { return state_->clock; }

 private:
  struct State {
    explicit State(ManualClock clock) : clock(std::move(clock)) {}
    ManualClock clock;
    mutable std::mutex mutex;
    std::list<std::shared_ptr<asio::steady_timer>> timers;
    std::size_t started = 0;
    std::vector<std::chrono::nanoseconds> requested;
  };

  static asio::awaitable<void> sleepUntil(std::shared_ptr<State> state, ContinuousClock::time_point end) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    std::list<std::shared_ptr<asio::steady_timer>>::iterator entry;
    {
      std::lock_guard lock(state->mutex);
      entry = state->timers.insert(state->timers.end(), timer);
      ++state->started;
    }
    // A wake-up is posted to this (strand) executor, so it cannot fall between
    // the check and the wait.
    while (state->clock.now() < end) {
      co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) break;
      timer->expires_at(asio::steady_timer::time_point::max());
    }
    std::lock_guard lock(state->mutex);
    state->timers.erase(entry);
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessaran::testing
