// The control socket receiver against a scripted peer on loopback TLS.

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include "client/control_websocket_receiver.h"
#include "client/domain_error.h"
#include "client/host_http_status_error.h"
#include "client/http_json_coders.h"
#include "client/support/socket_fixture.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::PeerBehaviour;
using testing::WebSocketPeer;
using testing::WebSocketPeerConnection;
using testing::eventually;
using Bytes = std::vector<std::uint8_t>;

CommandEnvelope tap(std::int64_t ts) {
  return CommandEnvelope{.ts = ts, .udid = "ABC", .payload = CommandPayload::tap({.x = 0.5, .y = 0.25}), .lockToken = "lock"};
}

Bytes ackJSON(std::int64_t ts, bool ok = true, std::optional<std::string> error = std::nullopt) {
  return encodeJSONBody(CommandAck{.ts = ts, .ok = ok, .error = std::move(error)});
}

std::int64_t urlCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DomainError& domain) {
    return domain.code();
  } catch (...) {
    return 0;
  }
}

template <class T>
std::exception_ptr failureOf(std::future<T>& future) {
  try {
    future.get();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Waits for `count` commands, then answers them in reverse order.
PeerBehaviour acknowledgingInReverse(std::size_t count) {
  return [count](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    std::vector<std::int64_t> stamps;
    while (stamps.size() < count) {
      auto frame = co_await connection.next();
      if (!frame) co_return;
      stamps.push_back(decodeJSONBody<CommandEnvelope>(frame->payload).ts);
    }
    for (auto it = stamps.rbegin(); it != stamps.rend(); ++it) {
      auto json = ackJSON(*it);
      co_await connection.send(WebSocketOpcode::text, std::move(json));
    }
    co_await connection.hold();
  };
}

PeerBehaviour silent() {
  return [](WebSocketPeerConnection& connection) -> asio::awaitable<void> { co_await connection.hold(); };
}

class ControlSocketTest : public testing::SocketFixture {
 protected:
  std::shared_ptr<ControlWebSocketReceiver> makeReceiver() {
    return ControlWebSocketReceiver::create(executor(), request("/v1/simulators/ABC/command"), session(), kTimeout,
                                            environment());
  }
  std::shared_ptr<ControlWebSocketReceiver> connected() {
    auto receiver = makeReceiver();
    await(receiver->connect());
    return receiver;
  }
};

TEST_F(ControlSocketTest, ASendIsAcknowledgedOverAnAuthenticatedUpgrade) {
  auto receiver = connected();
  const CommandAck ack = await(receiver->send(tap(101)));
  EXPECT_EQ(ack.ts, 101);
  EXPECT_TRUE(ack.ok);
  const auto upgrades = peer_.upgradeRequests();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_NE(upgrades[0].find("GET /v1/simulators/ABC/command HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(upgrades[0].find("Authorization: Bearer " + kToken + "\r\n"), std::string::npos);
  EXPECT_NE(upgrades[0].find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  const auto frames = peer_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, WebSocketOpcode::text);
  EXPECT_EQ(decodeJSONBody<CommandEnvelope>(frames[0].payload), tap(101));
  await(receiver->close());
  EXPECT_TRUE(eventually([&] { return peer_.closeCodes() == std::vector<std::uint16_t>{1001}; }));
}

TEST_F(ControlSocketTest, AcknowledgementsOutOfOrderReachTheirOwnSenders) {
  peer_.setDefault({.behaviour = acknowledgingInReverse(2)});
  auto receiver = connected();
  auto first = start(receiver->send(tap(1)));
  auto second = start(receiver->send(tap(2)));
  EXPECT_EQ(first.get().ts, 1);
  EXPECT_EQ(second.get().ts, 2);
  await(receiver->close());
}

TEST_F(ControlSocketTest, ARefusingAcknowledgementIsReturnedAsItCame) {
  peer_.setDefault({.behaviour = [](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    for (;;) {
      auto frame = co_await connection.next();
      if (!frame) break;
      const auto ts = decodeJSONBody<CommandEnvelope>(frame->payload).ts;
      auto junk = encodeJSONBody(std::string("not an ack"));
      co_await connection.send(WebSocketOpcode::text, std::move(junk));
      auto refusal = ackJSON(ts, false, "lock_required");
      co_await connection.send(WebSocketOpcode::binary, std::move(refusal));
    }
  }});
  auto receiver = connected();
  const CommandAck ack = await(receiver->send(tap(7)));
  EXPECT_FALSE(ack.ok);
  EXPECT_EQ(ack.error, "lock_required");
  await(receiver->close());
}

TEST_F(ControlSocketTest, NoAcknowledgementTimesOutAndALateOneIsDropped) {
  // The acknowledgement of the first command comes only after the second
  // command, long after its waiter has given up.
  peer_.setDefault({.behaviour = [](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    std::vector<std::int64_t> stamps;
    while (stamps.size() < 2) {
      auto frame = co_await connection.next();
      if (!frame) co_return;
      stamps.push_back(decodeJSONBody<CommandEnvelope>(frame->payload).ts);
    }
    for (const auto ts : stamps) {
      auto json = ackJSON(ts);
      co_await connection.send(WebSocketOpcode::text, std::move(json));
    }
    co_await connection.hold();
  }});
  auto receiver = connected();
  const auto limits = requested(kTimeout);  // the opening's ping
  auto pending = start(receiver->send(tap(5)));
  ASSERT_TRUE(eventually([&] { return peer_.frames().size() == 1 && requested(kTimeout) == limits + 1; }));
  sleeper_.advance(kTimeout - 1ms);
  sleeper_.advance(1ms);
  ASSERT_TRUE(eventually([&] { return ready(pending); }));
  EXPECT_EQ(urlCode(failureOf(pending)), URLErrorCode::timedOut);
  // The late acknowledgement of 5 finds no waiter; 6 gets its own.
  EXPECT_EQ(await(receiver->send(tap(6))).ts, 6);
  EXPECT_EQ(peer_.connections(), 1);
  await(receiver->close());
}

TEST_F(ControlSocketTest, ADuplicateTimestampFailsAtOnceAndWritesNothing) {
  peer_.setDefault({.behaviour = silent()});
  auto receiver = connected();
  auto waiting = start(receiver->send(tap(9)));
  ASSERT_TRUE(eventually([&] { return peer_.frames().size() == 1; }));
  EXPECT_THROW(await(receiver->send(tap(9))), ControlSocketError);
  EXPECT_EQ(peer_.frames().size(), 1u);
  await(receiver->close());
  EXPECT_EQ(urlCode(failureOf(waiting)), URLErrorCode::cancelled);
}

TEST_F(ControlSocketTest, CloseCancelsEveryWaiterAndLaterSendsOpenNothing) {
  peer_.setDefault({.behaviour = silent()});
  auto receiver = connected();
  std::vector<std::future<CommandAck>> waiting;
  for (int ts = 1; ts <= 3; ++ts) waiting.push_back(start(receiver->send(tap(ts))));
  ASSERT_TRUE(eventually([&] { return peer_.frames().size() == 3; }));
  await(receiver->close());
  for (auto& future : waiting) EXPECT_EQ(urlCode(failureOf(future)), URLErrorCode::cancelled);
  auto after = start(receiver->send(tap(4)));
  EXPECT_EQ(urlCode(failureOf(after)), URLErrorCode::notConnectedToInternet);
  EXPECT_EQ(peer_.connections(), 1);
}

TEST_F(ControlSocketTest, AHostThatNeverPongsFailsTheOpeningWithTimedOut) {
  peer_.setDefault({.answerPings = false, .behaviour = silent()});
  auto receiver = makeReceiver();
  auto connecting = start(receiver->connect());
  ASSERT_TRUE(eventually([&] { return peer_.pingsSeen() == 1 && requested(kTimeout) == 1; }));
  sleeper_.advance(kTimeout);
  ASSERT_TRUE(eventually([&] { return ready(connecting); }));
  EXPECT_EQ(urlCode(failureOf(connecting)), URLErrorCode::timedOut);
  EXPECT_TRUE(eventually([&] { return peer_.closeCodes() == std::vector<std::uint16_t>{1001}; }));
}

TEST_F(ControlSocketTest, AWrongAcceptValueIsABadServerResponse) {
  peer_.setDefault({.upgrade = WebSocketPeer::Upgrade::wrongAccept});
  auto receiver = makeReceiver();
  auto connecting = start(receiver->connect());
  EXPECT_EQ(urlCode(failureOf(connecting)), URLErrorCode::badServerResponse);
}

// A refusal's body is kept up to 64 KiB: a longer JSON body is cut, no
// longer parses, and is read as JSON cut short; its token shows neither way.
TEST_F(ControlSocketTest, ARefusalBodyCutShortShowsNoSecret) {
  for (const std::size_t filler : {1000u, 70000u}) {
    const std::string body = R"({"data":{"sessionToken":"abc123","trace":")" + std::string(filler, 'x') + R"("}})";
    peer_.setDefault({.upgrade = WebSocketPeer::Upgrade::refuse, .status = 403, .body = body});
    auto receiver = makeReceiver();
    auto connecting = start(receiver->connect());
    try {
      std::rethrow_exception(failureOf(connecting));
    } catch (const HostHTTPStatusError& error) {
      EXPECT_EQ(error.statusCode(), 403);
      EXPECT_EQ(error.bodyPreview().find("abc123"), std::string::npos) << error.bodyPreview();
      EXPECT_TRUE(error.bodyPreview().starts_with(R"({"data":{)")) << error.bodyPreview();
      EXPECT_NE(error.bodyPreview().find(R"("sessionToken":"<redacted>")"), std::string::npos) << error.bodyPreview();
    } catch (...) {
      ADD_FAILURE() << "not the refusal, body of " << body.size() << " bytes";
    }
  }
}

struct RefusalCase {
  int status;
  bool final;
};

class ControlSocketRefusalTest : public ControlSocketTest, public ::testing::WithParamInterface<RefusalCase> {};

// The socket drops under a waiting command; the reconnect's upgrade is refused.
TEST_P(ControlSocketRefusalTest, FinalRefusalsEndTheConnectionOthersKeepTheBackoff) {
  const auto [status, final] = GetParam();
  peer_.script({{.behaviour = [](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    co_await connection.next();  // the command, then the socket drops
  }}});
  peer_.setDefault({.upgrade = WebSocketPeer::Upgrade::refuse, .status = status});
  auto receiver = connected();
  auto waiting = start(receiver->send(tap(1)));
  EXPECT_EQ(passBackoff(1), 500ms);
  ASSERT_TRUE(eventually([&] { return peer_.connections() == 2; }));
  if (final) {
    ASSERT_TRUE(eventually([&] { return ready(waiting); }));
    auto failure = failureOf(waiting);
    try {
      std::rethrow_exception(failure);
    } catch (const HostHTTPStatusError& error) {
      EXPECT_EQ(error.statusCode(), status);
    } catch (...) {
      ADD_FAILURE() << "not the refusal";
    }
    EXPECT_THROW(await(receiver->send(tap(2))), HostHTTPStatusError);
    EXPECT_EQ(peer_.connections(), 2);
    EXPECT_EQ(backoffSleeps().size(), 1u);
  } else {
    // The refusal keeps the back-off: the next delay doubles and another
    // upgrade follows; the waiter is still waiting (its 3 s have not passed)
    // and ends by close(), never by the refusal.
    EXPECT_EQ(passBackoff(2), 1000ms);
    ASSERT_TRUE(eventually([&] { return peer_.connections() == 3; }));
    EXPECT_FALSE(ready(waiting));
    await(receiver->close());
    EXPECT_EQ(urlCode(failureOf(waiting)), URLErrorCode::cancelled);
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, ControlSocketRefusalTest,
                         ::testing::Values(RefusalCase{401, true}, RefusalCase{403, true}, RefusalCase{404, true},
                                           RefusalCase{410, true}, RefusalCase{500, false}, RefusalCase{429, false}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(ControlSocketTest, AHalfOpenSocketIsReplacedAfterItsKeepAlivePingGoesUnanswered) {
  peer_.script({{.behaviour = silent()}});  // the replacement acknowledges
  auto receiver = connected();
  peer_.setAnswerPings(false);
  // 15 s pause, then a ping whose pong never comes: 3 s later the socket is replaced.
  ASSERT_TRUE(eventually([&] { return requested(15s) == 1; }));
  sleeper_.advance(15s);
  ASSERT_TRUE(eventually([&] { return peer_.pingsSeen() == 2 && requested(kTimeout) == 2; }));
  peer_.setAnswerPings(true);
  sleeper_.advance(kTimeout);
  EXPECT_TRUE(eventually([&] { return peer_.closeCodes() == std::vector<std::uint16_t>{1001}; }));
  // The keep-alive's failure and the receive loop's, on the socket it
  // dropped, wait out one pause: the back-off's first step.
  EXPECT_EQ(passBackoff(1), 500ms);
  ASSERT_TRUE(eventually([&] { return peer_.connections() == 2 && peer_.pingsSeen() == 3; }));
  EXPECT_EQ(backoffSleeps().size(), 1u);
  EXPECT_EQ(await(receiver->send(tap(1))).ts, 1);
  await(receiver->close());
}

TEST_F(ControlSocketTest, BestEffortSendsTouchFramesAndJSONAsBinary) {
  peer_.setDefault({.behaviour = silent()});
  auto receiver = connected();
  MultiTouchPayload touches{.events = {TouchEvent{.id = 1, .x = 0.1, .y = 0.2}, TouchEvent{.id = 2, .x = 0.3, .y = 0.4}}};
  await(receiver->sendBestEffort(CommandEnvelope{.ts = 1, .udid = "ABC", .payload = CommandPayload::multiTouch(touches)}));
  await(receiver->sendBestEffort(tap(2)));
  ASSERT_TRUE(eventually([&] { return peer_.frames().size() == 2; }));
  const auto frames = peer_.frames();
  EXPECT_EQ(frames[0].opcode, WebSocketOpcode::binary);
  EXPECT_EQ(Bytes(frames[0].payload.begin(), frames[0].payload.begin() + 3), (Bytes{'T', 'S', 'T'}));
  EXPECT_EQ(frames[1].opcode, WebSocketOpcode::binary);
  EXPECT_EQ(decodeJSONBody<CommandEnvelope>(frames[1].payload), tap(2));
  await(receiver->close());
}

// The bytes followed by the first two bytes of a four-byte character.
Bytes cutAtTheEnd(Bytes bytes) {
  bytes.insert(bytes.end(), {0xF0, 0x9F});
  return bytes;
}

struct BrokenFrameCase {
  std::string name;
  Bytes frame;  // the answer to the first command
  std::uint16_t closeCode;
};

void PrintTo(const BrokenFrameCase& item, std::ostream* out) { *out << item.name; }

class ControlSocketBrokenFrameTest : public ControlSocketTest, public ::testing::WithParamInterface<BrokenFrameCase> {};

TEST_P(ControlSocketBrokenFrameTest, DropsTheSocketWithItsCloseCodeAndReconnects) {
  const BrokenFrameCase& param = GetParam();
  peer_.script({{.behaviour = [frame = param.frame](WebSocketPeerConnection& connection) -> asio::awaitable<void> {
    co_await connection.next();
    auto raw = frame;
    co_await connection.sendRaw(std::move(raw));
    co_await connection.hold();
  }}});
  auto receiver = connected();
  auto dropped = start(receiver->send(tap(1)));
  EXPECT_TRUE(eventually([&] { return peer_.closeCodes() == std::vector<std::uint16_t>{param.closeCode}; }));
  // The receiver reconnects after the first delay; the new socket acknowledges.
  EXPECT_EQ(passBackoff(1), 500ms);
  ASSERT_TRUE(eventually([&] { return peer_.connections() == 2; }));
  EXPECT_EQ(await(receiver->send(tap(2))).ts, 2);
  await(receiver->close());
  EXPECT_EQ(urlCode(failureOf(dropped)), URLErrorCode::cancelled);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ControlSocketBrokenFrameTest,
    ::testing::Values(
        BrokenFrameCase{"Masked", WebSocketFrameEncoder::encode(WebSocketOpcode::text, Bytes{'x'}, {1, 2, 3, 4}), 1002},
        // An acknowledgement whose text is cut inside a character is not skipped as junk (RFC 6455, 8.1).
        BrokenFrameCase{"TextNotUTF8", WebSocketFrameEncoder::encode(WebSocketOpcode::text, cutAtTheEnd(ackJSON(1))), 1007}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaran
