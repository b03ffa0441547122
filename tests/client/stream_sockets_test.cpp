// The signaling and video receivers against a scripted peer on loopback TLS.

#include <gtest/gtest.h>

#include "client/domain_error.h"
#include "client/http_json_coders.h"
#include "client/signaling_websocket_receiver.h"
#include "client/support/socket_fixture.h"
#include "client/video_websocket_receiver.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::WebSocketPeer;
using testing::WebSocketPeerConnection;
using testing::eventually;
using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }

class StreamSocketsTest : public testing::SocketFixture {
 protected:
  template <class T>
  std::optional<T> next(const MessageStream<T>& stream) {
    return await(stream.next());
  }
};

TEST_F(StreamSocketsTest, SignalingDeliversTextAndBinaryMessagesAndSkipsUnknownOnes) {
  peer_.setDefault({.behaviour = [](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    const std::vector<std::pair<WebSocketOpcode, std::string>> frames{
        {WebSocketOpcode::text, R"({"type":"offer","sdp":"v=0"})"},
        {WebSocketOpcode::binary, R"({"type":"offer","sdp":"v=0"})"},
        {WebSocketOpcode::text, R"({"type":"renegotiate"})"},
        {WebSocketOpcode::text, R"({"type":"bye"})"}};
    for (const auto& [opcode, body] : frames) {
      auto payload = text(body);
      co_await connection.send(opcode, std::move(payload));
    }
    co_await connection.hold();
  }});
  auto created = SignalingWebSocketReceiver::create(executor(), request("/v1/sessions/S1/signal"), session(), kTimeout,
                                                    environment());
  await(created.receiver->start());
  const auto offer = SignalingMessage::offer({.sdp = "v=0"});
  EXPECT_EQ(next(created.messages), offer);
  EXPECT_EQ(next(created.messages), offer);
  EXPECT_EQ(next(created.messages), SignalingMessage::bye());
  await(created.receiver->send(SignalingMessage::answer({.sdp = "v=1"})));
  ASSERT_TRUE(eventually([&] { return peer_.frames().size() == 1; }));
  EXPECT_EQ(decodeJSONBody<SignalingMessage>(peer_.frames()[0].payload), SignalingMessage::answer({.sdp = "v=1"}));
  await(created.receiver->close());
  EXPECT_EQ(next(created.messages), std::nullopt);
  EXPECT_TRUE(eventually([&] { return peer_.closeCodes() == std::vector<std::uint16_t>{1001}; }));
  // After close, a send opens nothing.
  EXPECT_THROW(await(created.receiver->send(SignalingMessage::bye())), DomainError);
  EXPECT_EQ(peer_.connections(), 1);
}

TEST_F(StreamSocketsTest, VideoPassesBinaryFramesOnAndIgnoresText) {
  peer_.setDefault({.behaviour = [](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    const std::vector<std::pair<WebSocketOpcode, Bytes>> frames{
        {WebSocketOpcode::binary, {0xFF, 0xD8, 0xFF, 0xD9}}, {WebSocketOpcode::text, text("status")}, {WebSocketOpcode::binary, {}}};
    for (const auto& [opcode, body] : frames) {
      auto payload = body;
      co_await connection.send(opcode, std::move(payload));
    }
    co_await connection.hold();
  }});
  auto created = VideoWebSocketReceiver::create(executor(), request("/v1/simulators/ABC/video"),
                                                session(NetworkServiceType::video), environment());
  await(created.receiver->start());
  EXPECT_EQ(next(created.frames), (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
  EXPECT_EQ(next(created.frames), Bytes{});
  await(created.receiver->close());
  EXPECT_EQ(next(created.frames), std::nullopt);
  EXPECT_TRUE(eventually([&] { return peer_.closeCodes() == std::vector<std::uint16_t>{1001}; }));
}

TEST_F(StreamSocketsTest, AVideoUpgradeRefusedAsUnknownEndsTheStream) {
  peer_.setDefault({.upgrade = WebSocketPeer::Upgrade::refuse, .status = 404});
  auto created = VideoWebSocketReceiver::create(executor(), request("/v1/simulators/ABC/video"),
                                                session(NetworkServiceType::video), environment());
  await(created.receiver->start());
  EXPECT_EQ(next(created.frames), std::nullopt);
  EXPECT_EQ(peer_.connections(), 1);
}

TEST_F(StreamSocketsTest, VideoClosedBeforeItsStartEndsAndOpensNothing) {
  auto created = VideoWebSocketReceiver::create(executor(), request("/v1/simulators/ABC/video"),
                                                session(NetworkServiceType::video), environment());
  await(created.receiver->close());
  await(created.receiver->start());
  EXPECT_EQ(next(created.frames), std::nullopt);
  EXPECT_EQ(peer_.connections(), 0);
}

}  // namespace
}  // namespace tessaran
