// The lock, unlock, shutdown and command routes through the server's own
// route table, with recording command queues and a manual clock.

#include "host_services/host_command_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "host_core/host_control_lock_manager.h"
#include "host_core/pairing_records.h"
#include "host_services/host_http_routes.h"
#include "host_services/host_http_server.h"
#include "host_services/support/device_ids.h"
#include "host_services/support/server_fixture.h"
#include "host_services/support/socket_client.h"
#include "models/pairing_messages.h"
#include "models/raw_touch_frame_codec.h"
#include "net/websocket_frame.h"

namespace tessaran {
namespace {

using testing::OTHER;
using namespace std::chrono_literals;
using testing::ServerTest;
using Status = HTTPResponse::Status;

// The letters are upper case on purpose: one test sends the same id in lower case and expects a
// mismatch.
const std::string kRoutesUDID = "5C3D5B2E-7F21-4A57-9B3C-2D1E0F9A8B7C";

std::string commandText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<std::uint8_t> commandBytes(std::string_view text) { return {text.begin(), text.end()}; }

// A command backend that records what reaches it and answers as told.
class RecordingQueue final : public HostCommandQueue {
 public:
  using Answer = std::function<bool(const CommandEnvelope&)>;  // may throw
  // Unless told otherwise the queue accepts each command, which the routes acknowledge with ok
  // true.
  explicit RecordingQueue(Answer answer = [](const CommandEnvelope&) { return true; }) : answer_(std::move(answer)) {}

  // Records the command before answering it, so commands that are declined or that throw still
  // show up in seen() and bounds(), at the same index in both.
  asio::awaitable<bool> perform(CommandEnvelope envelope, std::optional<WindowBounds> bounds) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(envelope);
      bounds_.push_back(bounds);
      answer = answer_;
    }
    // Runs a copy of the answer after the mutex is released: an answer may throw, or call back
    // into this queue, without blocking on the lock.
    co_return answer(envelope);
  }
  // Takes effect with the next perform; one already under way keeps the copy it took.
  void answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Returns a copy, so a test can go through the list while the server may still be adding to it.
  std::vector<CommandEnvelope> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::optional<WindowBounds>> bounds() {
    std::lock_guard lock(mutex_);
    return bounds_;
  }

 private:
  std::mutex mutex_;
  Answer answer_;
  std::vector<CommandEnvelope> seen_;
  std::vector<std::optional<WindowBounds>> bounds_;
};

// Sessions: one client (by token) streams one simulator.
class FakeSessions final : public StreamingSessionManager {
 public:
  // Nothing is awaited while the guard is held, so the mutex is released by the thread that locked
  // it.
  asio::awaitable<void> closeSession(std::string id) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(std::move(id));
    co_return;
  }
  asio::awaitable<std::optional<SessionStatsResponse>> stats(std::string) override { co_return std::nullopt; }
  asio::awaitable<void> attachSignaling(std::string, SignalingSend) override { co_return; }
  asio::awaitable<SignalingOutcome> handleSignaling(std::string, SignalingMessage) override {
    co_return SignalingOutcome::sessionGoesOn;
  }
  asio::awaitable<bool> handleLogSubscription(std::string udid, LogSubscriptionPayload,
                                              std::string deviceToken) override {
    std::lock_guard lock(mutex_);
    // Both must match: a caller without a stream of its own on this simulator gets false, which
    // the route reports as "no active session".
    co_return udid == streamingUDID && deviceToken == streamingToken;
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Set by a test before it sends a subscription, since writing these does not take the mutex.
  std::string streamingUDID;
  std::string streamingToken;

 private:
  std::mutex mutex_;
  std::vector<std::string> closed_;
};

// The size behind the WindowBounds{0, 0, 390, 844} that the simctl tests expect.
SimulatorScreenInfo screen390x844() {
  SimulatorScreenInfo screen;
  screen.widthPoints = 390;
  screen.heightPoints = 844;
  return screen;
}

// Sends requests straight into the server's routing, without a network. The lock manager, queues
// and sessions are shared between the fixture and the server, so a test can set them up beforehand
// and inspect them afterwards. They are built by member initialisers, so they exist before the
// constructor body hands them to makeRoutedServer.
class CommandRoutes : public ServerTest {
 protected:
  CommandRoutes() {
    // One simulator has a known screen and the other has none, which covers commands sent on with
    // and without bounds.
    inventory->setSimulators({testing::simulator(kRoutesUDID, screen390x844()), testing::simulator(OTHER)});
    server = makeRoutedServer(hid);
  }

