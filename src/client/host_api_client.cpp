/*
 * Builds the host API as a set of closures. Each closure but `pair` describes its request as a
 * Profile and hands it to runEndpointOperation(), which prepares the request, has the endpoints
 * ordered and the first one warmed, and sends with failover from one endpoint to the next. Small
 * adapter coroutines then decode or drop the returned bytes. Pairing takes its own way: one
 * exchange with the endpoint the caller names. The closures share one immutable configuration, and
 * the preview client answers from fixtures without it.
 */
#include "client/host_api_client.h"

#include "base/async/ready.h"
#include "client/client_connection_services.h"
#include "client/domain_error.h"
#include "client/http_json_coders.h"
#include "client/http_transport_error.h"
#include "client/preview_fixtures.h"
#include "client/request_url_checks.h"
#include "client/url.h"

namespace tessaran {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shared as const between the closures and the coroutines they start, so a running call keeps it
// alive even after the client is gone. live() fills it by position, so the member order matters.
struct Configuration {
  std::chrono::nanoseconds timeout;
  bool allowInsecureTLS;
  HostCredentialsStore credentials;
  HostAPIEnvironment environment;
};
using SharedConfiguration = std::shared_ptr<const Configuration>;

// Decides both how the request description is set up and which errors may move on to the next
// endpoint. `single` is for requests that must not be repeated once they have been sent.
enum class Policy { retrying, single };

// The closures below fill this by position. A null `encodeBody` means a request without a body.
struct Profile {
  std::string method;
  std::string path;
  // Runs after the credentials are loaded, once, before any traffic.
  std::function<Bytes()> encodeBody;
  Policy policy;
};

// One path segment from a caller's id: "X/shutdown?" must stay inside its
// segment rather than become another route.
std::string segment(const std::string& id) { return percentEncodedSegment(id); }

// The request-path check, before any traffic (the candidate race included).
void checkPath(const std::string& path) {
  // Only the verdict is used: the path is sent as it was given, not in its sanitized form. This
  // matters most for thumbnails, whose whole path comes from the caller.
  if (!sanitizedRequestPath(path)) throw urlError(URLErrorCode::badURL);
}

asio::awaitable<EndpointSelection> selectAndWarm(
    std::function<asio::awaitable<EndpointSelection>(HostRef, HostEndpointSelector)> candidates,
    std::shared_ptr<EndpointPreconnectWarmer> warmer, HostRef host, HostCredentials credentials, bool allowInsecureTLS,
    std::chrono::nanoseconds warmUpTimeout) {
  HostEndpointSelector selector{.host = host, .credentials = credentials};
  // The awaitable is made in one statement and awaited in the next, here and further down, so that
  // the co_await expression holds no argument temporaries.
  auto selecting = candidates(host, selector);
  EndpointSelection selection = co_await std::move(selecting);
  // Only the endpoint that will be tried first is warmed, and an environment without a warmer
  // skips the step. The warm-up is awaited, so the selection is handed on only after it has ended.
  if (!selection.candidates.empty() && warmer) {
    // Refers into `selection`, which must therefore stay unmoved until the warm-up is over.
    const auto& first = selection.candidates.front();
    auto warming = warmer->warmIfNeeded(first.endpoint, selection.hostID + "|" + first.key, first.fingerprint,
                                        credentials.deviceToken, allowInsecureTLS, warmUpTimeout);
    co_await std::move(warming);
  }
  co_return selection;
}

// Another endpoint leads to the same host. A write that was sent may have been carried out there
// although its answer was lost, so trying it again elsewhere could carry it out twice. An error
// from before the sending has no such risk.
bool writeMayFailOver(const std::exception& error) { return shouldFailover(error) && !requestWasSent(error); }

asio::awaitable<Bytes> runEndpointOperation(SharedConfiguration configuration, HostRef host, Profile profile) {
  // Credentials, body and path come first, in this order: an exception from one of them ends the
  // call before candidates are raced or a connection is warmed.
  const HostCredentials credentials = configuration->credentials.requireCredentials(host);
  std::optional<Bytes> body;
  // Encoded once, so every endpoint that is tried gets the same bytes.
  if (profile.encodeBody) body = profile.encodeBody();
  checkPath(profile.path);
  // A reference into the configuration, valid across the suspensions below because this coroutine
  // holds a share of it.
  const auto& environment = configuration->environment;

  auto selecting = environment.warmedCandidates(host, credentials, configuration->allowInsecureTLS,
                                                preconnectTimeout(configuration->timeout));
  const EndpointSelection selection = co_await std::move(selecting);

  HTTPRequestDescription description{.method = profile.method,
                                     .path = profile.path,
                                     .body = std::move(body),
                                     .credentials = credentials,
                                     .timeout = configuration->timeout,
                                     .allowInsecureTLS = configuration->allowInsecureTLS};
  // The failover test must match the policy set on the description. Changing only one of them
  // would let a write be repeated on one of the two levels.
  std::function<bool(const std::exception&)> failoverTest = shouldFailover;
  if (profile.policy == Policy::retrying) {
    description.retrying();
  } else {
    description.single();
    failoverTest = writeMayFailOver;
  }
  const HTTPTransport transport = environment.transport;
  // Called once for each candidate tried. It keeps its own copy of the description, so every
  // attempt starts from the same request, and it lives in this frame until the attempts are over.
  std::function<asio::awaitable<Bytes>(HostEndpointCandidate)> operation =
      [description, transport](HostEndpointCandidate candidate) {
        return HTTPServiceClient::send(std::move(candidate), description, transport);
      };
  // The host id and path class are those of the selection, so that outcomes are filed under the
  // values the ranking was asked with.
  auto attempts = runWithEndpointFailover<Bytes>(host, selection.hostID, selection.pathClass, selection.candidates,
                                                 "http", failoverTest, {}, environment.hooks, operation);
  co_return co_await std::move(attempts);
}

// Uses neither stored credentials nor candidate selection nor failover: the request goes to the
// given endpoint only.
asio::awaitable<PairResponse> pairWith(SharedConfiguration configuration, HostEndpoint endpoint, PairRequest request,
                                       std::optional<std::string> fingerprint) {
  const Bytes body = encodeJSONBody(request);
  const bool useTLS = endpoint.scheme == HostEndpoint::Scheme::https;
  const URL url = HTTPServiceClient::makeURL(endpoint.host, endpoint.port, useTLS, "/v1/pair");
  auto exchanging = HTTPServiceClient::exchange(endpoint, fingerprint, configuration->allowInsecureTLS, url, "POST",
                                                std::nullopt, body, configuration->timeout,
                                                configuration->environment.transport);
  HTTPSessionResult result = co_await std::move(exchanging);
  // Copied now because the result is moved away in the next statement.
  const std::optional<std::string> presented = result.peerFingerprint;
  auto response = decodeJSONBody<PairResponse>(HTTPServiceClient::judged(std::move(result), url));
  // The token is only worth having from the host whose certificate the
  // answer names; a server in between would otherwise hand out its own.
  if (useTLS && !isTailnetHTTPS(endpoint.host, endpoint.port)) {
    const auto expected = normalizedFingerprint(response.serverCertificateFingerprint);
    // If the answer names a fingerprint but the exchange reported none, the two differ as well and
    // the pairing fails.
    if (expected && expected != presented) throw urlError(URLErrorCode::serverCertificateUntrusted);
  }
  co_return response;
}

template <class T>
asio::awaitable<T> decoded(asio::awaitable<Bytes> body) {
  // Decoding starts after the failover has finished. A body that does not decode therefore fails
  // the call and is not asked for again from another endpoint.
  const Bytes bytes = co_await std::move(body);
  co_return decodeJSONBody<T>(bytes);
}

// Drops only the bytes; an error of the request still reaches the caller.
asio::awaitable<void> ignored(asio::awaitable<Bytes> body) { co_await std::move(body); }

asio::awaitable<std::vector<SimulatorInfo>> simulatorsOf(asio::awaitable<SimulatorListResponse> listing) {
  auto list = co_await std::move(listing);
  co_return std::move(list.simulators);
}

template <class T>
std::function<Bytes()> encoderOf(T value) {
  // The value is kept in the closure and encoded when the operation runs, so an encoding error
  // surfaces from the awaited call, not from the closure that started it. std::function needs a
  // copyable target, so T must be copyable.
  return [value = std::move(value)] { return encodeJSONBody(value); };
}

}  // namespace

