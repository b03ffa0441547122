// host_endpoint_preflight.h: a cheap check that something answers at an
// endpoint before the client spends a full request on it.
//
// check() opens a plain TCP connection to the endpoint's host and port (the
// scheme plays no part: no TLS, no bytes sent) and reports whether it became
// ready within the time-out. It never throws: the answer is an
// EndpointProbeResult, success or a failure carrying a DomainError:
//   - a port outside 1...65535 or a host that does not normalise: URL error
//     badURL at once, no connection;
//   - the connection failed: the network error (POSIX domain, e.g. ECONNREFUSED);
//   - nothing within the time-out (also while a name is still resolving):
//     URL error timedOut.
// Exactly one outcome wins, whichever comes first; the loser is dropped. The
// caller's cancellation does not shorten a check: it always ends by one of
// these outcomes, within its time-out.
//
// The check runs on the caller's executor (its socket on a private strand)
// and may run many times at once. The sleeper is injected so tests can end a
// check by time-out without waiting.
//
//   auto result = co_await HostEndpointPreflight::check(candidate.endpoint, 700ms);
//   if (!result.succeeded()) log(result.error->description());
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "base/async/deadline.h"
#include "client/domain_error.h"
#include "client/host_endpoint_selector.h"

namespace tessaran {

struct EndpointProbeResult {
  // Absent on success.
  std::shared_ptr<const DomainError> error;

  bool succeeded() const noexcept { return error == nullptr; }
  static EndpointProbeResult success() { return {}; }
  static EndpointProbeResult failure(DomainError error) {
    return EndpointProbeResult{std::make_shared<const DomainError>(std::move(error))};
  }
};

// A probe of one candidate with a time-out; it never throws and must be safe
// to run several times at once.
using EndpointProbe =
    std::function<asio::awaitable<EndpointProbeResult>(HostEndpointCandidate candidate, std::chrono::milliseconds timeout)>;

struct HostEndpointPreflight {
  static asio::awaitable<EndpointProbeResult> check(HostEndpoint endpoint, std::chrono::nanoseconds timeout,
                                                    SleepFunction sleep = steadySleep());

  // The endpoint race's default probe: check() of the candidate's endpoint.
  static EndpointProbe defaultProbe();
};

}  // namespace tessaran