  // Builds a server over the fixture's own locks, simctl queue and sessions, so locks taken before
  // a server is replaced still hold on the new one.
  std::shared_ptr<HostHTTPServer> makeRoutedServer(std::shared_ptr<HostCommandQueue> hidQueue,
                                                   HostServerSecurity security = HostServerSecurity::plaintext()) {
    auto parts = collaborators(std::move(security));
    parts.controlLocks = locks;
    parts.commandQueue = simctl;
    parts.webRTCManager = sessions;
    auto routed = settings();
    routed.routes = HostRoutes::standardRoutes();
    HostHTTPServer::Builders builders;
    // A null queue leaves the builder unset, and commands then go straight to simctl. Otherwise
    // the builder hands out the fixture's queue, where the test can see what arrived.
    if (hidQueue) builders.makeHIDQueue = [hidQueue] { return hidQueue; };
    return HostHTTPServer::create(executor(), std::move(parts), std::move(routed), std::move(builders));
  }

  HTTPResponse post(const std::string& path, const std::string& token, std::string body = {},
                    std::optional<std::string> contentType = std::nullopt) {
    HTTPRequest request{.method = HTTPMethod::post, .path = path, .body = commandBytes(body)};
    request.headers["Authorization"] = "Bearer " + token;
    // Without an explicit type the header is missing altogether, which the command route accepts;
    // text/plain is refused.
    if (contentType) request.headers["Content-Type"] = *contentType;
    return run(server->route(std::move(request)));
  }
  HTTPResponse lock(const std::string& token, const std::string& udid = kRoutesUDID) {
    return post("/v1/simulators/" + udid + "/lock", token);
  }
  // Takes the lock through the route and returns the token a client would get. It is also how a
  // test makes a client the lock's owner, with the result ignored.
  std::string lockToken(const std::string& token) {
    auto response = lock(token);
    EXPECT_EQ(response.status, Status::ok) << commandText(response.body);
    return json::decodeText<ControlLockResponse>(commandText(response.body)).token;
  }
  HTTPResponse command(const std::string& token, const std::string& body, const std::string& udid = kRoutesUDID) {
    return post("/v1/simulators/" + udid + "/command", token, body);
  }
  // A command's JSON body.
  static std::string envelope(const std::string& payloadJSON, std::optional<std::string> lockToken,
                              std::int64_t ts = 5, const std::string& udid = kRoutesUDID) {
    // Put together by hand so that a test can send what an encoder would not produce, such as an
    // unknown type. payloadJSON supplies both the "t" and the "payload" member, and nothing is
    // escaped.
    std::string body = R"({"v":1,"ts":)" + std::to_string(ts) + R"(,"udid":")" + udid + R"(",)" + payloadJSON;
    if (lockToken) body += R"(,"lockToken":")" + *lockToken + R"(")";
    return body + "}";
  }
  static void expectError(const HTTPResponse& response, const HTTPResponse::Status& status, const std::string& code) {
    EXPECT_EQ(response.status, status);
    // Compares the whole body, so an additional field fails too.
    EXPECT_EQ(commandText(response.body), R"({"error":")" + code + R"("})");
  }

  // Locks last 30 seconds on the manual clock, so one lapses only when a test advances the time.
  std::shared_ptr<HostControlLockManager> locks = HostControlLockManager::create(executor(), clock.source(), 30s);
  std::shared_ptr<RecordingQueue> hid = std::make_shared<RecordingQueue>();
  std::shared_ptr<RecordingQueue> simctl = std::make_shared<RecordingQueue>();
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<HostHTTPServer> server;
  // These are bearer tokens. Locks, streams and sessions know a client by its id, so expectations
  // go through clientID().
  std::string a = pairClient();
  std::string b = pairClient();
};

// Two members of an envelope rather than a complete JSON value; envelope() supplies the braces
// around them.
const std::string kTap = R"("t":"tap","payload":{"x":0.5,"y":0.25})";

// ---- Locks and shutdown

