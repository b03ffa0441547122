// websocket_endpoint_selection.h: the endpoint a socket client opens its
// socket on: the host's candidates in connection management's order, a
// warm-up of the first one (0.7 s), then an authenticated GET "/v1/host" on
// each in turn through the failover loop (phase "ws_probe") until one
// answers 2xx. A non-2xx answer (HostHTTPStatusError) or a URL that cannot
// be built ends the search at once; failures that shouldFailover lets
// through move on, and when every candidate failed the loop's
// HostEndpointAttemptError is thrown. Writes nothing to any log.
//
//   HostEndpointCandidate candidate = co_await selectWebSocketEndpoint(host, credentials, 8s, false, environment);
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>

#include "client/host_api_client.h"
#include "client/host_endpoint_selector.h"

namespace tessaran {

inline constexpr std::string_view kWebSocketProbePhase = "ws_probe";
inline constexpr std::chrono::milliseconds kWebSocketWarmUpTimeout{700};

asio::awaitable<HostEndpointCandidate> selectWebSocketEndpoint(HostRef host, HostCredentials credentials,
                                                               std::chrono::nanoseconds timeout, bool allowInsecureTLS,
                                                               HostAPIEnvironment environment);

// The probe of one candidate: the candidate itself when the host answers 2xx.
asio::awaitable<HostEndpointCandidate> probeHostEndpoint(HostEndpointCandidate candidate, HostCredentials credentials,
                                                         std::chrono::nanoseconds timeout, bool allowInsecureTLS,
                                                         HTTPTransport transport);

}  // namespace tessaran
