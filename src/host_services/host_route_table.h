// host_route_table.h: the shape of the API's tables: HTTP routes (method,
// path, access, handler) and WebSocket channels (path, access, channel kind),
// their matching, and the dispatch of a request or an upgraded connection.
// The rows themselves are in host_http_routes.h; the server is handed them in
// its settings and depends on neither the rows nor their handlers.
//
// Adding a route: write a handler taking the context, add one row.
//
//   {HTTPMethod::get, RoutePath::around("/v1/sessions/", "/stats"), HostAccess::paired, handleStats},
//
// Adding a channel: a ChannelKind case, its loop in SocketChannels (and in
// runChannel), and one row.
//
//   {RoutePath::around("/v1/simulators/", "/video"), HostAccess::stream, ChannelKind::video},
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_services/host_route_context.h"
#include "net/host_stream_connection.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tessaran {

// One row's path test: the whole path, or a prefix and a suffix (possibly
// empty) around a parameter. Both compare the request target as sent, query
// included, case-sensitively.
struct RoutePath {
  bool exact = true;
  std::string prefix;  // the whole path when exact
  std::string suffix;
  static RoutePath whole(std::string path) { return {true, std::move(path), {}}; }
  static RoutePath around(std::string prefix, std::string suffix = {}) {
    return {false, std::move(prefix), std::move(suffix)};
  }
  bool matches(std::string_view path) const;
  // The valid parameter between prefix and suffix (see pathParameter); nothing
  // for a whole-path row or a path that does not match.
  std::optional<std::string> parameter(std::string_view path) const;
};

// A handler runs once its row's access has passed; it answers every failure
// it expects with the JSON error object. What it throws is answered by
// dispatchRoute.
using RouteHandler = std::function<asio::awaitable<HTTPResponse>(const HostRouteContext&, HTTPRequest)>;

struct HostRoute {
  HTTPMethod method = HTTPMethod::get;
  RoutePath path;
  // open or paired: a route that needs more checks its path parameter itself.
  HostAccess access = HostAccess::open;
  RouteHandler handler;
};

// The first row of the request's method whose path matches, after its access
// check (the refusal is the answer); 404 "not_found" when no row matches
// (405 is never used). What escapes the access check or the handler is
// answered, never thrown: a json::DecodingError or a HostHTTPServerError
// about the request (too large, invalid, unauthorised, too slow) is the
// caller's 400 "bad_request"; anything else is our 500 "internal", logged
// once at error level on the "http" logger with the route and what failed.
asio::awaitable<HTTPResponse> dispatchRoute(const std::vector<HostRoute>& routes, const HostRouteContext& context,
                                            HTTPRequest request);

// The WebSocket channels.
enum class ChannelKind { signaling, video, command };

struct ChannelRoute {
  RoutePath path;  // around a valid parameter: the session id or the simulator UDID
  HostAccess access = HostAccess::paired;
  ChannelKind kind = ChannelKind::signaling;
};

// An upgrade that passed its row's access.
struct ChannelRequest {
  ChannelKind kind = ChannelKind::signaling;
  std::string parameter;  // session id or UDID
  std::string token;      // the bearer token that passed the check ("" when none)
};

// The first row whose path holds a valid parameter, with that parameter.
struct ChannelMatch {
  const ChannelRoute* row = nullptr;
  std::string parameter;
};
std::optional<ChannelMatch> matchChannel(const std::vector<ChannelRoute>& channels, std::string_view path);

// The channel loops. Each runs its channel on the upgraded connection until
// it ends and never throws; the connection is closed after it returns. An
// absent loop ends the channel at once.
struct SocketChannels {
  std::function<asio::awaitable<void>(HostStreamConnection, std::string sessionID)> signaling;
  std::function<asio::awaitable<void>(HostStreamConnection, std::string udid)> video;
  // With the bearer token that passed the control check.
  std::function<asio::awaitable<void>(HostStreamConnection, std::string udid, std::string authToken)> command;
};

// Runs the request's loop (nothing when it is absent). Throws what the loop throws.
asio::awaitable<void> runChannel(const SocketChannels& loops, HostStreamConnection connection,
                                 ChannelRequest channel);

}  // namespace tessaran