TEST_F(CommandRoutes, OneClientHoldsTheLockUntilItGivesItBack) {
  auto first = lock(a);
  ASSERT_EQ(first.status, Status::ok);
  auto grant = json::decodeText<ControlLockResponse>(commandText(first.body));
  EXPECT_EQ(grant.token.size(), 32u);
  EXPECT_EQ(grant.expiresInMs, 30000);
  // 20 of the 30 seconds pass. The second grant must equal the first, so it carries the same token
  // and again the full 30,000 ms, not the 10,000 that were left.
  clock.advance(20s);
  // Asking again extends the same lock.
  EXPECT_EQ(json::decodeText<ControlLockResponse>(commandText(lock(a).body)), grant);

  expectError(lock(b), Status::conflict, "locked");
  // B's unlock leaves A's lock alone.
  auto unlocked = post("/v1/simulators/" + kRoutesUDID + "/unlock", b);
  // Unlocking answers ok even to a client that holds no lock, so the status proves nothing. The
  // refused lock and the owner list below show that A still has it.
  EXPECT_EQ(unlocked.status, Status::ok);
  EXPECT_TRUE(unlocked.body.empty());
  EXPECT_TRUE(unlocked.headers.empty());
  expectError(lock(b), Status::conflict, "locked");
  EXPECT_EQ(run(locks->lockOwners()).at(kRoutesUDID), clientID(a));

  EXPECT_EQ(post("/v1/simulators/" + kRoutesUDID + "/unlock", a).status, Status::ok);
  EXPECT_EQ(lock(b).status, Status::ok);
}

TEST_F(CommandRoutes, ALapsedLockPassesToTheNextClientAndRefusesItsOldOwner) {
  const std::string aLock = lockToken(a);
  // One millisecond beyond the lifetime, so the test does not depend on what happens at exactly 30
  // seconds.
  clock.advance(30s + 1ms);
  EXPECT_EQ(lock(b).status, Status::ok);
  EXPECT_EQ(commandText(command(a, envelope(kTap, aLock)).body), R"({"error":"lock denied","ok":false,"ts":5})");
}

TEST_F(CommandRoutes, EveryRouteChecksPathSimulatorAndControlRight) {
  // A viewer is paired and authenticated but lacks the right to control, hence 403 where the
  // anonymous request gets 401.
  const std::string viewer = pairClient(HostClientRole::viewer);
  for (const std::string suffix : {"/lock", "/unlock", "/shutdown", "/command"}) {
    expectError(post("/v1/simulators/" + kRoutesUDID + suffix, viewer), Status::forbidden, "forbidden");
    // An id of 129 characters is refused as malformed, whereas NOT-LISTED is well formed and gets
    // as far as the lookup.
    expectError(post("/v1/simulators/" + std::string(129, 'A') + suffix, a), Status::badRequest, "bad_request");
    expectError(post("/v1/simulators/NOT-LISTED" + suffix, a), Status::notFound, "not_found");
    // When the list cannot be read the answer is 500, not 404: the simulator may well exist. The
    // failure is switched off again so that the next suffix starts with a working list.
    inventory->setFailing(true);
    expectError(post("/v1/simulators/" + kRoutesUDID + suffix, a), Status::internalServerError, "simulators_unavailable");
    inventory->setFailing(false);
    HTTPRequest anonymous{.method = HTTPMethod::post, .path = "/v1/simulators/" + kRoutesUDID + suffix};
    expectError(run(server->route(std::move(anonymous))), Status::unauthorized, "unauthorized");
  }
  // Neither the refused shutdowns nor the refused locks may have left a trace.
  EXPECT_TRUE(inventory->shutdowns().empty());
  EXPECT_TRUE(run(locks->lockOwners()).empty());
}

