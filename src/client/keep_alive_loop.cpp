#include "client/keep_alive_loop.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

namespace tessaran {

asio::awaitable<bool> currentTaskCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> runKeepAliveLoop(std::chrono::nanoseconds interval, std::function<asio::awaitable<void>()> ping,
                                       std::function<asio::awaitable<void>()> onFailure, SleepFunction sleep) {
  // The loop checks cancellation itself; awaiting on after it must not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (co_await currentTaskCancelled()) co_return;
    bool failed = false;
    try {
      co_await sleep(interval);
    } catch (...) {
      failed = true;
    }
    if (co_await currentTaskCancelled()) co_return;
    if (!failed) {
      try {
        co_await ping();
      } catch (...) {
        failed = true;
      }
      if (!failed) continue;
      if (co_await currentTaskCancelled()) co_return;
    }
    co_await onFailure();
  }
}

std::shared_ptr<SocketTask> SocketTask::spawn(asio::any_io_executor executor, asio::awaitable<void> body) {
  auto task = std::make_shared<SocketTask>();
  auto slot = task->signal_.slot();
    // The handler keeps the signal alive while the coroutine holds its slot;
  // a cancelled task ends with operation_aborted, which nothing waits for.
  asio::co_spawn(executor, std::move(body), asio::bind_cancellation_slot(slot, [task](std::exception_ptr) {}));
  return task;
}

void SocketTask::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

}  // namespace tessaran
