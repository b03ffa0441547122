// host_api_client.h: the client's handle on a host's HTTP API: a record of
// twelve asynchronous operations, one per API call.
//
// The live value pairs with one endpoint (pair), and runs every other
// operation through one pipeline: the host's stored credentials (nothing is
// sent without them), the body encoded once, the path checked (an id is
// percent-encoded as one path segment, and a path the request-path check
// refuses fails with URL error badURL before any traffic), the host's
// candidates in the order connection management gives, a warm-up of the
// first candidate, then the endpoint failover loop with one request per
// candidate (reads and session creation retry plain network failures on the
// same candidate first). A write that had already been sent when its
// connection failed or timed out is not sent to the next candidate: the host
// may have carried it out. Answers outside 2xx are HostHTTPStatusError.
//
// The preview value (also the test value) answers every operation at once
// from PreviewFixtures, without traffic. Copies share their operations; any
// field may be replaced. Operations may run concurrently from any executor.
// Nothing here writes to a log.
//
//   auto api = HostAPIClient::live(10s, false, HostCredentialsStore::keychain(store), HostAPIEnvironment::live(executor));
//   HostInfoV1 info = co_await api.fetchHostInfo(hostRef);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/endpoint_failover.h"
#include "client/endpoint_preconnect_warmer.h"
#include "client/endpoint_selection.h"
#include "client/host_credentials_store.h"
#include "client/http_service_client.h"
#include "models/command_envelope.h"
#include "models/host_descriptors.h"
#include "models/pairing_messages.h"
#include "models/session_messages.h"
#include "models/session_stats.h"
#include "models/simulator_info.h"
#include "models/stored_host_endpoint.h"

namespace tessaran {

// What the live operations reach beyond the credentials store.
struct HostAPIEnvironment {
  // The host's candidates in the order to try (attemptCandidates).
  std::function<asio::awaitable<EndpointSelection>(HostRef host, HostEndpointSelector selector)> candidates;
  std::shared_ptr<EndpointPreconnectWarmer> warmer;
  EndpointFailoverHooks hooks;
  HTTPTransport transport;

  // The shared connection services, warmer and session pool, built on
  // `executor`, whose io_context must run for the rest of the process.
  static HostAPIEnvironment live(asio::any_io_executor executor);

  // The host's candidates, the first of them warmed (when there is a warmer
  // and a candidate) within `warmUpTimeout`.
  asio::awaitable<EndpointSelection> warmedCandidates(HostRef host, HostCredentials credentials, bool allowInsecureTLS,
                                                      std::chrono::nanoseconds warmUpTimeout) const;
};

struct HostAPIClient {
  template <class T>
  using Async = asio::awaitable<T>;

  std::function<Async<PairResponse>(HostEndpoint endpoint, PairRequest request, std::optional<std::string> fingerprint)>
      pair;
  std::function<Async<HostInfoV1>(HostRef host)> fetchHostInfo;
  std::function<Async<std::vector<SimulatorInfo>>(HostRef host)> fetchSimulators;
  std::function<Async<std::vector<std::uint8_t>>(HostRef host, std::string path)> fetchThumbnail;
  std::function<Async<SessionCreateResponse>(HostRef host, std::string simulatorID, SessionCreateRequest request)>
      createSession;
  std::function<Async<SessionUpdateResponse>(HostRef host, std::string sessionID, SessionUpdateRequest request)>
      updateSession;
  std::function<Async<SessionStatsResponse>(HostRef host, std::string sessionID)> fetchSessionStats;
  std::function<Async<ControlLockResponse>(HostRef host, std::string simulatorID)> lockSimulator;
  std::function<Async<void>(HostRef host, std::string simulatorID)> unlockSimulator;
  std::function<Async<CommandAck>(HostRef host, std::string simulatorID, CommandEnvelope envelope)> sendCommand;
  std::function<Async<void>(HostRef host, std::string sessionID)> deleteSession;
  std::function<Async<void>(HostRef host, std::string simulatorID)> shutdownSimulator;

  static constexpr std::chrono::seconds kDefaultTimeout{10};

  static HostAPIClient live(std::chrono::nanoseconds timeout, bool allowInsecureTLS,
                            HostCredentialsStore credentialsStore, HostAPIEnvironment environment);
  static HostAPIClient preview();
};

}  // namespace tessaran
