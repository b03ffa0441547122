// host_signaling_socket.h: the signaling WebSocket, /v1/sessions/{id}/signal.
//
// A viewer that created a streaming session negotiates it here: it sends its
// offer, answers, ICE candidates and bye as JSON SignalingMessage text frames,
// each handed to the session manager in arrival order, and receives the
// host's answers, candidates and bye through the signaling hub, which sends
// every host message to all the sockets of the session.
//
// The upgrade has checked the token and that the session is the caller's (or
// the caller is an administrator). The socket joins the hub and attaches the
// hub's broadcast as the session's send operation; text that is not UTF-8 or
// not a signaling message is ignored. It ends on a bye (after the manager has
// handled it), an offer the session refused (after the host's bye with its
// reason, so that bye is the socket's last message), the host's bye that
// ended the session otherwise (DELETE, the client's newer session, the
// watchdog...: 1000 after it), a close frame, a framing fault (1009 above 1,048,576 bytes,
// 1002 for a malformed frame), silence (no frame for `idleTimeout`: 1001),
// the server's request (1008 when the owner took the right away), or a failed
// connection. However it ends, the socket leaves the hub before its close
// frame is written, so no host message can follow that frame, and then its
// session ends (endStream): a second socket does not keep the session alive.
//
//   co_await runSignalingSocket(context, connection, sessionID, {.idleTimeout = 60s});
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/async/deadline.h"
#include "base/clock/clock.h"
#include "host_services/host_route_context.h"
#include "host_services/host_websocket_channel.h"
#include "models/signaling_message.h"
#include "net/host_stream_connection.h"

namespace tessaran {

using SignalingSocketSettings = WebSocketChannelSettings;

// The largest frame payload the socket takes.
inline constexpr std::size_t kSignalingSocketMaxPayload = 1048576;

// Runs the socket until it ends, then ends its session; never throws. The
// caller closes the connection.
asio::awaitable<void> runSignalingSocket(const HostRouteContext& context, HostStreamConnection connection,
                                         std::string sessionID, SignalingSocketSettings settings);

}  // namespace tessaran
