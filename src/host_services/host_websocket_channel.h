// host_websocket_channel.h: what every WebSocket channel loop of the server
// (signaling, video, command) does the same way when it ends a socket.
//
//   std::exception_ptr failure;
//   try { frame = WebSocketFrameDecoder::decode(buffer, 65536); } catch (...) { failure = std::current_exception(); }
//   if (failure) co_return co_await sendProtocolClose(failure, connection, "control ws");   // 1009, 1002 or nothing
#pragma once

#include <asio/awaitable.hpp>
#include <exception>
#include <string_view>

#include "net/host_stream_connection.h"
#include "net/websocket_frame.h"

namespace tessaran {

// One close frame whose payload is the two bytes of `code`, most significant
// first, with no reason text. A failed send is ignored: the socket ends anyway.
asio::awaitable<void> sendCloseFrame(const HostStreamConnection& connection, WebSocketCloseCode code);

// Answers a framing error that ended a read: a WebSocketError gets its close
// frame (1009 for a payload over the channel's limit, 1002 for a malformed
// frame); any other error (a failed receive) gets nothing. `label` names the
// channel ("signaling ws", "video ws", "control ws") in the debug log.
asio::awaitable<void> sendProtocolClose(std::exception_ptr error, const HostStreamConnection& connection,
                                        std::string_view label);

}  // namespace tessaran