asio::awaitable<EndpointSelection> HostAPIEnvironment::warmedCandidates(HostRef host, HostCredentials credentials,
                                                                        bool allowInsecureTLS,
                                                                        std::chrono::nanoseconds warmUpTimeout) const {
  // The coroutine holds copies: the environment may be gone before it runs.
  return selectAndWarm(candidates, warmer, std::move(host), std::move(credentials), allowInsecureTLS, warmUpTimeout);
}

HostAPIEnvironment HostAPIEnvironment::live(asio::any_io_executor executor) {
  const auto& services = ClientConnectionServices::shared(executor);
  auto selectionHooks = EndpointSelectionHooks::live(services);
  return HostAPIEnvironment{
      .candidates = [selectionHooks](HostRef host, HostEndpointSelector selector) {
        // Each selection gets its own copy of the hooks, so one that is running does not depend on
        // the environment that started it.
        return attemptCandidates(std::move(host), std::move(selector), selectionHooks);
      },
      .warmer = EndpointPreconnectWarmer::shared(executor),
      .hooks = EndpointFailoverHooks::live(services),
      .transport = HTTPTransport::live(executor),
  };
}

HostAPIClient HostAPIClient::live(std::chrono::nanoseconds timeout, bool allowInsecureTLS,
                                  HostCredentialsStore credentialsStore, HostAPIEnvironment environment) {
  auto configuration = std::make_shared<const Configuration>(
      Configuration{timeout, allowInsecureTLS, std::move(credentialsStore), std::move(environment)});
  // Every call but `pair` goes through here. An Asio awaitable does not start by itself, so
  // calling a closure sends nothing until its result is awaited.
  auto run = [configuration](HostRef host, Profile profile) {
    return runEndpointOperation(configuration, std::move(host), std::move(profile));
  };
  HostAPIClient client;
  client.pair = [configuration](HostEndpoint endpoint, PairRequest request, std::optional<std::string> fingerprint) {
    return pairWith(configuration, std::move(endpoint), std::move(request), std::move(fingerprint));
  };
  client.fetchHostInfo = [run](HostRef host) {
    return decoded<HostInfoV1>(run(std::move(host), {"GET", "/v1/host", nullptr, Policy::retrying}));
  };
  client.fetchSimulators = [run](HostRef host) {
    return simulatorsOf(decoded<SimulatorListResponse>(run(std::move(host), {"GET", "/v1/simulators", nullptr, Policy::retrying})));
  };
  client.fetchThumbnail = [run](HostRef host, std::string path) {
    return run(std::move(host), {"GET", std::move(path), nullptr, Policy::retrying});
  };
  // The one POST with the retrying policy: unlike the writes below, it may move on to another
  // endpoint even after the request was sent.
  client.createSession = [run](HostRef host, std::string simulatorID, SessionCreateRequest request) {
    return decoded<SessionCreateResponse>(run(std::move(host), {"POST", "/v1/simulators/" + segment(simulatorID) + "/sessions",
                                                                encoderOf(std::move(request)), Policy::retrying}));
  };
  client.updateSession = [run](HostRef host, std::string sessionID, SessionUpdateRequest request) {
    return decoded<SessionUpdateResponse>(run(std::move(host), {"POST", "/v1/sessions/" + segment(sessionID) + "/config",
                                                                encoderOf(std::move(request)), Policy::single}));
  };
  client.fetchSessionStats = [run](HostRef host, std::string sessionID) {
    return decoded<SessionStatsResponse>(
        run(std::move(host), {"GET", "/v1/sessions/" + segment(sessionID) + "/stats", nullptr, Policy::retrying}));
  };
  // No body is encoded although this is a POST; the simulator's id in the path says it all.
  client.lockSimulator = [run](HostRef host, std::string simulatorID) {
    return decoded<ControlLockResponse>(
        run(std::move(host), {"POST", "/v1/simulators/" + segment(simulatorID) + "/lock", nullptr, Policy::single}));
  };
  client.unlockSimulator = [run](HostRef host, std::string simulatorID) {
    return ignored(
        run(std::move(host), {"POST", "/v1/simulators/" + segment(simulatorID) + "/unlock", nullptr, Policy::single}));
  };
  // Uses `single` because a command delivered twice could act twice on the simulator.
  client.sendCommand = [run](HostRef host, std::string simulatorID, CommandEnvelope envelope) {
    return decoded<CommandAck>(run(std::move(host), {"POST", "/v1/simulators/" + segment(simulatorID) + "/command",
                                                     encoderOf(std::move(envelope)), Policy::single}));
  };
  client.deleteSession = [run](HostRef host, std::string sessionID) {
    return ignored(run(std::move(host), {"DELETE", "/v1/sessions/" + segment(sessionID), nullptr, Policy::single}));
  };
  client.shutdownSimulator = [run](HostRef host, std::string simulatorID) {
    return ignored(
        run(std::move(host), {"POST", "/v1/simulators/" + segment(simulatorID) + "/shutdown", nullptr, Policy::single}));
  };
  return client;
}

