// The signaling socket and the open-channel record on a live server over
// loopback TLS, with the real registry, hub and locks and a recording session
// manager.

#include "host_services/host_signaling_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>

#include "host_core/host_control_lock_manager.h"
#include "host_core/pairing_records.h"
#include "host_services/host_http_routes.h"
#include "host_services/host_http_server.h"
#include "host_services/support/recording_sessions.h"
#include "host_services/support/server_fixture.h"
#include "host_services/support/socket_client.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::closeCode;
using testing::SocketClient;
using Kind = ChannelKind;
using Channel = HostHTTPServer::OpenChannel;

const std::string kSignalingUDID = "5C3D5B2E-7F21-4A57-9B3C-2D1E0F9A8B7C";

std::string signalingText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

asio::awaitable<void> readSignalUntilClosed(HostStreamConnection connection) {
  try {
    while (co_await connection.receive(1, 1024)) {
    }
  } catch (const std::exception&) {
  }
}

class SignalingSocket : public testing::ServerTest {
 protected:
  SignalingSocket() {
    inventory->setSimulators({testing::simulator(kSignalingUDID)});
    auto parts = collaborators(HostServerSecurity::tls(testing::makeTestIdentity()));
    parts.controlLocks = locks;
    parts.webRTCManager = sessions;
    auto routed = settings();
    routed.routes = HostRoutes::standardRoutes();
    // The video socket's loop is not the server's own: it knows nothing of
    // the server's requests and is ended from outside.
    routed.channels.video = [](HostStreamConnection connection, std::string) { return readSignalUntilClosed(connection); };
    server = HostHTTPServer::create(executor(), std::move(parts), std::move(routed));
    port = startServer(server);
    session = run(registry->registerStream(kSignalingUDID, "webrtc", clientID(a))).id;
  }
  ~SignalingSocket() override { run(server->stop()); }

  SocketClient signaling(const std::string& token) { return SocketClient(port, "/v1/sessions/" + session + "/signal", token); }
  SocketClient command(const std::string& token) { return SocketClient(port, "/v1/simulators/" + kSignalingUDID + "/command", token); }
  SocketClient video(const std::string& token) { return SocketClient(port, "/v1/simulators/" + kSignalingUDID + "/video", token); }

  std::vector<Channel> channels() { return run(server->openChannels()); }
  bool waitForChannels(std::size_t count) {
    return waitUntil([&] { return channels().size() == count; });
  }
  // The socket is still served: a ping is answered.
  static bool answersPing(SocketClient& socket) {
    socket.send(WebSocketOpcode::ping, "still");
    auto pong = socket.receive();
    return pong && pong->opcode == WebSocketOpcode::pong && signalingText(pong->payload) == "still";
  }
  std::vector<SignalingMessage::Type> receivedTypes() {
    std::vector<SignalingMessage::Type> types;
    for (const auto& [id, message] : sessions->received()) types.push_back(message.type());
    return types;
  }

  std::shared_ptr<HostControlLockManager> locks = HostControlLockManager::create(executor(), clock.source(), 30s);
  std::shared_ptr<testing::RecordingSessions> sessions = std::make_shared<testing::RecordingSessions>();
  std::shared_ptr<HostHTTPServer> server;
  std::uint16_t port = 0;
  std::string a = pairClient();
  std::string b = pairClient();
  std::string session;
};

const std::string kOffer = R"({"type":"offer","sdp":"v=0 offer"})";
const std::string kAnswer = R"({"sdp":"v=0 answer","type":"answer"})";

