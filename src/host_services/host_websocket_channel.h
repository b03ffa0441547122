// host_websocket_channel.h: what every WebSocket channel loop of the server
// (signaling, video, command) does the same way: reading whole frames under
// the idle limit, answering pings and the peer's close, ending a socket, and
// how the server asks a running loop to end.
//
//   ChannelFrameReader reader(connection, settings, kCommandSocketMaxPayload);
//   while (auto frame = co_await reader.next()) { /* text, binary, pong, continuation */ }
//   co_await sendChannelEnding(reader.ending(), connection, "control ws");
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/async/deadline.h"
#include "base/clock/clock.h"
#include "net/host_stream_connection.h"
#include "net/websocket_frame.h"

namespace tessaran {

// Sends one frame; false when it could not be sent.
asio::awaitable<bool> sendChannelFrame(const HostStreamConnection& connection, WebSocketOpcode opcode,
                                       std::span<const std::uint8_t> payload);

// One close frame whose payload is the two bytes of `code`, most significant
// first, with no reason text. A failed send is ignored: the socket ends anyway.
asio::awaitable<void> sendCloseFrame(const HostStreamConnection& connection, WebSocketCloseCode code);

// Answers a framing error that ended a read: a WebSocketError gets its close
// frame (1009 for a payload over the channel's limit, 1007 for text that is
// not UTF-8, 1002 for a malformed frame); any other error (a failed
// receive) gets nothing. `label` names the
// channel ("signaling ws", "video ws", "control ws") in the debug log.
asio::awaitable<void> sendProtocolClose(std::exception_ptr error, const HostStreamConnection& connection,
                                        std::string_view label);

// The server's request that a running channel loop end its socket with a
// close code: the owner took away the right the channel needs (1008), the
// server stops (1001), or the host's bye ended a signaling socket's session
// (1000). The loop looks at requested() between frames and waits on
// interrupting(sleep) while it receives, so a request ends it at once, even
// when its peer is silent; it then writes the close frame itself, in its own
// order (the signaling socket leaves the hub first).
//
// Copies share one state; request() may be called from any thread, and the
// first code requested wins.
//
//   ChannelCloseRequest close;                       // the server keeps a copy
//   auto wake = close.interrupting(sleep);
//   auto bytes = co_await withDeadline(connection.receive(1, 65536), idleLeft, wake);
//   if (auto code = close.requested()) co_return co_await sendCloseFrame(connection, *code);
class ChannelCloseRequest {
 public:
  ChannelCloseRequest();

  void request(WebSocketCloseCode code) const;
  std::optional<WebSocketCloseCode> requested() const;

  // Completes once a close has been requested (at once when it already has)
  // or when the awaiting coroutine is cancelled. Never throws.
  asio::awaitable<void> wait() const;
  // A sleeper that also ends as soon as a close is requested.
  SleepFunction interrupting(SleepFunction sleep) const;

 private:
  struct State;
  static asio::awaitable<void> waitFor(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// How a channel loop times out and is ended from outside.
struct WebSocketChannelSettings {
  // The project's client pings every 15 s; a socket this long without a whole
  // frame has lost its peer, and what it feeds must not run on.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  SleepFunction sleep;  // empty: steadySleep()
  ContinuousNow clock = ContinuousClock::now;
  // The server's way to end the socket from outside.
  ChannelCloseRequest close;
};

// How a channel's read side ended: what the socket's last frame must be.
// Neither member set: the peer ended its stream, or a pong could not be
// sent; nothing more is written.
struct ChannelEnding {
  // A framing error (answered 1009 or 1002) or a failed receive (nothing).
  std::exception_ptr fault;
  // The close frame's payload: the server's requested code, 1001 after the
  // idle limit, empty to answer the peer's own close (its code and reason are
  // not echoed).
  std::optional<std::vector<std::uint8_t>> closePayload;
};

// Writes the frame an ending calls for, if any. `label` as for sendProtocolClose.
asio::awaitable<void> sendChannelEnding(const ChannelEnding& ending, const HostStreamConnection& connection,
                                        std::string_view label);

// The read side of a channel loop. next() gives the next whole text, binary,
// pong or continuation frame; it answers pings itself and gives nothing once
// the socket has ended: the peer closed or went away, a frame broke the
// framing or the payload limit, no whole frame came within the idle limit
// (counted from the last one, so a peer that trickles bytes cannot hold the
// socket), or the server requested a close. A text frame that is not UTF-8
// breaks the framing (1007) unless the channel reads text as bytes
// (WebSocketTextRule::anyBytes) and checks it itself. ending() then says what to write;
// the caller writes it when it is ready (the signaling socket leaves its hub
// first). Not thread-safe: one loop reads.
class ChannelFrameReader {
 public:
  ChannelFrameReader(HostStreamConnection connection, const WebSocketChannelSettings& settings,
                     std::size_t maxPayload, WebSocketTextRule text = WebSocketTextRule::utf8);

  asio::awaitable<std::optional<WebSocketFrame>> next();
  const ChannelEnding& ending() const { return ending_; }

 private:
  HostStreamConnection connection_;
  WebSocketChannelSettings settings_;
  SleepFunction wake_;
  std::size_t maxPayload_;
  WebSocketTextRule text_;
  std::vector<std::uint8_t> buffer_;
  ContinuousClock::time_point lastFrame_;
  ChannelEnding ending_;
};

}  // namespace tessaran
