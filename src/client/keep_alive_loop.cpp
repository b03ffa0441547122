#include "client/keep_alive_loop.h"

#include <asio/this_coro.hpp>

#include "base/async/task_scope.h"

namespace tessaran {

asio::awaitable<void> runKeepAliveLoop(std::chrono::nanoseconds interval, std::function<asio::awaitable<void>()> ping,
                                       std::function<asio::awaitable<void>()> onFailure, SleepFunction sleep) {
  // The loop checks cancellation itself; awaiting on after it must not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // GCC12-COAWAIT: each look at the cancellation is a statement of its own.
    bool cancelled = co_await taskCancelled();
    if (cancelled) co_return;
    bool failed = false;
    try {
      co_await sleep(interval);
    } catch (...) {
      failed = true;
    }
    cancelled = co_await taskCancelled();
    if (cancelled) co_return;
    if (!failed) {
      try {
        co_await ping();
      } catch (...) {
        failed = true;
      }
      if (!failed) continue;
      cancelled = co_await taskCancelled();
      if (cancelled) co_return;
    }
    co_await onFailure();
  }
}

}  // namespace tessaran
