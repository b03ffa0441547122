// keep_alive_loop.h: the periodic proof that an open socket is alive: wait
// `interval`, ping, and run `onFailure` after a failed ping, until the task
// running the loop is cancelled. The first ping comes one interval after the
// start; pings never overlap (the next pause starts after the ping and any
// recovery). Cancellation during the pause, or a ping that fails because its
// task was cancelled, ends the loop without `onFailure`.
//
//   keepAlive_.spawn(runKeepAliveLoop(15s, ping, reconnect, sleep_));   // a TaskScope
//   keepAlive_.cancel();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "base/async/deadline.h"

namespace tessaran {

asio::awaitable<void> runKeepAliveLoop(std::chrono::nanoseconds interval, std::function<asio::awaitable<void>()> ping,
                                       std::function<asio::awaitable<void>()> onFailure, SleepFunction sleep);

}  // namespace tessaran
