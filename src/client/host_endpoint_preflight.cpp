#include "client/host_endpoint_preflight.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "models/url_host_security.h"

namespace tessaran {
namespace {

using asio::ip::tcp;

struct Target {
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 0;
};

std::optional<Target> validated(const HostEndpoint& endpoint) {
  if (endpoint.port < 1 || endpoint.port > 65535) return std::nullopt;
  auto host = URLHostSecurity::normalizedHost(endpoint.host);
  if (!host) return std::nullopt;
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return Target{std::move(*host), static_cast<std::uint16_t>(endpoint.port)};
}

EndpointProbeResult connectionFailure(const std::error_code& error) {
  // Only our own closing after the outcome aborts the connection; should it
  // ever come first, it reads as a cancelled check.
  if (error == asio::error::operation_aborted) return EndpointProbeResult::failure(urlError(URLErrorCode::cancelled));
  return EndpointProbeResult::failure(DomainError::from(std::system_error(error)));
}

// One check in flight. The connection's handlers and the time-out both run
// on `strand_`; the first to call finish() passes the gate and hands the
// result to the waiting check through `outcome_`, and everything else is
// stopped. Handlers keep the attempt alive until they have run, even after
// the check returned (a name lookup cannot be interrupted).
class PreflightAttempt : public std::enable_shared_from_this<PreflightAttempt> {
 public:
  using Outcome = asio::experimental::concurrent_channel<void(std::error_code, EndpointProbeResult)>;

  explicit PreflightAttempt(const asio::any_io_executor& executor)
      : strand_(asio::make_strand(executor)), resolver_(strand_), socket_(strand_), outcome_(executor, 1) {}

  void start(Target target, std::chrono::nanoseconds timeout, SleepFunction sleep) {
    asio::dispatch(strand_, [self = shared_from_this(), target = std::move(target), timeout, sleep = std::move(sleep)] {
      self->startTimeout(timeout, sleep);
      self->startConnection(target);
    });
  }

  // Waits for the outcome without the caller's cancellation: a check always
  // ends by its own outcome, within its time-out.
  asio::awaitable<EndpointProbeResult> result() {
    auto [error, result] = co_await outcome_.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable)));
    if (error) co_return EndpointProbeResult::failure(urlError(URLErrorCode::cancelled));
    co_return result;
  }

 private:
  // strand_ only.
  void startTimeout(std::chrono::nanoseconds timeout, const SleepFunction& sleep) {
    // The sleeper ends quietly when cancelled; by then the gate is closed,
    // so its finish() below does nothing.
    asio::co_spawn(strand_, sleep(timeout),
                   asio::bind_cancellation_slot(timeoutSignal_.slot(), [self = shared_from_this()](std::exception_ptr) {
                     self->finish(EndpointProbeResult::failure(urlError(URLErrorCode::timedOut)));
                   }));
  }

  // strand_ only.
  void startConnection(const Target& target) {
    std::error_code notAnAddress;
    const auto address = asio::ip::make_address(target.host, notAnAddress);
    if (!notAnAddress) {
      connect({tcp::endpoint(address, target.port)});
      return;
    }
    resolver_.async_resolve(target.host, std::to_string(target.port),
                            [self = shared_from_this()](std::error_code error, tcp::resolver::results_type results) {
                              if (error) return self->finish(connectionFailure(error));
                              self->connect(std::vector<tcp::endpoint>(results.begin(), results.end()));
                            });
  }

  // strand_ only. Tries the addresses in order; the last error counts.
  void connect(std::vector<tcp::endpoint> addresses) {
    asio::async_connect(socket_, addresses, [self = shared_from_this()](std::error_code error, const tcp::endpoint&) {
      self->finish(error ? connectionFailure(error) : EndpointProbeResult::success());
    });
  }

  // strand_ only. The once-only gate: the first outcome is the result.
  void finish(EndpointProbeResult result) {
    {
      std::lock_guard lock(gateLock_);
      if (didFinish_) return;
      didFinish_ = true;
    }
    timeoutSignal_.emit(asio::cancellation_type::terminal);
    std::error_code ignored;
    resolver_.cancel();
    socket_.close(ignored);
    outcome_.try_send(std::error_code(), std::move(result));
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::resolver resolver_;              // strand_ only
  tcp::socket socket_;                  // strand_ only
  asio::cancellation_signal timeoutSignal_;  // strand_ only
  Outcome outcome_;
  std::mutex gateLock_;
  bool didFinish_ = false;  // gateLock_
};

}  // namespace

asio::awaitable<EndpointProbeResult> HostEndpointPreflight::check(HostEndpoint endpoint, std::chrono::nanoseconds timeout,
                                                                  SleepFunction sleep) {
  auto target = validated(endpoint);
  if (!target) co_return EndpointProbeResult::failure(urlError(URLErrorCode::badURL));

  auto attempt = std::make_shared<PreflightAttempt>(co_await asio::this_coro::executor);
  attempt->start(std::move(*target), timeout, std::move(sleep));
  co_return co_await attempt->result();
}

EndpointProbe HostEndpointPreflight::defaultProbe() {
  return [](HostEndpointCandidate candidate, std::chrono::milliseconds timeout) {
    return check(std::move(candidate.endpoint), timeout);
  };
}

}  // namespace tessaran
