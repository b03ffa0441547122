// keep_alive_loop.h: the periodic proof that an open socket is alive: wait
// `interval`, ping, and run `onFailure` after a failed ping, until the task
// running the loop is cancelled. The first ping comes one interval after the
// start; pings never overlap (the next pause starts after the ping and any
// recovery). Cancellation during the pause, or a ping that fails because its
// task was cancelled, ends the loop without `onFailure`.
//
// Also SocketTask: a coroutine spawned with its own cancellation signal, the
// handle by which the socket receivers keep and stop their receive and
// keep-alive tasks. Create, cancel and destroy it on the strand it runs on.
//
//   pingTask_ = SocketTask::spawn(strand_, runKeepAliveLoop(15s, ping, reconnect, sleep_));
//   pingTask_->cancel();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "base/async/deadline.h"

namespace tessaran {

asio::awaitable<void> runKeepAliveLoop(std::chrono::nanoseconds interval, std::function<asio::awaitable<void>()> ping,
                                       std::function<asio::awaitable<void>()> onFailure, SleepFunction sleep);

// Whether the calling coroutine has been cancelled.
asio::awaitable<bool> currentTaskCancelled();

class SocketTask {
 public:
  static std::shared_ptr<SocketTask> spawn(asio::any_io_executor executor, asio::awaitable<void> body);
  void cancel();
  bool cancelled() const noexcept { return cancelled_; }

 private:
  asio::cancellation_signal signal_;
  bool cancelled_ = false;
};

}  // namespace tessaran