TEST_F(SignalingSocket, CarriesTheViewersMessagesAndTheHostsToEverySocket) {
  SocketClient first = signaling(a);
  SocketClient second = signaling(a);
  ASSERT_EQ(first.status, "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(waitUntil([&] { return sessions->attachedCount() == 2; }));

  // The manager answers the offer through the hub: both sockets get the answer.
  first.send(WebSocketOpcode::text, kOffer);
  EXPECT_EQ(first.ack(), kAnswer);
  EXPECT_EQ(second.ack(), kAnswer);

  // Ignored: JSON that is no message, binary, pong.
  first.send(WebSocketOpcode::text, R"({"type":"hello"})");
  first.send(WebSocketOpcode::binary, kOffer);
  first.send(WebSocketOpcode::pong, "");
  first.send(WebSocketOpcode::ping, "12345");
  auto pong = first.receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, WebSocketOpcode::pong);
  EXPECT_EQ(signalingText(pong->payload), "12345");
  second.send(WebSocketOpcode::text, R"({"type":"ice","candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0"})");
  EXPECT_TRUE(answersPing(second));
  EXPECT_THAT(receivedTypes(), ::testing::ElementsAre(SignalingMessage::Type::offer, SignalingMessage::Type::ice));
  EXPECT_TRUE(sessions->closed().empty());
}

TEST_F(SignalingSocket, ClosingEitherSocketEndsTheSessionOnceAndNothingFollowsItsCloseFrame) {
  ASSERT_TRUE(run(locks->acquire(kSignalingUDID, clientID(a))));
  SocketClient first = signaling(a);
  SocketClient second = signaling(a);
  ASSERT_TRUE(waitUntil([&] { return sessions->attachedCount() == 2; }));

  // A close with a code and a reason gets an empty close back, then nothing:
  // the socket left the hub before its close frame, so the session's bye
  // reaches only the other socket, which closes after it.
  first.send(WebSocketOpcode::close, std::string("\x03\xE8") + "done");
  EXPECT_EQ(first.closePayload(), std::vector<std::uint8_t>{});
  EXPECT_TRUE(first.ended());
  EXPECT_EQ(second.ack(), R"({"type":"bye"})");
  EXPECT_EQ(sessions->closed(), std::vector<std::string>{session});
  EXPECT_EQ(run(registry->stream(session)), std::nullopt);
  // The owner streams the simulator no more: its lock goes too.
  EXPECT_TRUE(run(locks->lockOwners()).empty());

  EXPECT_EQ(second.closePayload(), closeCode(1000));
  EXPECT_TRUE(second.ended());
  EXPECT_TRUE(waitForChannels(0));
  EXPECT_EQ(sessions->closed().size(), 1u);
  EXPECT_EQ(run(hub->peerCount()), 0u);
}

TEST_F(SignalingSocket, AByeIsHandledBeforeTheCloseFrame) {
  // The owner streams the simulator through a second session: its lock stays.
  run(registry->registerStream(kSignalingUDID, "webrtc", clientID(a)));
  ASSERT_TRUE(run(locks->acquire(kSignalingUDID, clientID(a))));
  SocketClient socket = signaling(a);
  socket.send(WebSocketOpcode::text, R"({"type":"bye"})");
  EXPECT_EQ(socket.closePayload(), std::vector<std::uint8_t>{});
  EXPECT_TRUE(socket.ended());
  EXPECT_THAT(receivedTypes(), ::testing::ElementsAre(SignalingMessage::Type::bye));
  EXPECT_TRUE(waitUntil([&] { return sessions->closed().size() == 1; }));
  EXPECT_EQ(run(registry->stream(session)), std::nullopt);
  EXPECT_EQ(run(locks->lockOwners()).at(kSignalingUDID), clientID(a));
}

