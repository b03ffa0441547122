/*
 * Races an operation against a sleep of the given length and reports whether the operation ended
 * first. The sleep is passed in as a function, with steadySleep as the real-clock one.
 */
#include "net/deadline.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tessaran {

namespace {

asio::awaitable<void> sleepOnSteadyTimer(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(duration));
  // Cancellation ends the sleep quietly: the race that started it has its winner.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

SleepFunction steadySleep() { return sleepOnSteadyTimer; }

asio::awaitable<bool> withDeadline(asio::awaitable<void> operation, std::chrono::nanoseconds limit,
                                   SleepFunction sleep) {
  auto executor = co_await asio::this_coro::executor;
  // The first to finish cancels the other, but the group completes only when both have ended, so
  // an operation slow to react to cancellation delays the result past the limit.
  auto [order, operationError, sleepError] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
          asio::co_spawn(executor, sleep(limit), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the index of the first to finish: 0 the operation, 1 the sleep.
  if (order[0] == 1) co_return false;
  if (operationError) std::rethrow_exception(operationError);
  co_return true;
}

}  // namespace tessaran
