// virtual_time.h: the shared manual time of the tests: a SleepFunction on a
// ManualClock that a test moves by hand, safe to use from strands while the
// test thread moves the clock. A sleep ends when the clock has been advanced
// past its end (through this sleeper) or when it is cancelled (its race is
// decided otherwise); real time never ends one, so nothing a test checks can
// depend on how fast the machine is.
//
//   ManualSleeper sleeper{clock};
//   settings.sleep = sleeper.function();
//   sleeper.advance(11s);   // the head deadline passes
//
// VirtualTime is the same sleeper moved by itself, for coroutine tests on
// one io_context: run() drives the context until the awaitable is done and,
// whenever nothing is ready to run, jumps to the next sleep's end. It also
// reads as a wall clock that moves with it.
//
//   VirtualTime time{context};
//   auto result = time.run(race(candidates, time.clock(), time.sleeper()));
//   EXPECT_EQ(time.elapsed(), 50ms);
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/async/deadline.h"
#include "base/clock/clock.h"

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
    for (const auto& sleep : state_->timers) {
      asio::post(sleep.timer->get_executor(), [timer = sleep.timer] { timer->cancel(); });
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

  // Sleeps whose end the clock has not reached yet. A sleep an advance woke
  // stays in sleeping() until its task runs; a test that moves the clock on
  // before that task sleeps again would carry its next wake-up past the move.
  std::size_t sleepingAhead() const {
    std::lock_guard lock(state_->mutex);
    const auto now = state_->clock.now();
    return static_cast<std::size_t>(
        std::count_if(state_->timers.begin(), state_->timers.end(), [&](const Sleep& sleep) { return sleep.end > now; }));
  }

  // The earliest end of the sleeps in progress.
  std::optional<ContinuousClock::time_point> nextWakeUp() const {
    std::lock_guard lock(state_->mutex);
    std::optional<ContinuousClock::time_point> earliest;
    for (const auto& sleep : state_->timers) {
      if (!earliest || sleep.end < *earliest) earliest = sleep.end;
    }
    return earliest;
  }

  // The durations every sleep asked for, in order.
  std::vector<std::chrono::nanoseconds> requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->requested;
  }

  const ManualClock& clock() const { return state_->clock; }

 private:
  struct Sleep {
    std::shared_ptr<asio::steady_timer> timer;
    ContinuousClock::time_point end;
  };
  struct State {
    explicit State(ManualClock clock) : clock(std::move(clock)) {}
    ManualClock clock;
    mutable std::mutex mutex;
    std::list<Sleep> timers;
    std::size_t started = 0;
    std::vector<std::chrono::nanoseconds> requested;
  };

  static asio::awaitable<void> sleepUntil(std::shared_ptr<State> state, ContinuousClock::time_point end) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    std::list<Sleep>::iterator entry;
    {
      std::lock_guard lock(state->mutex);
      entry = state->timers.insert(state->timers.end(), Sleep{timer, end});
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

class VirtualTime {
 public:
  using Date = std::chrono::system_clock::time_point;

  explicit VirtualTime(asio::io_context& context, Date start = Date(std::chrono::seconds(1'800'000'000)))
      : context_(context), start_(start), origin_(sleeper_.clock().now()) {}

  Date now() const { return start_ + std::chrono::duration_cast<Date::duration>(sleeper_.clock().now() - origin_); }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(sleeper_.clock().now() - origin_);
  }
  WallNow clock() const {
    return [this] { return now(); };
  }
  SleepFunction sleeper() const { return sleeper_.function(); }

  template <class T>
  T run(asio::awaitable<T> awaitable) {
    auto future = asio::co_spawn(context_, std::move(awaitable), asio::use_future);
    for (;;) {
      context_.restart();
      context_.poll();
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
      const auto next = sleeper_.nextWakeUp();
      if (!next) throw std::logic_error("nothing left to wake: the awaitable never finishes");
      sleeper_.advance(std::max(*next - sleeper_.clock().now(), ContinuousClock::duration::zero()));
    }
  }

 private:
  asio::io_context& context_;
  ManualSleeper sleeper_;
  Date start_;
  ContinuousClock::time_point origin_;
};

}  // namespace tessaran::testing