// Mend: a refused offer ended nothing but the viewer's hopes; the socket, and
// with it the session, stayed open under the viewer's pings.
TEST_F(SignalingSocket, ARefusedOfferEndsTheSocketAfterTheHostsByeAndTheSessionWithIt) {
  ASSERT_TRUE(run(locks->acquire(kSignalingUDID, clientID(a))));
  sessions->refusedOffers = {"v=0 refused"};
  SocketClient refused = signaling(a);
  SocketClient other = signaling(a);
  ASSERT_TRUE(waitUntil([&] { return sessions->attachedCount() == 2; }));

  refused.send(WebSocketOpcode::text, R"({"type":"offer","sdp":"v=0 refused"})");
  // The host's bye with its reason is the socket's last message, then its close.
  EXPECT_EQ(refused.ack(), R"({"reason":"offer_refused","type":"bye"})");
  EXPECT_EQ(refused.closePayload(), std::vector<std::uint8_t>{});
  EXPECT_TRUE(refused.ended());
  // The session's other socket hears the bye too.
  EXPECT_EQ(other.ack(), R"({"reason":"offer_refused","type":"bye"})");
  EXPECT_THAT(receivedTypes(), ::testing::ElementsAre(SignalingMessage::Type::offer));
  EXPECT_TRUE(waitUntil([&] { return sessions->closed() == std::vector<std::string>{session}; }));
  EXPECT_EQ(run(registry->stream(session)), std::nullopt);
  // The other socket closes after the bye too, and either socket's end may
  // release the lock, just after the close.
  EXPECT_TRUE(waitUntil([&] { return run(locks->lockOwners()).empty(); }));
  EXPECT_EQ(other.closePayload(), closeCode(1000));
  EXPECT_TRUE(other.ended());
}

// Mend: after a DELETE or the client's newer session the host's bye was the
// socket's last message, yet the socket stayed open until the viewer closed
// it (80 s seen). Each socket of the session now closes after the bye (1000),
// as it does after a refused offer's, with the viewer silent.
TEST_F(SignalingSocket, TheHostsByeIsFollowedByTheSocketsClose) {
  const struct {
    const char* name;
    HTTPMethod method;
    bool create;  // the client's newer session on the simulator, else DELETE
  } cases[] = {
      {"DELETE", HTTPMethod::delete_, false},
      // This manager cannot create sessions: the newer one answers 409, after it has ended the older.
      {"a newer session", HTTPMethod::post, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.create) session = run(registry->registerStream(kSignalingUDID, "webrtc", clientID(a))).id;
    const auto attached = sessions->attachedCount();
    SocketClient first = signaling(a);
    SocketClient second = signaling(a);
    ASSERT_TRUE(waitUntil([&] { return sessions->attachedCount() == attached + 2; }));

    HTTPRequest request{.method = c.method,
                        .path = c.create ? "/v1/simulators/" + kSignalingUDID + "/sessions" : "/v1/sessions/" + session};
    request.headers["Authorization"] = "Bearer " + a;
    if (c.create) {
      const std::string body = R"({"mode":"webrtc","quality":"high","fps":30})";
      request.body.assign(body.begin(), body.end());
    }
    run(server->route(std::move(request)));

    for (SocketClient* socket : {&first, &second}) {
      EXPECT_EQ(socket->ack(), R"({"type":"bye"})");
      EXPECT_EQ(socket->closePayload(), closeCode(1000));
      EXPECT_TRUE(socket->ended());
    }
    EXPECT_TRUE(waitForChannels(0));
    EXPECT_EQ(run(hub->peerCount()), 0u);
    EXPECT_EQ(run(registry->stream(session)), std::nullopt);
  }
}

TEST_F(SignalingSocket, FramingFaultsCloseTheSocketAndEndTheSession) {
  {
    // Exactly the limit is read (and ignored: it is no message).
    SocketClient socket = signaling(a);
    socket.send(WebSocketOpcode::text, std::string(kSignalingSocketMaxPayload, ' '));
    EXPECT_TRUE(answersPing(socket));
    // A masked text frame announcing one byte more.
    socket.sendRaw(std::string("\x81\xFF\x00\x00\x00\x00\x00\x10\x00\x01\x00\x00\x00\x00", 14));
    EXPECT_EQ(socket.closePayload(), closeCode(1009));
    EXPECT_TRUE(socket.ended());
    EXPECT_TRUE(waitUntil([&] { return sessions->closed().size() == 1; }));
  }
  session = run(registry->registerStream(kSignalingUDID, "webrtc", clientID(a))).id;
  {
    // An unmasked client frame breaks the rules.
    SocketClient socket = signaling(a);
    socket.sendRaw(std::string("\x81\x01x", 3));
    EXPECT_EQ(socket.closePayload(), closeCode(1002));
    EXPECT_TRUE(socket.ended());
    EXPECT_TRUE(waitUntil([&] { return sessions->closed().size() == 2; }));
  }
  session = run(registry->registerStream(kSignalingUDID, "webrtc", clientID(a))).id;
  {
    // Text that is not UTF-8 is no message to skip: the socket fails (RFC 6455, 8.1).
    SocketClient socket = signaling(a);
    socket.send(WebSocketOpcode::text, "{\"type\":\"bye\xC3\x28\"}");
    EXPECT_EQ(socket.closePayload(), closeCode(1007));
    EXPECT_TRUE(socket.ended());
    EXPECT_TRUE(waitUntil([&] { return sessions->closed().size() == 3; }));
    EXPECT_THAT(receivedTypes(), ::testing::IsEmpty());
  }
}

