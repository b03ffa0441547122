// listener_resolution.h: the one-shot outcome of a listener's start, ready
// with its port or failed, and a bounded wait for it.
//
// The listener's task reports whichever comes first; later reports are
// ignored (they return false, so the reporter knows nobody will take its
// port and can close the listener). The waiter gives up after a time limit
// and claims the outcome for itself, so a report that comes later is refused
// too. Reports may come from any thread.
//
//   ListenerResolution resolution(executor);
//   resolution.resolveReady(4280);                                  // in the listener's task
//   auto port = co_await resolution.wait(10s, steadySleep());       // throws listenerUnavailable
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/async/deadline.h"

namespace tessaran::detail {

class ListenerResolution {
 public:
  explicit ListenerResolution(const asio::any_io_executor& executor) : outcome_(executor, 1) {}

  // True when this report settled the outcome.
  bool resolveReady(std::uint16_t port) { return settle(port); }
  bool resolveFailed() { return settle(std::nullopt); }

  // The port, once ready. Throws HostHTTPServerError listenerUnavailable
  // when the listener failed or nothing was reported within `limit`.
  asio::awaitable<std::uint16_t> wait(std::chrono::nanoseconds limit, SleepFunction sleep);

 private:
  bool settle(std::optional<std::uint16_t> port);

  std::mutex lock_;
  bool resolved_ = false;  // lock_
  // Carries the first outcome; port 0 means failed.
  asio::experimental::concurrent_channel<void(asio::error_code, std::uint16_t)> outcome_;
};

}  // namespace tessaran::detail
