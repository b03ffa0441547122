// deadline.h: time limits on asynchronous operations, with the sleeper
// injected so tests can run on a manual clock.
//
// A SleepFunction completes after the given time; it must also complete
// promptly when its coroutine is cancelled, because a race waits for the loser
// to finish. steadySleep() is the real one, on a steady timer.
//
//   auto head = co_await withDeadline(readHead(connection), 10s, sleep);
//   if (!head) throw HostHTTPServerError(HostHTTPServerError::Case::requestTimedOut);
//
// TaskDeadline limits the steps of one task one after another on one timer,
// with no coroutine of its own (see below).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tessaran {

using SleepFunction = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;

namespace detail {

inline asio::awaitable<void> sleepOnSteadyTimer(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(duration));
  // Cancellation ends the sleep quietly: the race that started it has its winner.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace detail

// Sleeps on a steady timer of the calling coroutine's executor.
inline SleepFunction steadySleep() { return detail::sleepOnSteadyTimer; }

// What withDeadline gives back: the operation's result, or nothing when the
// sleeper finished first; for an operation without a result, whether it
// finished in time.
template <class T>
using DeadlineResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// When the sleeper finishes first the operation is cancelled and has ended by
// the time this returns. An exception of the operation is passed on at once.
// (Asio's `||` would wait out the sleeper when the operation fails, since it
// waits for a success.)
template <class T>
asio::awaitable<DeadlineResult<T>> withDeadline(asio::awaitable<T> operation, std::chrono::nanoseconds limit,
                                                SleepFunction sleep) {
  auto executor = co_await asio::this_coro::executor;
  // (order, operation's error[, operation's value], sleeper's error)
  auto results = co_await asio::experimental::make_parallel_group(
                     asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
                     asio::co_spawn(executor, sleep(limit), asio::experimental::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (std::get<0>(results)[0] == 1) co_return DeadlineResult<T>();
  if (std::exception_ptr operationError = std::get<1>(results)) std::rethrow_exception(operationError);
  if constexpr (std::is_void_v<T>) {
    co_return true;
  } else {
    co_return std::move(std::get<2>(results));
  }
}

// Time limits on the steps of one task (a connection's TLS handshake, then
// its request's head, then its body), one after another, on one timer: a
// limit costs a timer wait and no coroutine, where withDeadline races two
// coroutines for each. The task is spawned with slot(); when a limit passes,
// the operation the task awaits is cancelled (terminal) and every later
// co_await in it throws operation_aborted, until the task resets its
// cancellation state (asio::this_coro::reset_cancellation_state). The task and
// every member run on `executor`, one handler at a time. Copies share the
// one deadline; the task's completion handler keeps one, and calls finish(),
// so that nothing reaches the slot once the task is gone.
//
//   TaskDeadline deadline(executor, settings.sleep);   // empty: a steady timer
//   asio::co_spawn(executor, serve(deadline), asio::bind_cancellation_slot(deadline.slot(), [deadline](auto) mutable {
//     deadline.finish();
//   }));
//   // in serve():
//   deadline.start(10s);
//   co_await handshake();   // operation_aborted once the 10 s have passed: deadline.expired()
//   deadline.stop();
class TaskDeadline {
 public:
  TaskDeadline(asio::any_io_executor executor, SleepFunction sleep = {})
      : state_(std::make_shared<State>(std::move(executor), std::move(sleep))) {}

  asio::cancellation_slot slot() { return state_->task.slot(); }

  // From now the task has `limit`, in place of any limit before.
  void start(std::chrono::nanoseconds limit) {
    auto& state = *state_;
    const auto generation = ++state.generation;
    state.expired = false;
    if (!state.sleep) {
      // The timer's wait is left where it is while it ends no later than the
      // new limit: when it ends it waits on to the limit then in force. A
      // connection's steps (handshake, head, body) each start a limit, and
      // each later one ends later: one wait serves them all.
      const auto now = asio::steady_timer::clock_type::now();
      const auto span = std::chrono::duration_cast<asio::steady_timer::duration>(limit);
      // (A limit beyond the clock's range never passes; max means none.)
      state.due = span < asio::steady_timer::time_point::max() - now
                      ? now + span
                      : asio::steady_timer::time_point::max() - asio::steady_timer::duration(1);
      if (!state.waiting || state.timer.expiry() > state.due) state.arm(state_);
      return;
    }
    if (state.sleeping) state.sleeping->emit(asio::cancellation_type::terminal);
    state.sleeping = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(state.timer.get_executor(), state.sleep(limit),
                   asio::bind_cancellation_slot(state.sleeping->slot(),
                                                [state = state_, signal = state.sleeping, generation](std::exception_ptr) {
                                                  state->expire(generation);
                                                }));
  }

  // No limit from now on.
  void stop() {
    auto& state = *state_;
    ++state.generation;
    if (!state.sleep) {
      // A wait in progress finds no limit when it ends (finish() ends it).
      state.due = asio::steady_timer::time_point::max();
    } else if (state.sleeping) {
      std::exchange(state.sleeping, nullptr)->emit(asio::cancellation_type::terminal);
    }
  }

  // The task has ended: no limit, and nothing reaches its slot any more.
  void finish() {
    stop();
    state_->finished = true;
    if (!state_->sleep) state_->timer.cancel();
  }

  // Whether the limit last started has passed.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(asio::any_io_executor executor, SleepFunction sleeper)
        : timer(std::move(executor)), sleep(std::move(sleeper)) {}
    void expire(std::uint64_t limit) {
      if (limit != generation || finished) return;
      expired = true;
      task.emit(asio::cancellation_type::terminal);
    }
    // The timer waits until `due` (a wait in progress, if any, is replaced).
    void arm(const std::shared_ptr<State>& self) {
      timer.expires_at(due);
      waiting = true;
      timer.async_wait([self](std::error_code error) {
        // Replaced by a wait that ends earlier (which now runs), or cancelled.
        if (error) return;
        self->waiting = false;
        if (self->finished || self->due == asio::steady_timer::time_point::max()) return;
        if (asio::steady_timer::clock_type::now() < self->due) {
          self->arm(self);
          return;
        }
        self->due = asio::steady_timer::time_point::max();
        self->expired = true;
        self->task.emit(asio::cancellation_type::terminal);
      });
    }
    asio::cancellation_signal task;
    asio::steady_timer timer;  // without a sleeper; else only its executor is used
    SleepFunction sleep;
    std::shared_ptr<asio::cancellation_signal> sleeping;  // the sleep in progress
    std::uint64_t generation = 0;
    // Without a sleeper: when the limit in force passes (max: none), and
    // whether the timer has a wait in progress.
    asio::steady_timer::time_point due = asio::steady_timer::time_point::max();
    bool waiting = false;
    bool expired = false;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tessaran
