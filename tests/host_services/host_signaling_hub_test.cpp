#include "host_services/host_signaling_hub.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "host_services/support/server_fixture.h"
#include "net/memory_stream.h"
#include "net/websocket_frame.h"

namespace tessaran {
namespace {

class SignalingHub : public testing::ServerTest {
 protected:
  struct Socket {
    MemoryStreamPair pipe;
    std::shared_ptr<WebSocketPeer> peer;
  };

  Socket openSocket() {
    auto pipe = makeMemoryStreamPair(executor());
    auto peer = std::make_shared<WebSocketPeer>(pipe.server);
    return {std::move(pipe), std::move(peer)};
  }

  // Every frame the viewer's side has received so far.
  std::vector<WebSocketFrame> framesAt(Socket& socket) {
    std::vector<std::uint8_t> buffer;
    auto waiting = socket.pipe.clientEndpoint->unreadByteCount();
    if (waiting > 0) {
      auto bytes = run(socket.pipe.client.receive(waiting, waiting));
      if (bytes) buffer = std::move(*bytes);
    }
    std::vector<WebSocketFrame> frames;
    while (auto frame = WebSocketFrameDecoder::decode(buffer, 1 << 20, WebSocketRole::client)) {
      frames.push_back(std::move(*frame));
    }
    EXPECT_TRUE(buffer.empty());
    return frames;
  }

  static std::string text(const WebSocketFrame& frame) { return {frame.payload.begin(), frame.payload.end()}; }
};

TEST_F(SignalingHub, EverySocketOfTheSessionGetsEachMessageAsOneTextFrame) {
  auto first = openSocket();
  auto second = openSocket();
  auto elsewhere = openSocket();
  run(hub->registerPeer(first.peer, "S1"));
  run(hub->registerPeer(second.peer, "S1"));
  run(hub->registerPeer(elsewhere.peer, "S2"));

  const auto answer = SignalingMessage::answer({"v=0\r\na=rtpmap:96 H264/90000\r\n"});
  run(hub->broadcast(answer, "S1"));
  for (auto* socket : {&first, &second}) {
    auto frames = framesAt(*socket);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, WebSocketOpcode::text);
    EXPECT_EQ(json::decodeText<SignalingMessage>(text(frames[0])), answer);
    EXPECT_NE(text(frames[0]).find(R"(H264\/90000)"), std::string::npos);  // slashes escaped
  }
  EXPECT_TRUE(framesAt(elsewhere).empty());
  // Session ids match exactly.
  run(hub->broadcast(SignalingMessage::bye(), "s1"));
  EXPECT_TRUE(framesAt(first).empty());
}

TEST_F(SignalingHub, AnUnregisteredSocketHearsNoMore) {
  auto socket = openSocket();
  auto id = run(hub->registerPeer(socket.peer, "S1"));
  run(hub->unregister(id));
  run(hub->unregister("NOT-REGISTERED"));
  run(hub->broadcast(SignalingMessage::bye(), "S1"));
  EXPECT_TRUE(framesAt(socket).empty());
  EXPECT_EQ(run(hub->peerCount()), 0u);
}

TEST_F(SignalingHub, ABroadcastWithoutSocketsReturnsAtOnce) {
  run(hub->broadcast(SignalingMessage::bye(), "NOBODY"));
}

TEST_F(SignalingHub, ADeadOrStalledPeerDelaysOnlyItsOwnSend) {
  auto dead = openSocket();
  auto stalled = openSocket();
  auto healthy = openSocket();
  dead.pipe.server.abort();
  stalled.pipe.serverEndpoint->holdSends(true);
  run(hub->registerPeer(dead.peer, "S1"));
  run(hub->registerPeer(healthy.peer, "S1"));
  const auto candidate = SignalingMessage::ice({.candidate = "candidate:1 1 udp 1 10.0.0.1 9 typ host", .sdpMLineIndex = 0});
  // The dead peer's send fails and is dropped; the broadcast still completes.
  run(hub->broadcast(candidate, "S1"));
  EXPECT_EQ(framesAt(healthy).size(), 1u);

  // A stalled peer holds up the broadcast that includes it, but not the
  // healthy peer's frame, which goes out at once.
  run(hub->registerPeer(stalled.peer, "S1"));
  auto broadcast = asio::co_spawn(executor(), hub->broadcast(candidate, "S1"), asio::use_future);
  EXPECT_EQ(broadcast.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(framesAt(healthy).size(), 1u);
  stalled.pipe.serverEndpoint->holdSends(false);
  EXPECT_EQ(broadcast.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// The host's bye ends the session: it is the last frame a peer queues (a
// second one, from a close that raced the first, queues nothing) and it asks
// the peer's socket to close, as the socket's own loop then does.
TEST_F(SignalingHub, TheHostsByeIsThePeersLastFrameAndAsksItsSocketToClose) {
  auto pipe = makeMemoryStreamPair(executor());
  ChannelCloseRequest close;
  Socket socket{std::move(pipe), nullptr};
  socket.peer = std::make_shared<WebSocketPeer>(socket.pipe.server, close);
  run(hub->registerPeer(socket.peer, "S1"));

  run(hub->broadcast(SignalingMessage::answer({.sdp = "v=0"}), "S1"));
  EXPECT_EQ(close.requested(), std::nullopt);
  run(hub->broadcast(SignalingMessage::bye("offer_refused"), "S1"));
  EXPECT_EQ(close.requested(), WebSocketCloseCode::normalClosure);
  run(hub->broadcast(SignalingMessage::bye(), "S1"));
  run(hub->broadcast(SignalingMessage::answer({.sdp = "v=0"}), "S1"));
  const auto frames = framesAt(socket);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(json::decodeText<SignalingMessage>(text(frames[1])), SignalingMessage::bye("offer_refused"));
}

}  // namespace
}  // namespace tessaran