TEST_F(CommandRoutes, ShutdownEndsTheCallersLockAndEveryStreamOfTheSimulator) {
  lockToken(a);
  // Two clients stream the simulator being shut down, and one stream runs elsewhere. The first two
  // must end whoever owns them, and the third must survive.
  auto mine = run(registry->registerStream(kRoutesUDID, "webrtc", clientID(a)));
  auto theirs = run(registry->registerStream(kRoutesUDID, "webrtc", clientID(b)));
  auto elsewhere = run(registry->registerStream(OTHER, "webrtc", clientID(b)));

  auto response = post("/v1/simulators/" + kRoutesUDID + "/shutdown", a);
  EXPECT_EQ(response.status, Status::ok);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(inventory->shutdowns(), std::vector<std::string>{kRoutesUDID});
  // A's lock ends with the shutdown, which is why B can repeat the request at the end of the test.
  EXPECT_TRUE(run(locks->lockOwners()).empty());
  auto closed = sessions->closed();
  // The order in which the sessions close is not part of the check, so both lists are sorted
  // before they are compared.
  std::sort(closed.begin(), closed.end());
  auto expected = std::vector<std::string>{mine.id, theirs.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(closed, expected);
  auto left = run(registry->allStreams());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, elsewhere.id);

  // Already shut down: the same again.
  EXPECT_EQ(post("/v1/simulators/" + kRoutesUDID + "/shutdown", b).status, Status::ok);
}

TEST_F(CommandRoutes, ShutdownIsRefusedWhileAnotherClientHoldsTheLock) {
  lockToken(a);
  auto stream = run(registry->registerStream(kRoutesUDID, "webrtc", clientID(a)));
  expectError(post("/v1/simulators/" + kRoutesUDID + "/shutdown", b), Status::conflict, "locked");
  // The lock is checked before anything is touched: no shutdown is attempted, and A keeps its lock
  // and stream.
  EXPECT_TRUE(inventory->shutdowns().empty());
  EXPECT_EQ(run(locks->lockOwners()).at(kRoutesUDID), clientID(a));
  EXPECT_TRUE(run(registry->stream(stream.id)));

  // Once A's lock has lapsed, B may.
  clock.advance(31s);
  // 31 seconds exceed the 30 second lifetime. B need not take the lock itself; it is enough that
  // no other client holds it.
  EXPECT_EQ(post("/v1/simulators/" + kRoutesUDID + "/shutdown", b).status, Status::ok);
  EXPECT_EQ(inventory->shutdowns(), std::vector<std::string>{kRoutesUDID});
}

TEST_F(CommandRoutes, AFailedShutdownLeavesLockAndStreams) {
  lockToken(a);
  auto stream = run(registry->registerStream(kRoutesUDID, "webrtc", clientID(a)));
  inventory->setShutdownFailing(true);
  // The lock and the streams may end only after the shutdown has succeeded. Otherwise the client
  // would lose control of a simulator that is still running.
  expectError(post("/v1/simulators/" + kRoutesUDID + "/shutdown", a), Status::internalServerError, "shutdown_failed");
  EXPECT_EQ(run(locks->lockOwners()).at(kRoutesUDID), clientID(a));
  EXPECT_TRUE(run(registry->stream(stream.id)));
  EXPECT_TRUE(sessions->closed().empty());
}

// ---- Commands

