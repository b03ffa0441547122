// host_video_socket.h: the video WebSocket, /v1/simulators/{udid}/video, the
// picture channel of clients without WebRTC.
//
// The socket pushes the simulator's newest thumbnail (JPEG, as the thumbnail
// manager caches it) as one binary frame per image: the cached image when it
// opens, then each changed one, at most one per `tick`, bytes as cached. A
// still picture costs only a ping every `pingInterval`. While the socket is
// open it counts as a consumer of the thumbnail manager, so thumbnails keep
// being refreshed; opening asks for one refresh of this simulator first.
//
// The client sends only control frames: a ping is answered, a close is
// answered with an empty close frame, text, binary and pongs are ignored. A
// frame over 8,192 bytes gets close code 1009, a malformed one 1002. No frame
// at all for `idleTimeout` (its pongs count; a client answers every ping)
// gets 1001. The server's request (the owner took the streaming right away)
// ends it at once with its code. A failed image send stops the images, not
// the socket. A video socket ends no session, lock or stream.
//
// The upgrade has checked the token, the simulator and the streaming right.
//
//   co_await runVideoSocket(context, connection, udid, {.channel = {.close = close}});
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/async/deadline.h"
#include "base/clock/clock.h"
#include "host_services/host_route_context.h"
#include "host_services/host_websocket_channel.h"
#include "net/host_stream_connection.h"

namespace tessaran {

struct VideoSocketSettings {
  std::chrono::nanoseconds tick = std::chrono::milliseconds(250);
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(10);
  // Its 60 s idle limit is six pings without an answer: the client is gone.
  // The sender sleeps and reads the time through it too.
  WebSocketChannelSettings channel;
};

// The largest frame payload the socket takes: the client needs only control frames.
inline constexpr std::size_t kVideoSocketMaxPayload = 8192;
// The prefix of the socket's thumbnail consumer id; a new UUID follows.
inline constexpr std::string_view kVideoSocketConsumerPrefix = "host-http-server/video-ws/";

// Runs the socket until it ends; never throws. The caller closes the connection.
asio::awaitable<void> runVideoSocket(const HostRouteContext& context, HostStreamConnection connection,
                                     std::string udid, VideoSocketSettings settings);

}  // namespace tessaran
