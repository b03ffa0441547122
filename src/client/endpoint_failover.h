// endpoint_failover.h: the one loop by which the client works through a
// host's endpoint candidates: the operation runs against one candidate at a
// time, in the order given, until one succeeds, a failure that forbids
// moving on (shouldFailover false) ends the run, or the list is used up.
//
// Around each attempt the loop measures the latency on the continuous clock
// (a wall clock stepping back must not make an endpoint look fast) and
// records the outcome through the hooks: one quality record and one request
// record per attempt that did not end by cancellation, a failover and an
// endpoint-switch record (reason "candidate_timeout" or "candidate_failed")
// before each later candidate. When every candidate failed, it throws
// HostEndpointAttemptError with one redacted failure record per attempt.
// A cancellation, at the checks between the steps or as the operation's
// error, is thrown at once and records nothing further.
//
// Runs in the calling coroutine; hooks and the operation are awaited in turn.
//
//   auto body = co_await runWithEndpointFailover<std::vector<std::uint8_t>>(
//       host, selection.hostID, selection.pathClass, selection.candidates, "http", shouldFailover, {}, hooks, send);
#pragma once

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock/clock.h"
#include "client/domain_error.h"
#include "client/endpoint_path_class.h"
#include "client/host_endpoint_attempt_error.h"
#include "client/host_endpoint_selector.h"
#include "models/stored_host_endpoint.h"

namespace tessaran {

struct ClientConnectionServices;

struct EndpointFailoverHooks {
  ContinuousNow now;
  std::function<bool(const std::exception&)> isTimeout;
  std::function<bool(const std::exception&)> isCancellation;
  std::function<asio::awaitable<void>(std::string hostID, std::string previousKey, std::string nextKey,
                                      std::string phase)>
      recordFailover;
  std::function<asio::awaitable<void>(std::string hostID, std::string phase, std::string previousKey,
                                      std::string nextKey, std::string reason)>
      recordEndpointSwitch;
  std::function<asio::awaitable<void>(std::string hostID, EndpointPathClass pathClass,
                                      HostEndpointCandidate candidate, double latencyMs)>
      recordSuccess;
  std::function<asio::awaitable<void>(std::string hostID, EndpointPathClass pathClass,
                                      HostEndpointCandidate candidate, bool timedOut, double latencyMs)>
      recordFailure;
  std::function<asio::awaitable<void>(std::string hostID, std::string key, std::string phase, bool succeeded,
                                      double latencyMs)>
      recordRequest;

  // The continuous clock, isTimeoutError and isCancellationError, and the
  // shared quality store and connection telemetry (EndpointOutcomeReporting).
  static EndpointFailoverHooks live(const ClientConnectionServices& services);
};

inline constexpr std::string_view kCandidateTimeoutReason = "candidate_timeout";
inline constexpr std::string_view kCandidateFailedReason = "candidate_failed";

namespace detail {
asio::awaitable<void> throwIfCancelled();
HostEndpointAttemptFailure attemptFailure(const HostEndpointCandidate& candidate, std::string_view phase,
                                          const std::exception& error, bool timedOut, double latencyMs);
double latencyMs(ContinuousClock::time_point start, ContinuousClock::time_point end);
}  // namespace detail

template <class Result>
asio::awaitable<Result> runWithEndpointFailover(
    HostRef host, std::string hostID, EndpointPathClass pathClass, std::vector<HostEndpointCandidate> candidates,
    std::string phase, std::function<bool(const std::exception&)> shouldFailover,
    std::function<void(const HostEndpointCandidate&, const std::exception&)> onFailure, EndpointFailoverHooks hooks,
    std::function<asio::awaitable<Result>(HostEndpointCandidate)> operation) {
  if (candidates.empty()) {
    co_await detail::throwIfCancelled();
    throw urlError(URLErrorCode::cannotConnectToHost);
  }
  std::vector<HostEndpointAttemptFailure> failures;
  std::optional<HostEndpointCandidate> previous;
  std::string lastReason(kCandidateFailedReason);
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const HostEndpointCandidate candidate = candidates[index];
    co_await detail::throwIfCancelled();
    if (previous) {
      {
        // GCC12-COAWAIT: the argument copies must not be temporaries of the co_await
        auto recording = hooks.recordFailover(host.id, previous->key, candidate.key, phase);
        co_await std::move(recording);
      }
      co_await detail::throwIfCancelled();
      {
        // GCC12-COAWAIT: the argument copies must not be temporaries of the co_await
        auto recording = hooks.recordEndpointSwitch(host.id, phase, previous->key, candidate.key, lastReason);
        co_await std::move(recording);
      }
      co_await detail::throwIfCancelled();
    }
    const auto start = hooks.now();
    std::exception_ptr failure;
    std::optional<Result> result;
    try {
      auto attempt = operation(candidate);
      result.emplace(co_await std::move(attempt));
      co_await detail::throwIfCancelled();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      const double latency = detail::latencyMs(start, hooks.now());
      {
        // GCC12-COAWAIT: the argument copies must not be temporaries of the co_await
        auto recording = hooks.recordSuccess(hostID, pathClass, candidate, latency);
        co_await std::move(recording);
      }
      co_await detail::throwIfCancelled();
      {
        // GCC12-COAWAIT: the argument copies must not be temporaries of the co_await
        auto recording = hooks.recordRequest(host.id, candidate.key, phase, true, latency);
        co_await std::move(recording);
      }
      co_await detail::throwIfCancelled();
      co_return std::move(*result);
    }
    if (matchesStoredError(failure, hooks.isCancellation)) std::rethrow_exception(failure);
    co_await detail::throwIfCancelled();
    const double latency = detail::latencyMs(start, hooks.now());
    const bool timedOut = matchesStoredError(failure, hooks.isTimeout);
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      failures.push_back(detail::attemptFailure(candidate, phase, error, timedOut, latency));
    } catch (...) {
      failures.push_back(detail::attemptFailure(candidate, phase, DomainError::from(failure), timedOut, latency));
    }
    {
      // GCC12-COAWAIT: the argument copies must not be temporaries of the co_await
      auto recording = hooks.recordFailure(hostID, pathClass, candidate, timedOut, latency);
      co_await std::move(recording);
    }
    co_await detail::throwIfCancelled();
    {
      // GCC12-COAWAIT: the argument copies must not be temporaries of the co_await
      auto recording = hooks.recordRequest(host.id, candidate.key, phase, false, latency);
      co_await std::move(recording);
    }
    co_await detail::throwIfCancelled();
    if (onFailure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        onFailure(candidate, error);
      } catch (...) {
      }
    }
    co_await detail::throwIfCancelled();
    const bool moveOn = matchesStoredError(failure, shouldFailover);
    co_await detail::throwIfCancelled();
    if (!moveOn) std::rethrow_exception(failure);
    previous = candidate;
    lastReason = std::string(timedOut ? kCandidateTimeoutReason : kCandidateFailedReason);
  }
  throw HostEndpointAttemptError(host.id, phase, std::move(failures));
}

}  // namespace tessaran
