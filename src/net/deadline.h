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
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>

namespace tessaran {

using SleepFunction = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;

// Sleeps on a steady timer of the calling coroutine's executor.
SleepFunction steadySleep();

// The operation's result, or nothing when the sleeper finished first; the
// operation is then cancelled and has ended by the time this returns.
// An exception of the operation is passed on at once. (Asio's `||` would wait
// out the sleeper when the operation fails, since it waits for a success.)
template <class T>
asio::awaitable<std::optional<T>> withDeadline(asio::awaitable<T> operation, std::chrono::nanoseconds limit,
                                               SleepFunction sleep) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, operationError, result, sleepError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
          asio::co_spawn(executor, sleep(limit), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return std::nullopt;
  if (operationError) std::rethrow_exception(operationError);
  co_return std::move(result);
}

// For an operation without a result: true when it finished in time.
asio::awaitable<bool> withDeadline(asio::awaitable<void> operation, std::chrono::nanoseconds limit,
                                   SleepFunction sleep);

}  // namespace tessaran
