#include "host_services/host_http_routes.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/json/json_reader.h"
#include "host_core/host_control_lock_manager.h"
#include "host_core/host_pairing_store.h"
#include "host_core/host_stream_registry.h"
#include "host_services/host_command_routes.h"
#include "host_services/host_http_json.h"
#include "host_services/host_request_checks.h"
#include "host_services/host_session_routes.h"
#include "models/pairing_input_security.h"
#include "models/pairing_messages.h"

namespace tessaran::HostRoutes {
namespace {

using Status = HTTPResponse::Status;

constexpr std::string_view kThumbnailSuffix = "/thumbnail";

std::string thumbnailPath(const std::string& udid) {
  return std::string(kSimulatorsPrefix) + udid + std::string(kThumbnailSuffix);
}

}  // namespace

std::vector<HostRoute> standardRoutes() {
  // One row per route, in table order (a method's first match wins).
  // A request that matches no row is answered 404 "not_found"; 405 is never used.
  return {
      {HTTPMethod::get, RoutePath::whole("/v1/protocol"), HostAccess::open, handleProtocol},
      {HTTPMethod::get, RoutePath::whole("/v1/host"), HostAccess::paired, handleHostInfo},
      {HTTPMethod::get, RoutePath::whole("/v1/simulators"), HostAccess::paired, handleSimulatorList},
      {HTTPMethod::get, RoutePath::around(std::string(kSimulatorsPrefix), std::string(kThumbnailSuffix)),
       HostAccess::paired, handleThumbnail},
      {HTTPMethod::post, RoutePath::whole("/v1/pair"), HostAccess::open, handlePair},
      {HTTPMethod::post, RoutePath::around(std::string(kSimulatorsPrefix), "/command"), HostAccess::paired,
       handleCommand},
      {HTTPMethod::post, RoutePath::around(std::string(kSimulatorsPrefix), "/lock"), HostAccess::paired, handleLock},
      {HTTPMethod::post, RoutePath::around(std::string(kSimulatorsPrefix), "/unlock"), HostAccess::paired,
       handleUnlock},
      {HTTPMethod::post, RoutePath::around(std::string(kSimulatorsPrefix), "/shutdown"), HostAccess::paired,
       handleShutdown},
      {HTTPMethod::post, RoutePath::around(std::string(kSimulatorsPrefix), "/sessions"), HostAccess::paired,
       handleCreateSession},
      {HTTPMethod::get, RoutePath::around("/v1/sessions/", "/stats"), HostAccess::paired, handleSessionStats},
      {HTTPMethod::post, RoutePath::around("/v1/sessions/", "/config"), HostAccess::paired, handleSessionConfig},
      {HTTPMethod::delete_, RoutePath::around("/v1/sessions/"), HostAccess::paired, handleDeleteSession},
  };
}

std::vector<ChannelRoute> standardChannels() {
  return {
      {RoutePath::around("/v1/sessions/", "/signal"), HostAccess::session, ChannelKind::signaling},
      {RoutePath::around(std::string(kSimulatorsPrefix), "/video"), HostAccess::stream, ChannelKind::video},
      {RoutePath::around(std::string(kSimulatorsPrefix), "/command"), HostAccess::control, ChannelKind::command},
  };
}

asio::awaitable<HTTPResponse> handlePair(const HostRouteContext& context, HTTPRequest request) {
  if (!isJSONContentType(request.header("Content-Type"))) {
    co_return errorResponse(Status::badRequest, "bad_request");
  }
  PairRequest pairRequest;
  try {
    pairRequest = json::decodeText<PairRequest>(
        std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()));
  } catch (const std::exception&) {
    co_return errorResponse(Status::badRequest, "bad_request");
  }
  // A code with no digit is a malformed request, not a wrong guess: it does
  // not reach the store and does not count against the current code.
  if (!PairingInputSecurity::sanitizePairingCode(pairRequest.pairingCode)) {
    co_return errorResponse(Status::badRequest, "bad_request");
  }
  const auto& services = context.services();
  auto fingerprint = certificateFingerprint(services.security);
  try {
    // Unchanged: the store normalises the code itself, and counts a wrong one.
    PairResponse response = co_await services.pairing->pair(std::move(pairRequest), std::move(fingerprint));
    co_return jsonResponse(response);
  } catch (const HostPairingError&) {
    // Off, no code, used up, expired, wrong or paused: the caller learns none of these.
    co_return errorResponse(Status::unauthorized, "unauthorized");
  } catch (const std::exception&) {
    co_return errorResponse(Status::internalServerError, "pairing_unavailable");
  }
}

namespace {

HTTPResponse encodeProtocolInfo(bool tls, bool iceServers) {
  std::vector<std::string> features{"pairing.v1", "sessions.v1", "signaling.websocket", "command.v1"};
  features.emplace_back(tls ? "transport.tls13" : "transport.plaintext");
  if (iceServers) features.emplace_back("webrtc.iceServers");
  std::sort(features.begin(), features.end());
  return jsonResponse(ProtocolCompatibilityResponse{
      .protocolVersion = TessaranProtocol::currentVersion,
      .minimumSupportedVersion = TessaranProtocol::minimumSupportedVersion,
      .features = std::move(features),
  });
}

}  // namespace