// Needs no executor, credentials or network: the arguments are ignored. A call added to live()
// needs an answer here too, or it stays unset in preview clients.
HostAPIClient HostAPIClient::preview() {
  HostAPIClient client;
  client.pair = [](HostEndpoint, PairRequest, std::optional<std::string>) { return ready(PreviewFixtures::pairResponse()); };
  client.fetchHostInfo = [](HostRef) { return ready(PreviewFixtures::hostInfo()); };
  client.fetchSimulators = [](HostRef) { return ready(PreviewFixtures::simulators()); };
  client.fetchThumbnail = [](HostRef, std::string) { return ready(PreviewFixtures::thumbnailData()); };
  client.createSession = [](HostRef, std::string, SessionCreateRequest) {
    return ready(PreviewFixtures::sessionCreateResponse());
  };
  client.updateSession = [](HostRef, std::string, SessionUpdateRequest) {
    return ready(PreviewFixtures::sessionUpdateResponse());
  };
  client.fetchSessionStats = [](HostRef, std::string) { return ready(PreviewFixtures::sessionStats()); };
  client.lockSimulator = [](HostRef, std::string) { return ready(PreviewFixtures::lockResponse()); };
  client.unlockSimulator = [](HostRef, std::string) { return done(); };
  client.sendCommand = [](HostRef, std::string, CommandEnvelope) { return ready(PreviewFixtures::commandAck()); };
  client.deleteSession = [](HostRef, std::string) { return done(); };
  client.shutdownSimulator = [](HostRef, std::string) { return done(); };
  return client;
}

}  // namespace tessaran
