#include "host_services/detail/listener_resolution.h"

#include <asio/use_awaitable.hpp>

#include "net/host_http_server_error.h"

namespace tessaran::detail {

bool ListenerResolution::settle(std::optional<std::uint16_t> port) {
  {
    std::lock_guard guard(lock_);
    if (resolved_) return false;
    resolved_ = true;
  }
  outcome_.try_send(asio::error_code{}, port.value_or(0));
  return true;
}

asio::awaitable<std::uint16_t> ListenerResolution::wait(std::chrono::nanoseconds limit, SleepFunction sleep) {
  // GCC12-COAWAIT: chosen by a ?: inside the co_await below, the sleeper would be
  // lost and start() would wait for readiness without a limit.
  if (!sleep) sleep = steadySleep();
  auto port = co_await withDeadline(outcome_.async_receive(asio::use_awaitable), limit, std::move(sleep));
  if (!port) {
    bool lateReportWon = false;
    {
      std::lock_guard guard(lock_);
      lateReportWon = resolved_;
      resolved_ = true;
    }
    // A report that settled just as the time ran out is in the channel.
    if (!lateReportWon) throw HostHTTPServerError(HostHTTPServerError::Case::listenerUnavailable);
    port = co_await outcome_.async_receive(asio::use_awaitable);
  }
  if (*port == 0) throw HostHTTPServerError(HostHTTPServerError::Case::listenerUnavailable);
  co_return *port;
}

}  // namespace tessaran::detail