TEST_F(CommandRoutes, RefusedCommandsAreAcknowledgedInOrderOfTheChecks) {
  // A holds a valid lock throughout, so each case below fails for its own reason and not for want
  // of a lock.
  const std::string aLock = lockToken(a);
  const std::string lower = [] {
    std::string udid = kRoutesUDID;
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold.
    for (auto& c : udid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return udid;
  }();
  struct Case {
    const char* name;
    std::string token;
    std::string body;
    std::string ack;
  };
  // Ids are compared case by case, letter for letter. The wrong token has the proper 32
  // characters, so it fails on its value. B presents A's genuine token and is still denied,
  // because a lock belongs to a client as well as to a token.
  const Case cases[] = {
      {"udid in another case", a, envelope(kTap, aLock, 5, lower), R"({"error":"udid mismatch","ok":false,"ts":5})"},
      {"no lock token", a, envelope(kTap, std::nullopt), R"({"error":"lock required","ok":false,"ts":5})"},
      {"wrong lock token", a, envelope(kTap, std::string(32, 'A')), R"({"error":"lock denied","ok":false,"ts":5})"},
      {"another client's lock", b, envelope(kTap, aLock, 9), R"({"error":"lock denied","ok":false,"ts":9})"},
      {"log subscription without a session", a,
       envelope(R"("t":"logSubscription","payload":{"action":"start"})", aLock),
       R"({"error":"no active session","ok":false,"ts":5})"},
  };
  for (const auto& c : cases) {
    auto response = command(c.token, c.body);
    // A refused command is still answered with 200; the refusal is in the ack's ok and error
    // fields, along with the command's own ts.
    EXPECT_EQ(response.status, Status::ok) << c.name;
    EXPECT_EQ(commandText(response.body), c.ack) << c.name;
  }
  EXPECT_TRUE(hid->seen().empty());
  EXPECT_TRUE(simctl->seen().empty());

  // Bodies that are no command envelope: 400 before any lock check.
  expectError(command(a, envelope(R"("t":"teleport","payload":{})", std::nullopt)), Status::badRequest, "bad_request");
  expectError(command(a, "{"), Status::badRequest, "bad_request");
  // The envelope and its lock token are valid here, so the content type alone causes the 400.
  expectError(post("/v1/simulators/" + kRoutesUDID + "/command", a, envelope(kTap, aLock), "text/plain"), Status::badRequest,
              "bad_request");
}

TEST_F(CommandRoutes, HIDFirstThenSimctlWithTheSimulatorsScreen) {
  const std::string aLock = lockToken(a);
  EXPECT_EQ(commandText(command(a, envelope(kTap, aLock)).body), R"({"message":"Command completed.","ok":true,"ts":5})");
  // HID accepted the tap, so simctl must not see it: running both would tap twice.
  EXPECT_EQ(hid->seen().size(), 1u);
  EXPECT_TRUE(simctl->seen().empty());

  // Declined or failed by HID: simctl, silently.
  hid->answer([](const CommandEnvelope&) -> bool { throw std::runtime_error("hid.sock gone"); });
  // The client learns nothing of the HID failure. The ack is compared as text, including the
  // slashes that the JSON writer escapes.
  EXPECT_EQ(commandText(command(a, envelope(R"("t":"openURL","payload":{"url":"https://example.com"})", aLock, 6)).body),
            R"({"message":"Opened https:\/\/example.com.","ok":true,"ts":6})");
  // simctl receives the screen size in points as a rectangle at the origin.
  ASSERT_EQ(simctl->bounds().size(), 1u);
  EXPECT_EQ(simctl->bounds()[0], (WindowBounds{0, 0, 390, 844}));

  // HID still throws from here on, so each command reaches simctl. Its false means that no backend
  // took the command, and the client is told so.
  simctl->answer([](const CommandEnvelope&) { return false; });
  EXPECT_EQ(commandText(command(a, envelope(kTap, aLock, 7)).body), R"({"error":"command dropped","ok":false,"ts":7})");

  // The message has 200 letters and a newline; the ack keeps the first 160 letters and adds "...",
  // so a long tool error cannot swell the reply.
  simctl->answer([](const CommandEnvelope&) -> bool { throw std::runtime_error(std::string(200, 'x') + "\n"); });
  EXPECT_EQ(commandText(command(a, envelope(kTap, aLock, 8)).body),
            R"({"error":"simctl_error: )" + std::string(160, 'x') + R"(...","ok":false,"ts":8})");
  // A message of nothing but spaces is replaced, so the error never ends after the colon.
  simctl->answer([](const CommandEnvelope&) -> bool { throw std::runtime_error("  "); });
  EXPECT_EQ(commandText(command(a, envelope(kTap, aLock, 9)).body),
            R"({"error":"simctl_error: unknown error","ok":false,"ts":9})");
}

TEST_F(CommandRoutes, WithoutHIDTheTapGoesToSimctlWithBoundsOrWithout) {
  // Replaces the fixture's server with one that has no HID queue. The lock manager stays the same,
  // so locks work as before.
  server = makeRoutedServer(nullptr);
  const std::string aLock = lockToken(a);
  EXPECT_EQ(command(a, envelope(kTap, aLock)).status, Status::ok);
  // OTHER has no screen: its tap goes on without bounds.
  auto otherLock = run(locks->acquire(OTHER, clientID(a)))->token;
  EXPECT_EQ(command(a, envelope(kTap, otherLock, 5, OTHER), OTHER).status, Status::ok);
  // Both taps arrived in order. A missing screen gives nullopt rather than an empty rectangle, and
  // does not stop the command.
  EXPECT_EQ(simctl->bounds(), (std::vector<std::optional<WindowBounds>>{WindowBounds{0, 0, 390, 844}, std::nullopt}));
  EXPECT_TRUE(hid->seen().empty());
}

TEST_F(CommandRoutes, LogSubscriptionsGoToTheCallersSessionsOnly) {
  const std::string aLock = lockToken(a);
  // Both values must match before the fake accepts the subscription: the simulator, and the client
  // who streams it.
  sessions->streamingUDID = kRoutesUDID;
  sessions->streamingToken = clientID(a);  // the client's id, never its token
  EXPECT_EQ(commandText(command(a, envelope(R"("t":"logSubscription","payload":{"action":"stop"})", aLock)).body),
            R"({"message":"Console log stream stopped.","ok":true,"ts":5})");
  // The session manager answers log subscriptions itself, so neither command queue may see one.
  EXPECT_TRUE(hid->seen().empty());
  EXPECT_TRUE(simctl->seen().empty());
}

// ---- The command socket, over loopback TLS

using testing::closeCode;
using testing::SocketClient;

// Runs the same routes on a listening TLS server. The base fixture has already built a plaintext
// server, which is replaced before anything is started. A's lock is taken last, since lockToken()
// sends its request to whichever server is current.
class CommandSocket : public CommandRoutes {
 protected:
  CommandSocket() {
    auto security = HostServerSecurity::tls(testing::makeTestIdentity());
    server = makeRoutedServer(hid, security);
    port = startServer(server);
    aLock = lockToken(a);
  }
  // Runs before the base class members are destroyed, so the queues and locks still exist while
  // the server stops.
  ~CommandSocket() override { run(server->stop()); }
  std::string path = "/v1/simulators/" + kRoutesUDID + "/command";
  std::uint16_t port = 0;
  std::string aLock;
};

// Socket acks have their fields in the order ts, ok, then error or message, unlike the HTTP bodies
// above. Texts are compared exactly, so the order counts. Each later exchange also proves that the
// refusal before it left the socket open.
TEST_F(CommandSocket, AcknowledgesEveryFrameInOrderAndStaysOpenOnRefusals) {
  SocketClient socket(port, path, a);
  ASSERT_EQ(socket.status, "HTTP/1.1 101 Switching Protocols");

  socket.send(WebSocketOpcode::text, "{not json");
  // No ts could be read from the broken text, so the ack carries 0.
  EXPECT_EQ(socket.ack(), R"({"ts":0,"ok":false,"error":"bad_request"})");
  socket.send(WebSocketOpcode::text, envelope(kTap, aLock, 11));
  EXPECT_EQ(socket.ack(), R"({"ts":11,"ok":true,"message":"Command completed."})");
  socket.send(WebSocketOpcode::text, envelope(kTap, std::nullopt, 12));
  EXPECT_EQ(socket.ack(), R"({"ts":12,"ok":false,"error":"lock required"})");
  // OTHER is a listed simulator, but a socket serves only the one named in its path.
  socket.send(WebSocketOpcode::text, envelope(kTap, aLock, 13, OTHER));
  EXPECT_EQ(socket.ack(), R"({"ts":13,"ok":false,"error":"udid mismatch"})");

  // A touch frame, binary or in a text frame, and the same command as JSON.
  CommandEnvelope touches{.ts = 14, .udid = kRoutesUDID,
                          .payload = CommandPayload::multiTouch({{TouchEvent{.id = 1, .x = 0.5, .y = 0.5}}}),
                          .lockToken = aLock};
  auto frame = RawTouchFrameCodec::encode(touches).value();
  // Built from the byte range, so zero bytes inside the frame do not cut it short.
  const std::string frameText(frame.begin(), frame.end());
  socket.send(WebSocketOpcode::binary, frameText);
  EXPECT_EQ(socket.ack(), R"({"ts":14,"ok":true,"message":"Command completed."})");
  socket.send(WebSocketOpcode::text, frameText);
  EXPECT_EQ(socket.ack(), R"({"ts":14,"ok":true,"message":"Command completed."})");
  // The JSON is made from the decoded frame, not from the original envelope, so anything the
  // binary form changes is changed alike on all three ways in.
  socket.send(WebSocketOpcode::text, json::encodeText(*RawTouchFrameCodec::decode(frame, kRoutesUDID)));
  EXPECT_EQ(socket.ack(), R"({"ts":14,"ok":true,"message":"Command completed."})");
  auto seen = hid->seen();
  // The tap and the three touch commands; the refused frames never reached the queue. seen[0] is
  // the tap, so the touches start at index 1.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], seen[2]);
  EXPECT_EQ(seen[1], seen[3]);
  EXPECT_EQ(seen[1].commandType(), CommandType::multiTouch);

  socket.send(WebSocketOpcode::ping, "are you there");
  auto pong = socket.receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, WebSocketOpcode::pong);
  // A pong has to return the ping's payload unchanged.
  EXPECT_EQ(commandText(pong->payload), "are you there");

  socket.send(WebSocketOpcode::close, "");
  // A close without a code is answered by one without a code, and then the connection ends.
  EXPECT_EQ(socket.closePayload(), std::vector<std::uint8_t>{});
  EXPECT_TRUE(socket.ended());
  // The socket held no lock of its own: A's lock stays.
  EXPECT_EQ(run(locks->lockOwners()).at(kRoutesUDID), clientID(a));
}

// The right is checked twice per upgrade (before and after the channel is
// recorded), the simulator list asked for once: each ask is a simctl run.
TEST_F(CommandSocket, AnUpgradeListsTheSimulatorsOnce) {
  // Counted from here, because taking the lock in the fixture has already listed the simulators.
  const std::size_t before = inventory->fetches();
  SocketClient socket(port, path, a);
  ASSERT_EQ(socket.status, "HTTP/1.1 101 Switching Protocols");
  // Acknowledged: both checks are behind it (HID takes the tap, no list needed).
  socket.send(WebSocketOpcode::text, envelope(kTap, aLock, 1));
  EXPECT_EQ(socket.ack(), R"({"ts":1,"ok":true,"message":"Command completed."})");
  EXPECT_EQ(inventory->fetches() - before, 1u);

  // A simulator the list does not hold is still refused at the upgrade.
  SocketClient missing(port, "/v1/simulators/11111111-2222-4333-8444-555555555555/command", a);
  // The refusal comes as an HTTP status, before the connection has become a WebSocket.
  EXPECT_EQ(missing.status, "HTTP/1.1 404 Not Found");
}

TEST_F(CommandSocket, AClientThatLostControlIsClosedBeforeItsCommandRuns) {
  SocketClient socket(port, path, a);
  socket.send(WebSocketOpcode::text, envelope(kTap, aLock, 1));
  EXPECT_EQ(socket.ack(), R"({"ts":1,"ok":true,"message":"Command completed."})");
  // Changes the role directly in the pairing store, past the server, so the open socket has to
  // notice by itself when the next command arrives.
  ASSERT_TRUE(run(pairing->setRole(HostClientRole::viewer, clientID(a))));
  socket.send(WebSocketOpcode::text, envelope(kTap, aLock, 2));
  // 1008 is the policy violation code. The socket is closed without an ack, and the count below
  // shows that only the first tap ran.
  EXPECT_EQ(socket.closePayload(), closeCode(1008));
  EXPECT_TRUE(socket.ended());
  EXPECT_EQ(hid->seen().size(), 1u);
  EXPECT_TRUE(simctl->seen().empty());
}

TEST_F(CommandSocket, FramingFaultsCloseTheSocket) {
  {
    // Exactly the limit is read (and is no command); one byte more is refused.
    SocketClient socket(port, path, a);
    // 65,536 spaces are within the limit, so they are read in full and then refused as JSON, with
    // the socket still open.
    socket.send(WebSocketOpcode::text, std::string(65536, ' '));
    EXPECT_EQ(socket.ack(), R"({"ts":0,"ok":false,"error":"bad_request"})");
    // A masked text frame announcing 65,537 bytes.
    socket.sendRaw(std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00", 14));
    // The header alone must bring the refusal, as no payload follows it. Its second byte sets the
    // mask bit and announces an eight-byte length. The explicit count of 14 keeps the zero bytes,
    // which would otherwise end the string. 1009 means message too big.
    EXPECT_EQ(socket.closePayload(), closeCode(1009));
    EXPECT_TRUE(socket.ended());
  }
  {
    // An unmasked client frame breaks the rules.
    SocketClient socket(port, path, a);
    // The length byte 0x01 has no mask bit, and clients must mask every frame they send. The
    // server answers with 1002, protocol error.
    socket.sendRaw(std::string("\x81\x01x", 3));
    EXPECT_EQ(socket.closePayload(), closeCode(1002));
    EXPECT_TRUE(socket.ended());
  }
  {
    // Text that is neither UTF-8 nor a touch frame is no command to refuse.
    SocketClient socket(port, path, a);
    socket.send(WebSocketOpcode::text, "TST\xFF\xFE{}");
    // 1007 stands for payload data that does not fit the message type; the bytes 0xFF and 0xFE
    // never occur in UTF-8. Compare the broken JSON earlier, which is valid text and is merely
    // refused.
    EXPECT_EQ(socket.closePayload(), closeCode(1007));
    EXPECT_TRUE(socket.ended());
  }
  EXPECT_TRUE(hid->seen().empty());
}

TEST_F(CommandSocket, AQuietSocketIsClosedAfterTheIdleLimit) {
  SocketClient socket(port, path, a);
  // The acknowledged tap shows that the socket is open and working, so the later close comes from
  // the silence.
  socket.send(WebSocketOpcode::text, envelope(kTap, aLock, 1));
  EXPECT_EQ(socket.ack(), R"({"ts":1,"ok":true,"message":"Command completed."})");
  // The socket may not be waiting yet when the clock first moves: move it
  // until the close comes.
  std::optional<WebSocketFrame> frame;
  // Each round moves the manual sleeper by 61 seconds and waits up to 200 ms of real time. A
  // hundred rounds limit the wait to about 20 seconds if no close ever comes.
  for (int attempt = 0; attempt < 100 && !frame; ++attempt) {
    sleeper.advance(61s);
    frame = socket.receive(200ms);
  }
  // Stops here when no frame came, because the lines below dereference it.
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, WebSocketOpcode::close);
  // 1001, going away, tells the client that the server ended the connection and not a fault in its
  // frames.
  EXPECT_EQ(frame->payload, closeCode(1001));
  EXPECT_TRUE(socket.ended());
}

// Calls ackMessage directly, without a server. Some payloads choose between two texts by their
// content: an appearance with a style names it, one with only a text size gets the Dynamic Type
// wording. The URL is repeated exactly as given, with its spaces. Key and screenshot show the
// general "Command completed." text.
TEST(AckMessage, NamesWhatWasDone) {
  using Privacy = PrivacyPayload::Action;
  using Lifecycle = AppLifecyclePayload::Action;
  struct Case {
    CommandPayload payload;
    std::string message;
  };
  const Case cases[] = {
      {CommandPayload::pushNotification({"com.example.app", "{}"}), "Push sent to com.example.app."},
      {CommandPayload::openURL({" maps://x "}), "Opened  maps://x ."},
      {CommandPayload::setLocation({SetLocationPayload::Mode::set, 1.0, 2.0}), "Location simulation updated."},
      {CommandPayload::setLocation({SetLocationPayload::Mode::clear}), "Location simulation cleared."},
      {CommandPayload::setStatusBar({.time = "9:41"}), "Status bar override applied."},
      {CommandPayload::setStatusBar({.clear = true}), "Status bar override cleared."},
      {CommandPayload::setPrivacy({Privacy::revoke, "photos", std::nullopt}), "Revoke photos permission."},
      {CommandPayload::setAppearance({AppearancePayload::Style::dark, std::nullopt}), "Appearance set to dark."},
      {CommandPayload::setAppearance({std::nullopt, "large"}), "Dynamic Type size updated."},
      {CommandPayload::eraseSimulator({"yes"}), "Erase command accepted."},
      {CommandPayload::appLifecycle({Lifecycle::uninstall, "com.example.app", std::nullopt}),
       "Uninstall command completed."},
      {CommandPayload::logSubscription({LogSubscriptionPayload::Action::start}), "Console log stream connected."},
      {CommandPayload::key({4, 0}), "Command completed."},
      {CommandPayload::screenshot(), "Command completed."},
  };
  for (const auto& c : cases) EXPECT_EQ(HostRoutes::ackMessage(c.payload), c.message);
}

}  // namespace
}  // namespace tessaran
