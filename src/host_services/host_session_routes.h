// host_session_routes.h: the routes through which a paired client manages its
// streaming sessions, and the ways a session ends.
//
//   POST   /v1/simulators/{udid}/sessions   handleCreateSession   SessionCreateResponse
//   GET    /v1/sessions/{id}/stats          handleSessionStats    SessionStatsResponse
//   POST   /v1/sessions/{id}/config         handleSessionConfig   SessionUpdateResponse
//   DELETE /v1/sessions/{id}                handleDeleteSession   empty 200
//
// A session is a stream record in the registry (its id is the session id)
// plus the session manager's WebRTC session: creation registers the record,
// then asks the manager; a refusal removes the record again (503
// "pure_capture_unavailable" when no capture can start, else 409
// "stream_unavailable"). A client has at most one session per simulator: a
// new creation ends its earlier ones there, with its control lock. While a
// creation runs, thumbnail refreshing is suspended under an id of its own,
// lifted by a task the response does not wait for.
//
// The router has checked the bearer token (401 "unauthorized"); each handler
// checks the rest in its fixed order, answers every failure with the JSON
// error object, never throws and writes no log line. The config route judges
// its body before the caller's right to the session.
//
//   auto created = co_await HostRoutes::handleCreateSession(context, request);
//   co_await HostRoutes::endStreams(context, udid, clientID(token));
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_services/host_route_context.h"
#include "models/simulator_info.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tessaran::HostRoutes {

asio::awaitable<HTTPResponse> handleCreateSession(const HostRouteContext& context, HTTPRequest request);
asio::awaitable<HTTPResponse> handleSessionStats(const HostRouteContext& context, HTTPRequest request);
asio::awaitable<HTTPResponse> handleSessionConfig(const HostRouteContext& context, HTTPRequest request);
asio::awaitable<HTTPResponse> handleDeleteSession(const HostRouteContext& context, HTTPRequest request);

// Ends every stream of one client (by its id, as the registry names owners)
// on one simulator for the client's newer session: each is removed and its
// session closed as replaced (a creation of it under way answers 200 with
// its id, which is already forgotten), then the client's control lock there
// is released unless it streams the simulator again by then.
asio::awaitable<void> endStreams(const HostRouteContext& context, std::string udid, std::string deviceToken);

// The quality name sessions are configured with: trimmed and lower-cased;
// "medium" and every name outside "low", "balanced", "high" and "ultra"
// (the empty text included) become "balanced".
std::string normalizedQuality(std::string_view quality);

// What the session manager is told about the simulator to capture: its
// screen from the list, and its window only when the manager captures
// windows (window or window polling) and the inventory matched one.
struct SessionCaptureTarget {
  std::optional<std::uint32_t> windowID;
  std::optional<SimulatorScreenInfo> screen;
  bool operator==(const SessionCaptureTarget&) const = default;
};
asio::awaitable<SessionCaptureTarget> sessionCaptureTarget(const HostRouteContext& context, std::string udid,
                                                           std::vector<SimulatorInfo> simulators);

}  // namespace tessaran::HostRoutes
