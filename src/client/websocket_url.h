// websocket_url.h: the URL of a host's socket: an endpoint and a path (or an
// absolute "ws"/"wss" URL the host handed out, such as a session's signaling
// URL) become one "ws" (http endpoint) or "wss" (https endpoint) URL that
// never leaves the endpoint's origin.
//
// Every refusal is URL error badURL (-1000) without detail, before any
// connection: a text the request-path check refuses ("#", "\", a ".."
// segment, controls, malformed escapes), a "//" reference, another scheme,
// host or effective port, user information, a host that does not normalise,
// a port outside 1...65535. The port is always written out.
//
//   webSocketURL(endpoint, "/v1/simulators/" + percentEncodedSegment(udid) + "/command").text()
//     == "wss://mac.local:4280/v1/simulators/ABC/command"
#pragma once

#include <string_view>

#include "client/url.h"
#include "models/host_endpoint.h"

namespace tessaran {

URL webSocketURL(const HostEndpoint& endpoint, std::string_view path);
// Scheme, normalised host and port, with an empty path.
URL webSocketBaseURL(const HostEndpoint& endpoint);
bool isSameWebSocketOrigin(const URL& candidate, const URL& base);

}  // namespace tessaran