TEST_F(SignalingSocket, AVanishedViewerIsClosedAfterTheIdleLimitAndItsSessionEnds) {
  SocketClient socket = signaling(a);
  ASSERT_TRUE(answersPing(socket));
  std::optional<WebSocketFrame> frame;
  for (int attempt = 0; attempt < 100 && !frame; ++attempt) {
    sleeper.advance(61s);
    frame = socket.receive(200ms);
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, WebSocketOpcode::close);
  EXPECT_EQ(frame->payload, closeCode(1001));
  EXPECT_TRUE(socket.ended());
  EXPECT_TRUE(waitUntil([&] { return sessions->closed() == std::vector<std::string>{session}; }));
}

TEST_F(SignalingSocket, TheOwnersDecisionsCloseTheChannelsWhoseRightIsGone) {
  SocketClient aCommand = command(a);
  SocketClient aSignaling = signaling(a);
  SocketClient aVideo = video(a);
  SocketClient bCommand = command(b);
  ASSERT_TRUE(waitForChannels(4));
  const auto aID = clientID(a), bID = clientID(b);
  EXPECT_THAT(channels(), ::testing::UnorderedElementsAre(
                              Channel{Kind::command, kSignalingUDID, "", aID}, Channel{Kind::signaling, kSignalingUDID, session, aID},
                              Channel{Kind::video, kSignalingUDID, "", aID}, Channel{Kind::command, kSignalingUDID, "", bID}));

  // A viewer may not control: its command socket goes, nothing else.
  ASSERT_TRUE(run(server->setRole(HostClientRole::viewer, aID)));
  EXPECT_EQ(aCommand.closePayload(), closeCode(1008));
  EXPECT_TRUE(aCommand.ended());
  EXPECT_TRUE(waitForChannels(3));
  EXPECT_TRUE(answersPing(aSignaling));

  // Streaming forbidden: whatever shows the simulator goes; control stays.
  run(server->setSimulatorAccess(HostSimulatorAccess{false, true}, kSignalingUDID));
  // The session's bye may come first; nothing comes after the close frame.
  auto frame = aSignaling.receive();
  if (frame && frame->opcode == WebSocketOpcode::text) {
    EXPECT_EQ(signalingText(frame->payload), R"({"type":"bye"})");
    frame = aSignaling.receive();
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, WebSocketOpcode::close);
  EXPECT_EQ(frame->payload, closeCode(1008));
  EXPECT_EQ(aVideo.closePayload(), closeCode(1008));
  EXPECT_TRUE(aSignaling.ended());
  EXPECT_TRUE(aVideo.ended());
  EXPECT_TRUE(waitForChannels(1));
  EXPECT_EQ(sessions->closed(), std::vector<std::string>{session});
  EXPECT_TRUE(answersPing(bCommand));

  // Control forbidden: the command sockets go.
  run(server->setSimulatorAccess(HostSimulatorAccess{false, false}, kSignalingUDID));
  EXPECT_EQ(bCommand.closePayload(), closeCode(1008));
  EXPECT_TRUE(bCommand.ended());
  EXPECT_TRUE(waitForChannels(0));

  // An upgrade whose right is gone is refused before it becomes a channel.
  SocketClient refused = command(b);
  EXPECT_EQ(refused.status, "HTTP/1.1 403 Forbidden");
}

