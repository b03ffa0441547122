/*
 * Creates, inspects, reconfigures and deletes streaming sessions over HTTP. Each handler takes its
 * parameter from the path and a token from the header, and answers malformed input itself. Stats,
 * config and delete then pass authorizeSession before they touch the session; creation checks the
 * right to stream the simulator instead. A session lives in two places, a record in the stream
 * registry and a live session in the session manager, joined by the id the registry gives out.
 * Creation and replacement have to keep the two in step, also when creations overlap.
 */
#include "host_services/host_session_routes.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/json/json_reader.h"
#include "base/unicode/unicode.h"
#include "host_core/host_control_lock_manager.h"
#include "host_core/host_stream_registry.h"
#include "host_core/pairing_records.h"
#include "host_services/host_command_routes.h"
#include "host_services/host_http_json.h"
#include "host_services/host_request_checks.h"
#include "host_services/host_webrtc_session_manager.h"
#include "models/bearer_token.h"

namespace tessaran::HostRoutes {
namespace {

using Status = HTTPResponse::Status;

constexpr std::string_view kSessionsPrefix = "/v1/sessions/";

// Turns every decoding failure into nothing, which the handlers answer with 400. Left to escape,
// an exception other than a DecodingError could end as a 500 in dispatchRoute, though the body was
// at fault.
template <class Record>
std::optional<Record> decodeBody(const HTTPRequest& request) {
  try {
    return json::decodeText<Record>(
        std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The preset of the request with the server's ICE servers.
StreamConfiguration configurationFor(const HostRouteContext& context, const std::string& quality, std::int64_t fps,
                                     std::optional<SessionResolutionPreference> resolution) {
  // The preset is chosen from the client's wishes, but the ICE servers come from the host's
  // settings alone.
  StreamConfiguration configuration = HostWebRTCSessionManager::qualityPreset(quality, fps, resolution);
  configuration.iceServers = context.services().iceServers;
  return configuration;
}

// Lifts a creation's thumbnail suspension; the route does not wait for it.
void resumeThumbnailsLater(const asio::any_io_executor& executor, std::shared_ptr<ThumbnailManager> thumbnails,
                           std::string suspension) {
  if (!thumbnails) return;
  // The operation takes over the suspension's name, and asio::detached drops its result, an
  // exception included, so a failed resume does not reach the client.
  asio::co_spawn(executor, thumbnails->resume(std::move(suspension)), asio::detached);
}

// What session creation does once the thumbnails are suspended, from the
// simulator list on.
asio::awaitable<HTTPResponse> createSuspended(const HostRouteContext& context, std::string udid, std::string token,
                                              SessionCreateRequest body) {
  // The steps up to the registry check only read or record screen bounds, so a refusal there
  // leaves the client's running stream alone. After that the old streams end, the new record is
  // made and the session is opened under the record's id.
  const auto& services = context.services();
  std::vector<SimulatorInfo> simulators;
  bool listed = false;
  if (services.inventory) {
    try {
      simulators = co_await services.inventory->fetchSimulators();
      listed = true;
    } catch (const std::exception&) {
    }
  }
  if (!listed) co_return errorResponse(Status::internalServerError, "simulators_unavailable");
  const bool known = std::any_of(simulators.begin(), simulators.end(),
                                 [&udid](const SimulatorInfo& simulator) { return simulator.udid == udid; });
  if (!known) co_return errorResponse(Status::notFound, "not_found");
  // Has to come before the next line, which moves the list away.
  context.recordScreenBounds(udid, simulators);
  const SessionCaptureTarget target = co_await sessionCaptureTarget(context, udid, std::move(simulators));

  const std::string trimmedToken(unicode::trimmed(token));
  if (!BearerToken::isValid(trimmedToken)) co_return errorResponse(Status::forbidden, "forbidden");
  // Asked after the simulator lookup, so an unlisted simulator answers 404 and a listed one the
  // client may not stream answers 403.
  const bool mayStream = co_await context.authorizeStream(trimmedToken, udid);
  if (!mayStream) co_return errorResponse(Status::forbidden, "forbidden");
  if (!services.streamRegistry) co_return errorResponse(Status::conflict, "stream_unavailable");

  // The registry and the manager know the client by its id, never its token.
  const std::string owner = clientID(trimmedToken);
  // Must run before the registration below: it removes records by simulator and owner, and would
  // take the new record along with the old ones.
  co_await endStreams(context, udid, owner);
  const std::string mode = "webrtc";
  // Registered before the session exists because the manager needs the id. Every failure from here
  // on that refuses the request has to take the record out again.
  const HostStreamRegistry::Stream stream = co_await services.streamRegistry->registerStream(udid, mode, owner);
  StreamConfiguration configuration =
      configurationFor(context, normalizedQuality(body.quality), body.fps, body.resolution);

  std::optional<HTTPResponse> refusal;
  std::vector<std::string> replaced;
  try {
    // Thrown so that a host without a manager takes the same way out as a stream that cannot
    // start: the record is removed and the answer is 409.
    if (!services.webRTCManager) throw std::runtime_error("no session manager");
    replaced = co_await services.webRTCManager->createSession(stream.id, udid, owner, target.windowID, target.screen,
                                                              std::move(configuration));
  } catch (const SessionReplaced&) {
    // The client's newer creation ended this one before it opened, and took
    // its record with it. Answered as if it had opened and been replaced a
    // moment later: its id answers 404 from now on. A 409 would tell the
    // client the stream cannot start, and a retry would end the newer one.
  } catch (const CaptureError&) {
    refusal = errorResponse(Status::serviceUnavailable, "pure_capture_unavailable");
  } catch (const std::exception&) {
    refusal = errorResponse(Status::conflict, "stream_unavailable");
  }
  // The removal waits until after the handlers because co_await is not allowed inside a catch
  // block. A replaced creation sets no refusal, so it goes on to the normal answer with an empty
  // `replaced`.
  if (refusal) {
    co_await services.streamRegistry->removeStream(stream.id);
    co_return std::move(*refusal);
  }
  // Sessions of this client on the simulator that another creation of it
  // registered after the check above: the manager has ended them for this
  // one, and they go from the registry too. The client keeps its lock.
  for (const auto& id : replaced) co_await services.streamRegistry->removeStream(id);

  SessionCreateResponse response{
      .sessionId = stream.id,
      .udid = stream.udid,
      .mode = mode,
      .signalingUrl = std::string(kSessionsPrefix) + stream.id + "/signal",
  };
  // Left unset when the host has none configured.
  if (!services.iceServers.empty()) response.iceServers = services.iceServers;
  co_return jsonResponse(response);
}

}  // namespace

// All checks of the request itself come before the suspension, so a malformed request does not
// pause the thumbnails. A missing token is answered first, with 401, even when the path or body is
// also wrong.
asio::awaitable<HTTPResponse> handleCreateSession(const HostRouteContext& context, HTTPRequest request) {
  auto token = bearerToken(request.header("Authorization"));
  if (!token) co_return errorResponse(Status::unauthorized, "unauthorized");
  auto udid = pathParameter(request.path, kSimulatorsPrefix, "/sessions");
  if (!udid) co_return errorResponse(Status::badRequest, "bad_request");
  if (!isJSONContentType(request.header("Content-Type"))) co_return errorResponse(Status::badRequest, "bad_request");
  auto body = decodeBody<SessionCreateRequest>(request);
  if (!body) co_return errorResponse(Status::badRequest, "bad_request");
  // Case and surrounding blanks are ignored, so " WebRTC " passes; the answer still names the mode
  // as "webrtc".
  if (unicode::lowercased(unicode::trimmed(body->mode)) != "webrtc") {
    co_return errorResponse(Status::badRequest, "bad_request");
  }

  // Refreshing thumbnails competes with the capture being started; each
  // creation holds its own suspension and lifts it however it ends.
  const auto& thumbnails = context.services().thumbnails;
  // The random part keeps overlapping creations apart: with two under way there are two names, and
  // refreshing stays paused until both are lifted.
  const std::string suspension = "session-create-" + crypto::randomUUID();
  if (thumbnails) co_await thumbnails->suspend(suspension);
  HTTPResponse response = co_await createSuspended(context, std::move(*udid), std::move(*token), std::move(*body));
  // Started only once the answer is ready, so the pause covers the whole creation.
  resumeThumbnailsLater(co_await asio::this_coro::executor, thumbnails, suspension);
  co_return response;
}

asio::awaitable<HTTPResponse> handleSessionStats(const HostRouteContext& context, HTTPRequest request) {
  auto id = pathParameter(request.path, kSessionsPrefix, "/stats");
  if (!id) co_return errorResponse(Status::badRequest, "bad_request");
  auto token = bearerToken(request.header("Authorization"));
  if (!token) co_return errorResponse(Status::unauthorized, "unauthorized");
  auto refusal = co_await context.authorizeSession(std::move(token), *id);
  if (refusal) co_return std::move(*refusal);
  std::optional<SessionStatsResponse> stats;
  // Passing authorizeSession proves only that the registry has a record. With no manager, or one
  // that has no stats for the id, the answer is 404 as for an unknown session.
  if (const auto& sessions = context.services().webRTCManager) stats = co_await sessions->stats(*id);
  if (!stats) co_return errorResponse(Status::notFound, "not_found");
  co_return jsonResponse(*stats);
}

asio::awaitable<HTTPResponse> handleSessionConfig(const HostRouteContext& context, HTTPRequest request) {
  auto id = pathParameter(request.path, kSessionsPrefix, "/config");
  if (!id) co_return errorResponse(Status::badRequest, "bad_request");
  // The body is judged before the caller's right to the session.
  if (!isJSONContentType(request.header("Content-Type"))) co_return errorResponse(Status::badRequest, "bad_request");
  auto body = decodeBody<SessionUpdateRequest>(request);
  if (!body) co_return errorResponse(Status::badRequest, "bad_request");
  // A quality that is not known is not an error here; it becomes "balanced".
  const std::string quality = normalizedQuality(body->quality);
  auto token = bearerToken(request.header("Authorization"));
  if (!token) co_return errorResponse(Status::unauthorized, "unauthorized");
  auto refusal = co_await context.authorizeSession(std::move(token), *id);
  if (refusal) co_return std::move(*refusal);
  StreamConfiguration configuration = configurationFor(context, quality, body->fps, body->resolution);
  std::optional<StreamConfiguration> applied;
  if (const auto& sessions = context.services().webRTCManager) {
    applied = co_await sessions->updateSession(*id, std::move(configuration));
  }
  if (!applied) co_return errorResponse(Status::notFound, "not_found");
  // Reports what the manager applied, not what was asked: if it caps a request for 120 frames at
  // 60, the client reads 60.
  co_return jsonResponse(SessionUpdateResponse{.sessionId = *id,
                                               .appliedFps = applied->fps,
                                               .appliedMaxDimension = applied->maxDimension,
                                               .appliedMaxBitrateBps = applied->maxBitrateBps});
}

asio::awaitable<HTTPResponse> handleDeleteSession(const HostRouteContext& context, HTTPRequest request) {
  // Everything after the prefix is the id, so a further slash makes it invalid.
  auto id = pathParameter(request.path, kSessionsPrefix, "");
  if (!id) co_return errorResponse(Status::badRequest, "bad_request");
  auto token = bearerToken(request.header("Authorization"));
  if (!token) co_return errorResponse(Status::unauthorized, "unauthorized");
  auto refusal = co_await context.authorizeSession(std::move(token), *id);
  if (refusal) co_return std::move(*refusal);
  // The session can end between the check above and this call, for instance through a second
  // delete; false is then answered with 404.
  const bool ended = co_await endStream(context, *id);
  if (!ended) co_return errorResponse(Status::notFound, "not_found");
  co_return HTTPResponse{.status = Status::ok};
}

// Maps free text to one of four preset names: " HIGH " gives "high", while "medium" and an empty
// string give "balanced".
std::string normalizedQuality(std::string_view quality) {
  std::string name = unicode::lowercased(unicode::trimmed(quality));
  if (name == "low" || name == "balanced" || name == "high" || name == "ultra") return name;
  return "balanced";
}

// Ends the client's streams on one simulator to make room for a new one. The records go first,
// then the live sessions, and last the control lock if no stream of the client is left there.
// Without a registry, or when no record was removed, it does nothing.
asio::awaitable<void> endStreams(const HostRouteContext& context, std::string udid, std::string deviceToken) {
  const auto& services = context.services();
  if (!services.streamRegistry) co_return;
  const auto removed = co_await services.streamRegistry->removeStreams(udid, deviceToken);
  if (removed.empty()) co_return;
  if (services.webRTCManager) {
    // Replaced rather than closed, so that a creation still under way for this id fails with
    // SessionReplaced, which createSuspended answers as a success instead of a 409.
    for (const auto& stream : removed) co_await services.webRTCManager->replaceSession(stream.id);
  }
  if (!services.controlLocks) co_return;
  const auto& first = removed.front();
  // Read after the awaits above, during which another creation may have registered a stream. If S1
  // was removed here and S2 of the same client and simulator has appeared since, the lock is kept,
  // because releasing it would take control away from S2.
  const auto remaining = co_await services.streamRegistry->allStreams();
  const bool streamsAgain = std::any_of(remaining.begin(), remaining.end(), [&first](const auto& stream) {
    return stream.udid == first.udid && stream.deviceToken == first.deviceToken;
  });
  if (!streamsAgain) co_await services.controlLocks->release(first.udid, first.deviceToken);
}

// Finds what to capture: the screen from the list already fetched, and a window only when the
// backend preference asks for one. Each failure on the way falls back to what is known so far, so
// this step does not refuse a session.
asio::awaitable<SessionCaptureTarget> sessionCaptureTarget(const HostRouteContext& context, std::string udid,
                                                           std::vector<SimulatorInfo> simulators) {
  SessionCaptureTarget target;
  const auto listed = std::find_if(simulators.begin(), simulators.end(),
                                   [&udid](const SimulatorInfo& simulator) { return simulator.udid == udid; });
  if (listed != simulators.end()) target.screen = listed->screen;
  const auto& services = context.services();
  if (!services.webRTCManager || !services.inventory) co_return target;
  const auto preference = services.webRTCManager->captureBackendPreference();
  // Other backends do not need a window, so they are spared the second query for targets.
  if (preference != CaptureBackendPreference::window && preference != CaptureBackendPreference::windowPolling) {
    co_return target;
  }
  std::vector<SimulatorTargetSummary> targets;
  try {
    targets = co_await services.inventory->fetchTargets(true);
  } catch (const std::exception&) {
    co_return target;  // no window: the screen alone
  }
  const auto matched = std::find_if(targets.begin(), targets.end(),
                                    [&udid](const SimulatorTargetSummary& summary) { return summary.udid == udid; });
  // May itself be unset when the simulator is listed without a window; the session is then created
  // with the screen alone.
  if (matched != targets.end()) target.windowID = matched->windowID;
  co_return target;
}

}  // namespace tessaran::HostRoutes
