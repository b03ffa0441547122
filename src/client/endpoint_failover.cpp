/*
 * Provides the stateless helpers of the failover loop and the hooks that tie it to the live
 * services. A caught error, its phase and its latency become one redacted record here, which the
 * loop collects for its final exception. The live hooks pass outcomes on to one reporting object
 * that they share through copies.
 */
#include "client/endpoint_failover.h"

#include "client/client_connection_services.h"
#include "client/diagnostics_redaction.h"
#include "client/redacted_preview.h"

namespace tessaran {
namespace detail {

asio::awaitable<void> throwIfCancelled() {
  // In asio the cancellation state belongs to the whole chain of awaited coroutines, so this
  // helper sees a request aimed at the loop that awaits it.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

double latencyMs(ContinuousClock::time_point start, ContinuousClock::time_point end) {
  const double milliseconds = std::chrono::duration<double, std::milli>(end - start).count();
  // An end 3 ms before the start gives 0, not -3.
  return milliseconds < 0 ? 0 : milliseconds;
}

HostEndpointAttemptFailure attemptFailure(const HostEndpointCandidate& candidate, std::string_view phase,
                                          const std::exception& error, bool timedOut, double latencyMs) {
  const DomainError bridged = DomainError::from(error);
  HostEndpointAttemptFailure failure{
      .endpoint = candidate.endpoint,
      .key = redactedPreview(candidate.key, 200, "unknown"),
      .phase = redactedPreview(phase, 80, "unknown"),
      .errorDomain = redactedPreview(bridged.domain(), 120, "unknown"),
      .errorCode = bridged.code(),
      // A description may quote what the host or a proxy said, secrets included.
      .errorDescription = redactedPreview(redactedFreeText(bridged.description()), 240, "Unknown error"),
      .timedOut = timedOut,
      .latencyMs = latencyMs,
  };
  // Without an underlying error, both underlying fields keep their defaults.
  if (auto underlying = HostEndpointAttemptFailure::underlyingError(bridged)) {
    failure.underlyingDomain = redactedPreview(underlying->domain(), 120, "unknown");
    failure.underlyingCode = underlying->code();
  }
  return failure;
}

}  // namespace detail

EndpointFailoverHooks EndpointFailoverHooks::live(const ClientConnectionServices& services) {
  auto report = EndpointOutcomeReporting::live(services);
  // The lambdas drop what the reporting calls do not take: a failed request of 120 ms arrives as
  // request(false, 120), without host, key or phase. Their captured copies of the reporting object
  // let the hooks outlive this call.
  return EndpointFailoverHooks{
      .now = ContinuousClock::now,
      .isTimeout = [](const std::exception& error) { return isTimeoutError(error); },
      .isCancellation = [](const std::exception& error) { return isCancellationError(error); },
      .recordFailover = [report](std::string, std::string, std::string, std::string) { return report.failover(); },
      .recordEndpointSwitch = report.endpointSwitch,
      .recordSuccess = report.attemptSuccess,
      .recordFailure =
          [report](std::string hostID, EndpointPathClass pathClass, HostEndpointCandidate candidate, bool timedOut,
                   double latencyMs) {
            return report.attemptFailure(std::move(hostID), pathClass, std::move(candidate), timedOut, latencyMs);
          },
      .recordRequest = [report](std::string, std::string, std::string, bool succeeded,
                                double latencyMs) { return report.request(succeeded, latencyMs); },
  };
}

}  // namespace tessaran
