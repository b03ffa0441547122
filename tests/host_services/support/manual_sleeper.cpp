/*
 * Implements sleeps as coroutines that wait on timers which do not expire by themselves and
 * compare a manual clock with their end time. Each sleep registers its timer in a shared state;
 * advancing moves the clock and then cancels the registered timers, so that each sleeper checks
 * the time again.
 */
#include "host_services/support/manual_sleeper.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <mutex>

namespace tessaran::testing {

struct ManualSleeper::State {
  explicit State(ManualClock clock) : clock(std::move(clock)) {}
  ManualClock clock;
  std::mutex mutex;
  std::list<std::shared_ptr<asio::steady_timer>> timers;
  std::size_t started = 0;
};

ManualSleeper::ManualSleeper(ManualClock clock) : state_(std::make_shared<State>(std::move(clock))) {}

namespace {

// A template so that this free function can take the private State type without naming it.
template <class State>
asio::awaitable<void> sleepUntil(std::shared_ptr<State> state, ContinuousClock::time_point end) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  std::list<std::shared_ptr<asio::steady_timer>>::iterator entry;
  {
    std::lock_guard lock(state->mutex);
    // List iterators stay valid while other sleeps come and go, so each sleep can erase its own
    // entry at the end.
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

}  // namespace

SleepFunction ManualSleeper::function() const {
  return [state = state_](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
    // The end is fixed when the function is called, not when the awaitable first runs.
    return sleepUntil(state, state->clock.now() + duration);
  };
}

std::size_t ManualSleeper::sleepsStarted() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

std::size_t ManualSleeper::sleeping() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

void ManualSleeper::advance(std::chrono::nanoseconds by) {
  // The clock moves first, so woken sleeps see the new time. After advance(11s), a 5s sleep ends
  // and a 15s one waits again.
  state_->clock.advance(by);
  std::lock_guard lock(state_->mutex);
  for (const auto& timer : state_->timers) {
    // Posted because a timer must not be touched from two threads at once.
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

}  // namespace tessaran::testing
