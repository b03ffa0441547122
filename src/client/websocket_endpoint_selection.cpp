/*
 * Chooses a host endpoint by sending authenticated requests to its candidates. The environment
 * first supplies warmed candidates, then the failover loop receives them together with a probe to
 * run on a candidate. A probe hands back its own candidate on success and reports failure by
 * exception, which is what the loop judges.
 */
#include "client/websocket_endpoint_selection.h"

#include "client/endpoint_failover.h"
#include "client/http_service_client.h"

namespace tessaran {

asio::awaitable<HostEndpointCandidate> probeHostEndpoint(HostEndpointCandidate candidate, HostCredentials credentials,
                                                         std::chrono::nanoseconds timeout, bool allowInsecureTLS,
                                                         HTTPTransport transport) {
  HTTPRequestDescription description{.method = "GET",
                                     .path = "/v1/host",
                                     .credentials = std::move(credentials),
                                     .timeout = timeout,
                                     .allowInsecureTLS = allowInsecureTLS};
  description.single();
  // The candidate is not moved here, unlike the other arguments, because it is returned below.
  auto sending = HTTPServiceClient::send(candidate, std::move(description), std::move(transport));
  co_await std::move(sending);  // 2xx; the body is not examined
  co_return candidate;
}

asio::awaitable<HostEndpointCandidate> selectWebSocketEndpoint(HostRef host, HostCredentials credentials,
                                                               std::chrono::nanoseconds timeout, bool allowInsecureTLS,
                                                               HostAPIEnvironment environment) {
  auto selecting = environment.warmedCandidates(host, credentials, allowInsecureTLS, kWebSocketWarmUpTimeout);
  const EndpointSelection selection = co_await std::move(selecting);
  const HTTPTransport transport = environment.transport;
  std::function<asio::awaitable<HostEndpointCandidate>(HostEndpointCandidate)> probe =
      [credentials, timeout, allowInsecureTLS, transport](HostEndpointCandidate candidate) {
        return probeHostEndpoint(std::move(candidate), credentials, timeout, allowInsecureTLS, transport);
      };
  auto attempts = runWithEndpointFailover<HostEndpointCandidate>(
      host, selection.hostID, selection.pathClass, selection.candidates, std::string(kWebSocketProbePhase),
      shouldFailover, {}, environment.hooks, probe);
  co_return co_await std::move(attempts);
}

}  // namespace tessaran