HTTPResponse protocolInfo(const HostRouteContext& context) {
  // Every client asks this first, unauthenticated, so it is the cheapest
  // request to send in bulk. The document depends on nothing but the build's
  // versions and two facts a context keeps for its whole life (TLS or not, ICE
  // servers or none): its four forms are encoded once and each answer copies
  // one.
  static const std::array<HTTPResponse, 4> answers{encodeProtocolInfo(false, false), encodeProtocolInfo(false, true),
                                                   encodeProtocolInfo(true, false), encodeProtocolInfo(true, true)};
  const auto& services = context.services();
  return answers[(services.security.isTLS() ? 2 : 0) + (services.iceServers.empty() ? 0 : 1)];
}

asio::awaitable<HTTPResponse> handleProtocol(const HostRouteContext& context, HTTPRequest) { co_return protocolInfo(context); }

asio::awaitable<HTTPResponse> handleHostInfo(const HostRouteContext& context, HTTPRequest) {
  const auto& provider = context.services().hostInfoProvider;
  if (!provider) co_return errorResponse(Status::notFound, "not_found");
  co_return jsonResponse(co_await provider());
}

asio::awaitable<HTTPResponse> handleSimulatorList(const HostRouteContext& context, HTTPRequest) {
  const auto& services = context.services();
  std::vector<SimulatorInfo> simulators;
  try {
    if (!services.inventory) throw std::runtime_error("no simulator inventory");
    simulators = co_await services.inventory->fetchSimulators();
  } catch (const std::exception&) {
    co_return errorResponse(Status::internalServerError, "simulators_unavailable");
  }
  // Lock owners before viewer counts; each is a snapshot of its own moment.
  std::map<std::string, std::string> lockOwners;
  if (services.controlLocks) lockOwners = co_await services.controlLocks->lockOwners();
  std::map<std::string, std::size_t> viewerCounts;
  if (services.streamRegistry) viewerCounts = co_await services.streamRegistry->viewerCounts();
  // Owners are client ids; only a client that is still paired with a valid
  // token has a name to show.
  std::map<std::string, std::string> deviceNames;
  if (!lockOwners.empty()) {
    for (auto& summary : co_await services.pairing->pairedClientSummaries()) {
      deviceNames.emplace(summary.id, summary.deviceName);
    }
  }
  for (auto& simulator : simulators) {
    simulator.thumbnailURL = thumbnailPath(simulator.udid);
    auto owner = lockOwners.find(simulator.udid);
    simulator.isLocked = owner != lockOwners.end();
    auto viewers = viewerCounts.find(simulator.udid);
    const std::size_t count = viewers == viewerCounts.end() ? 0 : viewers->second;
    simulator.isStreaming = count > 0;
    simulator.viewerCount = count > 0 ? std::optional<std::int64_t>(static_cast<std::int64_t>(count)) : std::nullopt;
    simulator.lockOwner.reset();
    if (owner != lockOwners.end()) {
      if (auto name = deviceNames.find(owner->second); name != deviceNames.end()) simulator.lockOwner = name->second;
    }
  }
  co_return jsonResponse(SimulatorListResponse{std::move(simulators)});
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> currentThumbnail(const HostRouteContext& context, std::string udid) {
  const auto& thumbnails = context.services().thumbnails;
  if (!thumbnails) co_return std::nullopt;
  std::optional<CachedThumbnail> cached = co_await thumbnails->cachedThumbnail(udid);
  if (!cached) {
    // One capture of this simulator now; it does nothing while refreshing is
    // suspended (a session being created) or declined.
    std::set<std::string> only;
    only.insert(udid);
    co_await thumbnails->refreshThumbnails(std::move(only), 0, true);
    cached = co_await thumbnails->cachedThumbnail(udid);
  }
  if (!cached) co_return std::nullopt;
  co_return std::optional<std::vector<std::uint8_t>>(std::move(cached->data));
}

asio::awaitable<HTTPResponse> handleThumbnail(const HostRouteContext& context, HTTPRequest request) {
  auto udid = pathParameter(request.path, kSimulatorsPrefix, kThumbnailSuffix);
  if (!udid) co_return errorResponse(Status::badRequest, "bad_request");
  // A thumbnail is a picture of the simulator's screen: a client barred from
  // streaming this simulator may not see it this way either.
  auto token = bearerToken(request.header("Authorization"));
  if (!co_await context.authorizeStream(std::move(token), *udid)) {
    co_return errorResponse(Status::forbidden, "forbidden");
  }
  auto bytes = co_await currentThumbnail(context, *udid);
  if (!bytes) co_return errorResponse(Status::notFound, "not_found");
  co_return HTTPResponse{.status = Status::ok, .headers = {{"Content-Type", "image/jpeg"}}, .body = std::move(*bytes)};
}

}  // namespace tessaran::HostRoutes
