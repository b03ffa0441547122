// host_command_socket.h: the command WebSocket, /v1/simulators/{udid}/command.
//
// A controller keeps one socket open and sends one command per frame: a JSON
// CommandEnvelope or a binary multi-touch frame (RawTouchFrameCodec; a text
// frame whose bytes form one counts too). Each is carried out by the command
// route's performCommand and answered with one CommandAck text frame, in the
// order the frames arrived; the acknowledgement's members keep their
// declaration order ({"ts":0,"ok":false,"error":"bad_request"}).
//
// The upgrade has checked the token, the simulator and the control right.
// The right is checked again before every command: a client that lost it
// (revoked, made a viewer, control switched off) gets a close frame 1008 and
// nothing more runs. A refused command never closes the socket; framing does
// (1009 for a frame over 65,536 bytes, 1002 for a malformed one), and so does
// silence: no frame for `idleTimeout` gets a close frame 1001. The server's
// request (the owner took the right away) ends it at once with its code. The
// socket holds no lock and registers nothing.
//
//   co_await runCommandSocket(context, connection, udid, bearer, {.idleTimeout = 60s});
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/async/deadline.h"
#include "base/clock/clock.h"
#include "host_services/host_route_context.h"
#include "host_services/host_websocket_channel.h"
#include "models/command_envelope.h"
#include "net/host_stream_connection.h"

namespace tessaran {

using CommandSocketSettings = WebSocketChannelSettings;

// The largest frame payload the socket takes.
inline constexpr std::size_t kCommandSocketMaxPayload = 65536;

// Runs the socket until it ends; never throws. The caller closes the connection.
asio::awaitable<void> runCommandSocket(const HostRouteContext& context, HostStreamConnection connection,
                                       std::string udid, std::string token, CommandSocketSettings settings);

// An acknowledgement as sent to a controller: JSON with the members in
// declaration order, absent ones left out; empty when it cannot be encoded.
// The streaming sessions' data channels send theirs the same way.
std::vector<std::uint8_t> encodeCommandAck(const CommandAck& ack);

// The acknowledgement of one frame's payload: a touch frame or a JSON
// envelope carried out for `udid`, else {ts 0, ok false, "bad_request"}.
asio::awaitable<CommandAck> handleCommandFrame(const HostRouteContext& context, std::vector<std::uint8_t> payload,
                                               std::string udid, std::string token);

}  // namespace tessaran