// A decision that comes while a channel opens: the upgrade is refused, or the
// channel opens and is closed with 1008 (a signaling socket may get its
// session's bye first), and nothing follows the close frame.
TEST_F(SignalingSocket, AnOwnersDecisionWhileAChannelOpensRefusesItOrClosesIt) {
  const auto bID = clientID(b);
  auto expectRefusedOrClosed = [this](SocketClient& socket, const char* what) {
    if (socket.status != "HTTP/1.1 101 Switching Protocols") {
      EXPECT_THAT(socket.status, ::testing::AnyOf("HTTP/1.1 403 Forbidden", "HTTP/1.1 404 Not Found")) << what;
      return;
    }
    auto frame = socket.receive();
    if (frame && frame->opcode == WebSocketOpcode::text) {
      EXPECT_EQ(signalingText(frame->payload), R"({"type":"bye"})") << what;
      frame = socket.receive();
    }
    ASSERT_TRUE(frame) << what;
    EXPECT_EQ(frame->opcode, WebSocketOpcode::close) << what;
    EXPECT_EQ(frame->payload, closeCode(1008)) << what;
    EXPECT_TRUE(socket.ended()) << what;
    EXPECT_TRUE(waitForChannels(0)) << what;
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Control taken away while a command socket opens.
    ASSERT_TRUE(run(server->setRole(HostClientRole::controller, bID)));
    std::optional<SocketClient> socket;
    std::thread opener([&] { socket.emplace(command(b)); });
    ASSERT_TRUE(run(server->setRole(HostClientRole::viewer, bID)));
    opener.join();
    expectRefusedOrClosed(*socket, "command");

    // Streaming forbidden while a signaling socket opens on a new session.
    run(server->setSimulatorAccess(HostSimulatorAccess{true, true}, kSignalingUDID));
    session = run(registry->registerStream(kSignalingUDID, "webrtc", clientID(a))).id;
    socket.reset();
    opener = std::thread([&] { socket.emplace(signaling(a)); });
    run(server->setSimulatorAccess(HostSimulatorAccess{false, true}, kSignalingUDID));
    opener.join();
    expectRefusedOrClosed(*socket, "signaling");
  }
  EXPECT_TRUE(waitUntil([&] { return run(hub->peerCount()) == 0; }));
}

TEST(ChannelCloseRequest, EndsAWaitOrASleepAtOnceAndKeepsTheFirstCode) {
  asio::thread_pool pool(2);
  auto runOnPool = [&pool](asio::awaitable<void> awaitable) {
    auto future = asio::co_spawn(pool, std::move(awaitable), asio::use_future);
    return future.wait_for(10s) == std::future_status::ready;
  };
  ChannelCloseRequest close;
  EXPECT_EQ(close.requested(), std::nullopt);
  // An hour's sleep on the real clock ends when the request comes.
  auto sleep = close.interrupting(steadySleep());
  auto sleeping = asio::co_spawn(pool, sleep(std::chrono::hours(1)), asio::use_future);
  EXPECT_EQ(sleeping.wait_for(50ms), std::future_status::timeout);
  ChannelCloseRequest copy = close;
  copy.request(WebSocketCloseCode::policyViolation);
  EXPECT_EQ(sleeping.wait_for(10s), std::future_status::ready);
  close.request(WebSocketCloseCode::goingAway);
  EXPECT_EQ(close.requested(), WebSocketCloseCode::policyViolation);
  // Once requested, a wait ends at once; a sleep that ends first is not held up.
  EXPECT_TRUE(runOnPool(close.wait()));
  ChannelCloseRequest quiet;
  EXPECT_TRUE(runOnPool(quiet.interrupting(steadySleep())(1ms)));
  pool.join();
}

}  // namespace
}  // namespace tessaran
