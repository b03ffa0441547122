// deadline.h: time limits on asynchronous operations, with the sleeper
// injected so tests can run on a manual clock.
//
// A SleepFunction completes after the given time; it must also complete
// promptly when its coroutine is cancelled, because a race waits for the loser
// to finish. steadySleep() is the real one, on a steady timer.
//
//   auto head = co_await withDeadline(readHead(connection), 10s, sleep);
//   if (!head) throw HostHTTPServerError(HostHTTPServerError::Case::requestTimedOut);
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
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

}  // namespace tessaran
