// The signaling and video receivers against a scripted peer on loopback TLS.

#include <gtest/gtest.h>

#include "client/domain_error.h"
#include "client/host_socket_clients.h"
#include "client/http_json_coders.h"
#include "client/signaling_websocket_receiver.h"
#include "client/support/api_harness.h"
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
  // Waits for the next item; nullopt means that the stream has ended, not that it is empty for the
  // moment.
  template <class T>
  std::optional<T> next(const MessageStream<T>& stream) {
    return await(stream.next());
  }
};

TEST_F(StreamSocketsTest, SignalingDeliversTextAndBinaryMessagesAndSkipsUnknownOnes) {
  peer_.setDefault({.behaviour = [](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    // The third message has a type the client does not know. It must be dropped without ending the
    // stream, so the reader sees offer, offer, bye.
    const std::vector<std::pair<WebSocketOpcode, std::string>> frames{
        {WebSocketOpcode::text, R"({"type":"offer","sdp":"v=0"})"},
        {WebSocketOpcode::binary, R"({"type":"offer","sdp":"v=0"})"},
        {WebSocketOpcode::text, R"({"type":"renegotiate"})"},
        {WebSocketOpcode::text, R"({"type":"bye"})"}};
    for (const auto& [opcode, body] : frames) {
      auto payload = text(body);
      co_await connection.send(opcode, std::move(payload));
    }
    // Keeps the connection open, so that the client can still send its answer and is the side that
    // closes.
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
  // The send can finish before the peer has recorded the frame, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return peer_.frames().size() == 1; }));
  EXPECT_EQ(decodeJSONBody<SignalingMessage>(peer_.frames()[0].payload), SignalingMessage::answer({.sdp = "v=1"}));
  await(created.receiver->close());
  EXPECT_EQ(next(created.messages), std::nullopt);
  // 1001 is the WebSocket status for "going away". Comparing the whole list also shows that one
  // close code arrived, not several.
  EXPECT_TRUE(eventually([&] { return peer_.closeCodes() == std::vector<std::uint16_t>{1001}; }));
  // After close, a send opens nothing.
  EXPECT_THROW(await(created.receiver->send(SignalingMessage::bye())), DomainError);
  EXPECT_EQ(peer_.connections(), 1);
}

// A consumer that stops reading cannot make the client hold more than the
// unread bounds: one message past either ends the session, and what was
// queued is still delivered.
struct UnreadBoundCase {
  // Becomes the suffix of the GoogleTest name, so it has to be unique within the suite and made of
  // letters, digits or underscores.
  std::string name;
  std::size_t sent;
  std::size_t frameBytes;  // of each message's text frame
  std::size_t delivered;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; otherwise failures would print the raw bytes of the struct.
void PrintTo(const UnreadBoundCase& item, std::ostream* out) { *out << item.name; }

class SignalingUnreadBoundTest : public StreamSocketsTest, public ::testing::WithParamInterface<UnreadBoundCase> {};

TEST_P(SignalingUnreadBoundTest, OneMessagePastTheBoundEndsTheSession) {
  const UnreadBoundCase& param = GetParam();
  // An offer whose frame has exactly frameBytes.
  const std::string head = R"({"type":"offer","sdp":")";
  const std::string tail = R"("})";
  // The fixed parts take 23 and 2 bytes, so a frame of 64 bytes is padded with 39 letters.
  // frameBytes must be at least 25, because the subtraction is unsigned and would wrap round.
  const std::string offer = head + std::string(param.frameBytes - head.size() - tail.size(), 'v') + tail;
  // The flood begins once the socket is proven and read: the client's answer.
  peer_.setDefault({.behaviour = [offer, sent = param.sent](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    co_await connection.next();
    for (std::size_t i = 0; i < sent; ++i) {
      auto payload = text(offer);
      co_await connection.send(WebSocketOpcode::text, std::move(payload));
    }
    co_await connection.hold();
  }});
  auto created = SignalingWebSocketReceiver::create(executor(), request("/v1/sessions/S1/signal"), session(), kTimeout,
                                                    environment());
  await(created.receiver->start());
  await(created.receiver->send(SignalingMessage::answer({.sdp = "v=1"})));
  // Without the end, the drain below would wait for ever. Decoding 16 MiB of
  // JSON takes seconds on a sanitised build: the guard is longer than usual.
  ASSERT_TRUE(eventually([&] { return peer_.closeCodes() == std::vector<std::uint16_t>{1001}; }, std::chrono::minutes(2)));
  // The stream is a by-value parameter, not a capture: parameters are kept in the coroutine's own
  // frame, while captures live in the lambda object. The loop ends when the closed stream gives
  // nullopt.
  auto drain = [](MessageStream<SignalingMessage> messages) -> asio::awaitable<std::size_t> {
    std::size_t offers = 0;
    while (auto message = co_await messages.next()) offers += message->type() == SignalingMessage::Type::offer;
    co_return offers;
  };
  // The message that broke the bound is not delivered, but those queued before it are.
  EXPECT_EQ(await(drain(created.messages)), param.delivered);
  EXPECT_EQ(peer_.connections(), 1);
}

// Count sends one small frame more than the message bound allows. In Bytes, 16 MiB shared by 16
// frames makes 1 MiB each, so the seventeenth is the first that does not fit.
INSTANTIATE_TEST_SUITE_P(
    Bounds, SignalingUnreadBoundTest,
    ::testing::Values(UnreadBoundCase{"Count", SignalingWebSocketReceiver::kMaxUnreadMessages + 1, 64,
                                      SignalingWebSocketReceiver::kMaxUnreadMessages},
                      // 16 frames of the largest size fill the 16 MiB exactly.
                      UnreadBoundCase{"Bytes", 17, SignalingWebSocketReceiver::kMaxMessageSize, 16}),
    [](const auto& info) { return info.param.name; });

TEST_F(StreamSocketsTest, VideoPassesBinaryFramesOnAndIgnoresText) {
  peer_.setDefault({.behaviour = [](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    // The text frame lies between two binary ones, so a receiver that passed it on, or stopped at
    // it, would fail the second read. The last frame is binary with an empty payload.
    const std::vector<std::pair<WebSocketOpcode, Bytes>> frames{
        {WebSocketOpcode::binary, {0xFF, 0xD8, 0xFF, 0xD9}}, {WebSocketOpcode::text, text("status")}, {WebSocketOpcode::binary, {}}};
    for (const auto& [opcode, body] : frames) {
      // body is a reference to const, so a copy is made that can be moved into the send.
      auto payload = body;
      co_await connection.send(opcode, std::move(payload));
    }
    co_await connection.hold();
  }});
  auto created = VideoWebSocketReceiver::create(executor(), request("/v1/simulators/ABC/video"),
                                                session(NetworkServiceType::video), environment());
  await(created.receiver->start());
  EXPECT_EQ(next(created.frames), (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
  // An empty payload still counts as a frame and must not be confused with nullopt, the end of the
  // stream.
  EXPECT_EQ(next(created.frames), Bytes{});
  await(created.receiver->close());
  EXPECT_EQ(next(created.frames), std::nullopt);
  EXPECT_TRUE(eventually([&] { return peer_.closeCodes() == std::vector<std::uint16_t>{1001}; }));
}

TEST_F(StreamSocketsTest, AVideoSocketSilentForThirtySecondsIsDroppedAndReplaced) {
  // The script serves the first connection and the default any later one. Their frames differ, so
  // the test can tell which connection a frame came from.
  peer_.script({{.behaviour = [](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    auto frame = Bytes{0xFF, 0xD8, 0xFF, 0xD9};
    co_await connection.send(WebSocketOpcode::binary, std::move(frame));
    co_await connection.hold();  // then silence
  }}});
  peer_.setDefault({.behaviour = [](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    auto frame = Bytes{1, 2};
    co_await connection.send(WebSocketOpcode::binary, std::move(frame));
    co_await connection.hold();
  }});
  auto created = VideoWebSocketReceiver::create(executor(), request("/v1/simulators/ABC/video"),
                                                session(NetworkServiceType::video), environment());
  await(created.receiver->start());
  EXPECT_EQ(next(created.frames), (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
  // The read that delivered the frame has ended with its time limit; the
  // only sleep now is the next read's limit, which began before any time moved.
  ASSERT_TRUE(eventually([&] { return sleeper_.sleeping() == 1; }));
  EXPECT_GE(requested(VideoWebSocketReceiver::kSilenceLimit), 1u);
  // Time moves only by hand here. The two steps add up to exactly the limit, so the waiting read
  // expires without any real delay.
  sleeper_.advance(VideoWebSocketReceiver::kSilenceLimit - 1s);
  sleeper_.advance(1s);
  // Dropped as timed out, then re-opened after the video back-off's first delay.
  EXPECT_EQ(passBackoff(1), 200ms);
  // These bytes come only from the second connection, and they arrive on the stream created at the
  // start: the consumer need not notice the replacement.
  EXPECT_EQ(next(created.frames), (Bytes{1, 2}));
  EXPECT_EQ(peer_.connections(), 2);
  await(created.receiver->close());
}

TEST_F(StreamSocketsTest, AVideoUpgradeRefusedAsUnknownEndsTheStream) {
  peer_.setDefault({.upgrade = WebSocketPeer::Upgrade::refuse, .status = 404});
  auto created = VideoWebSocketReceiver::create(executor(), request("/v1/simulators/ABC/video"),
                                                session(NetworkServiceType::video), environment());
  await(created.receiver->start());
  // Unlike a silent socket, a 404 is final: the stream ends without another attempt, so the
  // connection count stays at one.
  EXPECT_EQ(next(created.frames), std::nullopt);
  EXPECT_EQ(peer_.connections(), 1);
}

TEST_F(StreamSocketsTest, VideoClosedBeforeItsStartEndsAndOpensNothing) {
  auto created = VideoWebSocketReceiver::create(executor(), request("/v1/simulators/ABC/video"),
                                                session(NetworkServiceType::video), environment());
  // The usual order is reversed on purpose. A start after close must neither revive the receiver
  // nor leave the reader waiting on a stream that never ends.
  await(created.receiver->close());
  await(created.receiver->start());
  EXPECT_EQ(next(created.frames), std::nullopt);
  EXPECT_EQ(peer_.connections(), 0);
}

// The clients put the udid into the socket's path as one percent-encoded
// segment; a udid that would name another route, or whose escapes the
// request-path check refuses ("/", "?", "#"), fails before any traffic.
struct UDIDCase {
  // Used as the test name suffix, so it must be unique and contain no punctuation.
  std::string name;
  std::string socket;  // "command" or "video"
  std::string udid;
  std::optional<std::string> path;  // nothing: refused with badURL
};

class SocketClientURLTest : public testing::SocketFixture, public ::testing::WithParamInterface<UDIDCase> {
 protected:
  // A plain peer whose first connection answers the endpoint probe with 200.
  SocketClientEnvironment clientEnvironment() {
    HostAPIEnvironment api = harness_.environment();
    // The test counts the requests that reach the peer, and a warmer making requests of its own
    // would upset that count.
    api.warmer = nullptr;
    // The transport sleeps on the fixture's hand-moved sleeper, so its waits do not depend on the
    // wall clock.
    api.transport = HTTPTransport{.pool = HTTPSessionPool::create(executor()), .sleep = sleeper_.function()};
    return SocketClientEnvironment{
        .api = api, .pool = WebSocketSessionPool::create(executor()), .executor = executor(), .receiver = environment()};
  }
  // The address appears both as the host's own and as its one stored endpoint. The scheme is http
  // because this peer speaks no TLS.
  HostRef host() const {
    const auto port = static_cast<std::int64_t>(plain_.port());
    return HostRef{.id = "H1", .displayName = "Mac", .host = "127.0.0.1", .port = port,
                   .endpoints = {StoredHostEndpoint{.host = "127.0.0.1", .port = port, .scheme = HostEndpoint::Scheme::http}}};
  }
  HostCredentialsStore credentials() const {
    // The key has to match the id given in host(), and the scheme that of its endpoint.
    return testing::memoryCredentials({{"H1", {.deviceToken = kToken, .scheme = HostEndpoint::Scheme::http}}});
  }

  struct Connected {
    std::function<asio::awaitable<void>()> close;
    std::optional<MessageStream<Bytes>> frames;  // held: letting the stream go ends the socket
  };

  // Any value other than "command" takes the video branch. The strings are taken by value, so they
  // live in the coroutine's frame and do not depend on the caller's while it is suspended.
  asio::awaitable<Connected> connect(std::string socket, std::string udid) {
    if (socket == "command") {
      auto client = HostControlClient::live(credentials(), kTimeout, false, clientEnvironment());
      auto connecting = client.connect(host(), std::move(udid));
      HostControlSession session = co_await std::move(connecting);
      co_return Connected{.close = session.close};
    }
    auto client = HostVideoClient::live(credentials(), kTimeout, false, clientEnvironment());
    auto connecting = client.connect(host(), std::move(udid));
    HostVideoSession session = co_await std::move(connecting);
    co_return Connected{.close = session.close, .frames = std::move(session.frames)};
  }

  // If there is no line end, find gives npos and substr returns the whole head.
  static std::string requestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

  testing::APIHarness harness_;
  WebSocketPeer plain_;
};

TEST_P(SocketClientURLTest, TheUDIDIsOneEncodedSegment) {
  const auto& param = GetParam();
  // Refusing the upgrade with status 200 makes the peer give an ordinary HTTP answer, which is
  // what the probe needs. The script has this one entry, so the socket's own upgrade gets the
  // default behaviour.
  plain_.script({{.upgrade = WebSocketPeer::Upgrade::refuse, .status = 200}});  // the probe
  auto connecting = start(connect(param.socket, param.udid));
  ASSERT_TRUE(eventually([&] { return ready(connecting); }));
  if (!param.path) {
    try {
      // get() rethrows what the coroutine threw. Reaching the next line means that the udid was
      // let through.
      connecting.get();
      ADD_FAILURE() << "connected";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.code(), URLErrorCode::badURL);
    }
    // Not even the probe may be sent, so the udid has to be checked before the client looks for an
    // endpoint.
    EXPECT_EQ(plain_.connections(), 0);
    return;
  }
  auto connected = connecting.get();
  // The first request is the probe and the second the socket's upgrade; the checks below rely on
  // that order.
  ASSERT_TRUE(eventually([&] { return plain_.upgradeRequests().size() == 2; }));
  const auto requests = plain_.upgradeRequests();
  EXPECT_EQ(requestLine(requests[0]), "GET /v1/host HTTP/1.1");
  EXPECT_EQ(requestLine(requests[1]), "GET " + *param.path + " HTTP/1.1");
  await(connected.close());
}

// In "A B%C:D@E+F" the space becomes %20, the percent sign %25, and ":", "@" and "+" become %3A,
// %40 and %2B. ".." holds nothing to escape, so encoding alone would let it through, and
// "/v1/simulators/../command" would resolve to "/v1/command".
INSTANTIATE_TEST_SUITE_P(
    UDIDs, SocketClientURLTest,
    ::testing::Values(
        UDIDCase{"ControlReserved", "command", "A B%C:D@E+F", "/v1/simulators/A%20B%25C%3AD%40E%2BF/command"},
        UDIDCase{"VideoReserved", "video", "A B%C:D@E+F", "/v1/simulators/A%20B%25C%3AD%40E%2BF/video"},
        UDIDCase{"ControlPlain", "command", "3F2A-11B0", "/v1/simulators/3F2A-11B0/command"},
        UDIDCase{"ControlSlash", "command", "A/../../host", std::nullopt},
        UDIDCase{"VideoQuery", "video", "A?token=x", std::nullopt},
        UDIDCase{"ControlFragment", "command", "A#B", std::nullopt},
        UDIDCase{"ControlDotDot", "command", "..", std::nullopt},
        UDIDCase{"VideoDotDot", "video", "..", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaran
