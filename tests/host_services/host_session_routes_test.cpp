// The session routes through the server's own route table, with the real
// registry, pairing store and locks, a fake session manager and recording
// thumbnails; the quality presets and the capture target on their own.

#include "host_services/host_session_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "base/json/json_reader.h"
#include "host_core/host_control_lock_manager.h"
#include "host_core/pairing_records.h"
#include "host_services/host_http_routes.h"
#include "host_services/host_http_server.h"
#include "host_services/host_webrtc_session_manager.h"
#include "host_services/support/device_ids.h"
#include "host_services/support/fake_captures.h"
#include "host_services/support/recording_thumbnails.h"
#include "host_services/support/server_fixture.h"
#include "host_services/support/webrtc_log.h"
#include "platform/defaults/user_defaults.h"
#include "telemetry/streaming_pipeline_flag.h"
#include "webrtc/fake_rtc_peer.h"

namespace tessaran {
namespace {

using testing::OTHER;
using testing::U;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Status = HTTPResponse::Status;

// Sends requests straight into a host server's route table and compares the answers with what they
// leave behind in the registry, the control locks, the session manager and the thumbnail events. A
// session lives in two places, as a registry record and as an entry in the manager, and many tests
// set the two apart on purpose. One fixture uses a fake manager that can fail or be interrupted on
// request; the other uses the real manager with fake captures and peers, to overlap two creations.
// The last tests call the quality and capture target functions directly, without a server.
std::string sessionText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<std::uint8_t> sessionBytes(std::string_view text) { return {text.begin(), text.end()}; }

// A session manager whose creations succeed, or fail as told; it knows the
// sessions it created and has not closed.
class FakeSessionManager final : public StreamingSessionManager {
 public:
  // The two failures differ in exception type: a CaptureError is answered 503 and another
  // exception 409, as the failure table shows.
  enum class Failure { none, capture, other };
  // The arguments of one createSession call, kept as received, so that a test can compare what the
  // route handed over.
  struct Created {
    std::string id;
    std::string udid;
    std::string deviceToken;
    std::optional<std::uint32_t> windowID;
    std::optional<SimulatorScreenInfo> screen;
    StreamConfiguration configuration;
  };

  // Records the call, fails if told to, runs the hook, and only then makes the session live. A
  // creation that throws therefore never appears in live_, though it does appear in created_.
  asio::awaitable<std::vector<std::string>> createSession(std::string id, std::string udid, std::string deviceToken,
                                                          std::optional<std::uint32_t> windowID,
                                                          std::optional<SimulatorScreenInfo> screen,
                                                          StreamConfiguration configuration) override {
    {
      // This guard ends before the hook is awaited. A mutex held over a suspension could be
      // released on another thread, and a hook that called back into this manager would block on
      // it.
      std::lock_guard lock(mutex_);
      // Recorded before either throw, so a test can learn the id of a creation that failed; the
      // error answer does not carry it.
      created_.push_back({id, udid, deviceToken, windowID, screen, configuration});
      if (failure == Failure::capture) throw CaptureError::pureCaptureUnavailable();
      if (failure == Failure::other) throw std::runtime_error("peer refused");
    }
    std::vector<std::string> replaced;
    // The exchange empties the hook before it runs, so it serves one creation and a later or
    // nested one does not run it again.
    if (auto during = std::exchange(duringNextCreation, nullptr)) {
      // The function object stays in this frame until its coroutine has ended. A lambda coroutine
      // reaches its captures through the closure, which must therefore outlive the await.
      auto running = during();
      replaced = co_await std::move(running);
    }
    std::lock_guard lock(mutex_);
    live_[id] = configuration;
    // Erasing an id that was never live does nothing, so the hook may name a session known only to
    // the registry. Ids removed here do not count as closed.
    for (const auto& other : replaced) live_.erase(other);
    co_return replaced;
  }
  // Answers the configuration as applied, not as asked: 90 frames become 30, which lets a test
  // tell the two apart. A session that is not live gives nullopt, and the route turns that into
  // 404.
  asio::awaitable<std::optional<StreamConfiguration>> updateSession(std::string id,
                                                                    StreamConfiguration configuration) override {
    std::lock_guard lock(mutex_);
    auto found = live_.find(id);
    if (found == live_.end()) co_return std::nullopt;
    // The manager caps what it applies.
    configuration.fps = std::min<std::int64_t>(configuration.fps, 30);
    found->second = configuration;
    co_return configuration;
  }
  CaptureBackendPreference captureBackendPreference() const override { return preference; }
  // The id is recorded whether or not it was live, so closed() lists the calls made and would also
  // show a needless one.
  asio::awaitable<void> closeSession(std::string id) override {
    std::lock_guard lock(mutex_);
    live_.erase(id);
    closed_.push_back(id);
    co_return;
  }
  // The udid is always U, also for a session on the other simulator, so it says nothing about
  // where the session runs.
  asio::awaitable<std::optional<SessionStatsResponse>> stats(std::string id) override {
    std::lock_guard lock(mutex_);
    if (!live_.contains(id)) co_return std::nullopt;
    SessionStatsResponse stats;
    stats.sessionId = id;
    stats.udid = U;
    co_return stats;
  }
  // Signaling and log subscriptions play no part in these tests; the three stubs answer without
  // touching the state.
  asio::awaitable<void> attachSignaling(std::string, SignalingSend) override { co_return; }
  asio::awaitable<SignalingOutcome> handleSignaling(std::string, SignalingMessage) override {
    co_return SignalingOutcome::sessionGoesOn;
  }
  asio::awaitable<bool> handleLogSubscription(std::string, LogSubscriptionPayload, std::string) override {
    co_return false;
  }

  // Gives a copy made under the lock, so a test can read it while the executor goes on working.
  std::vector<Created> created() {
    std::lock_guard lock(mutex_);
    return created_;
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Drops the session without a closeSession call: the registry keeps its record and closed()
  // stays empty. This is how a test gets a session that only the registry knows.
  void forget(const std::string& id) {
    std::lock_guard lock(mutex_);
    live_.erase(id);
  }

  // Stays in force for later creations until it is changed, unlike the hook below, which is used
  // up by one.
  Failure failure = Failure::none;
  // Runs inside the next creation; the sessions it gives are reported replaced (and forgotten).
  std::function<asio::awaitable<std::vector<std::string>>()> duringNextCreation;
  CaptureBackendPreference preference = CaptureBackendPreference::automatic;

 private:
  std::mutex mutex_;
  std::vector<Created> created_;
  std::vector<std::string> closed_;
  std::map<std::string, StreamConfiguration> live_;
};

// Sizes are in points; at scale 3 the screen has 1170 by 2532 pixels. The touch bounds expected
// further down are 390 by 844, so a mix-up of the two units would show.
SimulatorScreenInfo phoneScreen() {
  SimulatorScreenInfo screen;
  screen.widthPoints = 390;
  screen.heightPoints = 844;
  screen.scale = 3;
  return screen;
}

const std::string kCreate = R"({"mode":"webrtc","quality":"high","fps":30})";

// A routed server over shared collaborators, with two simulators and two paired clients. The
// members below are initialized in their order before the constructor body runs, so locks, manager
// and thumbnails exist when the server is made.
class SessionRoutes : public testing::ServerTest {
 protected:
  SessionRoutes() {
    // The second simulator is listed without a screen given; it serves where one client needs
    // sessions on two simulators at once.
    inventory->setSimulators({testing::simulator(U, phoneScreen()), testing::simulator(OTHER)});
    server = makeRoutedServer({});
  }

  // Kept apart from the constructor so that a test can replace the server with one that has ICE
  // servers, still on the same locks, manager and thumbnails.
  std::shared_ptr<HostHTTPServer> makeRoutedServer(std::vector<SessionICEServer> iceServers) {
    auto parts = collaborators();
    parts.controlLocks = locks;
    parts.webRTCManager = sessions;
    parts.thumbnails = thumbnails;
    parts.iceServers = std::move(iceServers);
    auto routed = settings();
    routed.routes = HostRoutes::standardRoutes();
    return HostHTTPServer::create(executor(), std::move(parts), std::move(routed));
  }

  // An empty token leaves the Authorization header out altogether, which differs from sending the
  // scheme with nothing after it. Without a contentType no such header is sent, and the routes
  // accept a JSON body all the same.
  HTTPResponse send(HTTPMethod method, const std::string& path, const std::string& token, std::string body = {},
                    std::optional<std::string> contentType = std::nullopt) {
    HTTPRequest request{.method = method, .path = path, .body = sessionBytes(body)};
    if (!token.empty()) request.headers["Authorization"] = "Bearer " + token;
    if (contentType) request.headers["Content-Type"] = *contentType;
    return run(server->route(std::move(request)));
  }
  HTTPResponse create(const std::string& token, const std::string& body = kCreate, const std::string& udid = U) {
    return send(HTTPMethod::post, "/v1/simulators/" + udid + "/sessions", token, body);
  }
  // A created session's id.
  std::string createdSession(const std::string& token, const std::string& udid = U) {
    auto response = create(token, kCreate, udid);
    // An expectation, not an assertion, because the fatal form cannot be used in a function that
    // returns a value. The body joins the failure text so that the error code can be read.
    EXPECT_EQ(response.status, Status::ok) << sessionText(response.body);
    return json::decodeText<SessionCreateResponse>(sessionText(response.body)).sessionId;
  }
  HTTPResponse stats(const std::string& id, const std::string& token) {
    return send(HTTPMethod::get, "/v1/sessions/" + id + "/stats", token);
  }
  HTTPResponse config(const std::string& id, const std::string& token, const std::string& body) {
    return send(HTTPMethod::post, "/v1/sessions/" + id + "/config", token, body);
  }
  HTTPResponse remove(const std::string& id, const std::string& token) {
    return send(HTTPMethod::delete_, "/v1/sessions/" + id, token);
  }
  // Compares the whole body text, so a further member or other spacing fails too.
  static void expectError(const HTTPResponse& response, const Status& status, const std::string& code) {
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(sessionText(response.body), R"({"error":")" + code + R"("})");
  }
  // The thumbnail events once every suspension has been lifted again.
  std::vector<std::string> settledThumbnailEvents(std::size_t count) {
    // Waits for the exact number, since callers index into the list straight away, as in
    // settledThumbnailEvents(2)[1].
    EXPECT_TRUE(waitUntil([&] { return thumbnails->events().size() == count; }));
    return thumbnails->events();
  }

  // Runs on the fixture's clock, not on real time.
  std::shared_ptr<HostControlLockManager> locks = HostControlLockManager::create(executor(), clock.source(), 30s);
  std::shared_ptr<FakeSessionManager> sessions = std::make_shared<FakeSessionManager>();
  std::shared_ptr<testing::RecordingThumbnails> thumbnails = std::make_shared<testing::RecordingThumbnails>();
  std::shared_ptr<HostHTTPServer> server;
  // These are bearer tokens, not owner names; clientID(a) gives the id under which the registry
  // and the locks know the client.
  std::string a = pairClient();
  std::string b = pairClient();
};

// The rows share one server and one registry and run in order. Each must leave the sessions as
// they were, because later rows still use the owned and the gone one.
TEST_F(SessionRoutes, FailureTable) {
  const std::string viewer = pairClient(HostClientRole::viewer);
  // Sixty-four characters of a kind the token parser accepts, so the refusal comes from the
  // pairing check and not from the parsing.
  const std::string outsider = std::string(64, 'f');  // well formed, never paired
  const std::string owned = createdSession(a);
  // Made on the other simulator, because a second creation by the same client on U would end the
  // owned session.
  const std::string gone = createdSession(a, OTHER);
  sessions->forget(gone);  // the record stays; the manager no longer has it

  struct Row {
    std::string name;
    HTTPMethod method;
    std::string path;
    std::string token;
    std::string body;
    std::optional<std::string> contentType;
    // Runs after the common reset and before the request; an empty function means the row needs
    // nothing special.
    std::function<void()> setup;
    Status status;
    std::string code;
  };
  const auto post = HTTPMethod::post;
  const auto get = HTTPMethod::get;
  const auto del = HTTPMethod::delete_;
  // Hides the fixture's create() in this test; the rows all go through send().
  const std::string create = "/v1/simulators/" + U + "/sessions";
  const std::string configPath = "/v1/sessions/" + owned + "/config";
  // A valid body, so that rows using it are refused for another reason than their content.
  const std::string good = R"({"quality":"low","fps":15})";
  // Some rows break two rules and so pin the order of the checks. The body "{" sent by b for a's
  // session answers 400, not 403: the body is read before the owner is compared. A delete whose
  // path goes on after the id answers 400, because a slash makes the id invalid, rather than 404
  // for an unknown session.
  const std::vector<Row> rows{
      {"create without a token", post, create, "", kCreate, {}, {}, Status::unauthorized, "unauthorized"},
      {"stats with an unpaired token", get, "/v1/sessions/" + owned + "/stats", outsider, "", {}, {},
       Status::unauthorized, "unauthorized"},
      {"config without a token", post, configPath, "", good, {}, {}, Status::unauthorized, "unauthorized"},
      {"delete with an unpaired token", del, "/v1/sessions/" + owned, outsider, "", {}, {}, Status::unauthorized,
       "unauthorized"},
      {"create for an invalid UDID", post, "/v1/simulators/a%20b/sessions", a, kCreate, {}, {}, Status::badRequest,
       "bad_request"},
      {"create as text/plain", post, create, a, kCreate, "text/plain", {}, Status::badRequest, "bad_request"},
      {"create with an empty body", post, create, a, "", {}, {}, Status::badRequest, "bad_request"},
      {"create without fps", post, create, a, R"({"mode":"webrtc","quality":"high"})", {}, {}, Status::badRequest,
       "bad_request"},
      {"create with fps as text", post, create, a, R"({"mode":"webrtc","quality":"high","fps":"30"})", {}, {},
       Status::badRequest, "bad_request"},
      {"create with an unknown resolution", post, create, a,
       R"({"mode":"webrtc","quality":"high","fps":30,"resolution":"huge"})", {}, {}, Status::badRequest,
       "bad_request"},
      {"create with mode rtsp", post, create, a, R"({"mode":"rtsp","quality":"high","fps":30})", {}, {},
       Status::badRequest, "bad_request"},
      {"create while the list fails", post, create, a, kCreate, {}, [&] { inventory->setFailing(true); },
       Status::internalServerError, "simulators_unavailable"},
      {"create for an unlisted UDID", post, "/v1/simulators/NOT-LISTED/sessions", a, kCreate, {}, {},
       Status::notFound, "not_found"},
      {"create by a client barred from the simulator", post, create, a, kCreate, {},
       [&] { run(pairing->setSimulatorAccess({.streamAllowed = false}, U)); }, Status::forbidden, "forbidden"},
      // By b, who has no session to lose on the simulator.
      {"create without a capture", post, create, b, kCreate, {},
       [&] { sessions->failure = FakeSessionManager::Failure::capture; }, Status::serviceUnavailable,
       "pure_capture_unavailable"},
      {"create refused otherwise", post, create, b, kCreate, {},
       [&] { sessions->failure = FakeSessionManager::Failure::other; }, Status::conflict, "stream_unavailable"},
      {"stats of an unknown session", get, "/v1/sessions/UNKNOWN/stats", a, "", {}, {}, Status::notFound,
       "not_found"},
      {"stats of another client's session", get, "/v1/sessions/" + owned + "/stats", b, "", {}, {},
       Status::forbidden, "forbidden"},
      {"stats the manager no longer has", get, "/v1/sessions/" + gone + "/stats", a, "", {}, {}, Status::notFound,
       "not_found"},
      {"config with a malformed body for another's session", post, configPath, b, "{", {}, {}, Status::badRequest,
       "bad_request"},
      {"config as text/plain", post, configPath, a, good, "text/plain", {}, Status::badRequest, "bad_request"},
      {"config of another client's session", post, configPath, b, good, {}, {}, Status::forbidden, "forbidden"},
      {"config the manager no longer has", post, "/v1/sessions/" + gone + "/config", a, good, {}, {},
       Status::notFound, "not_found"},
      {"delete with a further slash", del, "/v1/sessions/" + owned + "/stats", a, "", {}, {}, Status::badRequest,
       "bad_request"},
      {"delete of another client's session", del, "/v1/sessions/" + owned, b, "", {}, {}, Status::forbidden,
       "forbidden"},
      {"delete of an unknown session", del, "/v1/sessions/UNKNOWN", viewer, "", {}, {}, Status::notFound,
       "not_found"},
  };
  // Cleared after the two sessions were created, so the check at the end sees only lines from the
  // rows.
  testing::clearHTTPLogLines();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes what an earlier row's setup changed: the failing list, the barred simulator and the
    // manager's failure. Without this a row would be refused for the reason of the one before it.
    inventory->setFailing(false);
    run(pairing->setSimulatorAccess({}, U));
    sessions->failure = FakeSessionManager::Failure::none;
    if (row.setup) row.setup();
    // Counted after the setup, so the comparison covers the request alone.
    const auto streamsBefore = run(registry->allStreams()).size();
    expectError(send(row.method, row.path, row.token, row.body, row.contentType), row.status, row.code);
    // A refusal leaves no session behind and ends none.
    EXPECT_EQ(run(registry->allStreams()).size(), streamsBefore);
  }
  // The count alone would miss a session closed in the manager while its record stayed; the fake
  // notes each close.
  EXPECT_TRUE(sessions->closed().empty());
  // Failures are answered, never logged.
  EXPECT_TRUE(testing::httpLogLines().empty());
}

TEST_F(SessionRoutes, CreatingRegistersTheStreamAndHandsTheManagerThePresetAndTheScreen) {
  // The \n is a JSON escape inside the raw string, so the decoded mode ends in a real newline.
  // Spaces and capitals in mode and quality must be cleaned away before they are compared.
  auto response = create(a, R"({"mode":" WebRTC\n","quality":" MEDIUM ","fps":500})");
  ASSERT_EQ(response.status, Status::ok) << sessionText(response.body);
  const auto body = sessionText(response.body);
  const auto created = json::decodeText<SessionCreateResponse>(body);
  EXPECT_EQ(created.udid, U);
  EXPECT_EQ(created.mode, "webrtc");
  EXPECT_EQ(created.signalingUrl, "/v1/sessions/" + created.sessionId + "/signal");
  // Members without a value are left out of the JSON, not written as null or as an empty list.
  EXPECT_EQ(body.find("expiresAt"), std::string::npos);
  EXPECT_EQ(body.find("iceServers"), std::string::npos);

  const auto stream = run(registry->stream(created.sessionId));
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->mode, "webrtc");
  // Owners are client ids: the bearer token reaches neither registry nor manager.
  EXPECT_EQ(stream->deviceToken, clientID(a));
  ASSERT_EQ(sessions->created().size(), 1u);
  const auto handed = sessions->created().at(0);
  EXPECT_EQ(handed.id, created.sessionId);
  EXPECT_EQ(handed.deviceToken, clientID(a));
  EXPECT_EQ(handed.screen, phoneScreen());
  // The fake prefers the automatic backend here, and that asks for no window.
  EXPECT_EQ(handed.windowID, std::nullopt);
  // "medium" becomes "balanced" before the preset is chosen. The expected value is built from the
  // raw 500, and the next line shows that the preset itself lowers it to 120.
  EXPECT_EQ(handed.configuration, HostWebRTCSessionManager::qualityPreset("balanced", 500, std::nullopt));
  EXPECT_EQ(handed.configuration.fps, 120);
  // The screen is recorded for touches.
  EXPECT_EQ(run(server->screenBoundsCache()).at(U), (WindowBounds{0, 0, 390, 844}));

  // The creation held its own suspension and lifted it.
  const auto events = settledThumbnailEvents(2);
  ASSERT_THAT(events[0], StartsWith("suspend session-create-"));
  // Cuts the 8 characters of "suspend " off the first event; what remains is the suspension's
  // name, and the resume must carry the same one. A resume under another name would leave the
  // thumbnails suspended.
  EXPECT_EQ(events[1], "resume " + events[0].substr(std::string("suspend ").size()));
  EXPECT_EQ(stats(created.sessionId, a).status, Status::ok);
}

TEST_F(SessionRoutes, TheServersICEServersGoToTheSessionAndTheAnswerInTheirOrder) {
  // TURN stands before STUN so that sorting by URL would change the order and fail the test. The
  // first entry has credentials and the second has none, which covers both forms.
  const std::vector<SessionICEServer> ice{
      SessionICEServer::withURL("turn:turn.example.net:3478", "user", "secret"),
      SessionICEServer::withURL("stun:stun.example.net:3478"),
  };
  // Replaces the fixture's server; the fake manager is the same object, so its record of creations
  // is still the one to read.
  server = makeRoutedServer(ice);
  auto response = create(a);
  ASSERT_EQ(response.status, Status::ok);
  EXPECT_EQ(json::decodeText<SessionCreateResponse>(sessionText(response.body)).iceServers, ice);
  EXPECT_EQ(sessions->created().at(0).configuration.iceServers, ice);
}

TEST_F(SessionRoutes, AFailedCreationLeavesNoSessionAndResumesThumbnails) {
  sessions->failure = FakeSessionManager::Failure::capture;
  auto response = create(a);
  EXPECT_EQ(response.status, (Status{503, "Service Unavailable"}));
  ASSERT_EQ(sessions->created().size(), 1u);
  // Taken from the fake's record, as the client never learns the id of a creation that failed.
  const std::string id = sessions->created()[0].id;
  expectError(stats(id, a), Status::notFound, "not_found");
  // The stats answer alone would not reveal a leftover record, because a session known only to the
  // registry answers 404 there as well. The delete is therefore tried too.
  expectError(remove(id, a), Status::notFound, "not_found");
  // Suspended and resumed as after a success; a 404 for the UDID too.
  EXPECT_THAT(settledThumbnailEvents(2)[1], StartsWith("resume session-create-"));
  // The suspension begins before the simulator is looked up, so this 404 adds a suspend and a
  // resume, and the count goes from 2 to 4.
  EXPECT_EQ(create(a, kCreate, "NOT-LISTED").status, Status::notFound);
  const auto events = settledThumbnailEvents(4);
  EXPECT_THAT(events[3], StartsWith("resume session-create-"));
  // Each creation has a name of its own for its suspension, so one that ends cannot lift the hold
  // of another still running.
  EXPECT_NE(events[1], events[3]);
  // A mode refused before the list: nothing suspended.
  create(a, R"({"mode":"rtsp","quality":"high","fps":30})");
  EXPECT_EQ(thumbnails->events().size(), 4u);
}

// A client has one session per simulator. The new creation ends only the session that has both the
// same client and the same simulator: b's on U and a's on the other simulator both stay.
TEST_F(SessionRoutes, ANewCreationEndsTheClientsEarlierSessionAndItsLockButNotOthers) {
  const std::string first = createdSession(a);
  const std::string others = createdSession(b);
  const std::string elsewhere = createdSession(a, OTHER);
  // Taken by a while its first session is live, so that the creation below has a lock to release.
  ASSERT_TRUE(run(locks->acquire(U, clientID(a))));

  const std::string second = createdSession(a);
  // The whole list is compared, so closing one session too many or the same one twice would fail.
  EXPECT_EQ(sessions->closed(), std::vector<std::string>{first});
  EXPECT_EQ(run(registry->stream(first)), std::nullopt);
  EXPECT_TRUE(run(registry->stream(others)));
  EXPECT_TRUE(run(registry->stream(elsewhere)));
  EXPECT_TRUE(run(registry->stream(second)));
  // The lock was released with the ended session, before the new one existed.
  EXPECT_FALSE(run(locks->lockOwners()).contains(U));
}

// Mend: of two creations of one client that both passed the check for its
// earlier session before either registered, the manager keeps one live, and
// the other's record goes too: deleting both answers 200 once.
TEST_F(SessionRoutes, ASessionTheManagerReplacedIsForgottenByTheRegistry) {
  // Held before the overlap, to show that forgetting the replaced record does not take the lock
  // from a client who still has a session there.
  ASSERT_TRUE(run(locks->acquire(U, clientID(a))));
  std::string overlapping;
  // Plays the second creation from inside the first: it registers a record of its own and reports
  // that id as replaced. The captured string outlives the coroutine, since createdSession()
  // returns only when the creation has been answered.
  sessions->duringNextCreation = [&]() -> asio::awaitable<std::vector<std::string>> {
    // The other creation registers after this one's check and opens first.
    auto registering = registry->registerStream(U, "webrtc", clientID(a));
    overlapping = (co_await std::move(registering)).id;
    co_return std::vector<std::string>{overlapping};
  };
  const std::string kept = createdSession(a);
  // With an empty id the two requests below would be refused for their path, which would prove
  // nothing about the record.
  ASSERT_FALSE(overlapping.empty());
  expectError(stats(overlapping, a), Status::notFound, "not_found");
  expectError(remove(overlapping, a), Status::notFound, "not_found");
  EXPECT_EQ(stats(kept, a).status, Status::ok);
  EXPECT_EQ(run(locks->lockOwners()).at(U), clientID(a));  // the client still streams it
  EXPECT_EQ(remove(kept, a).status, Status::ok);
}

// The routes on the real session manager, with fake captures and peers: what
// creations of one client do to each other there.
class SessionRoutesOnTheManager : public testing::ServerTest {
 protected:
  SessionRoutesOnTheManager() {
    // What an earlier test logged last is delivered before the clear, not after.
    LogSystem::flush();
    // The overlap test waits for a replacement line in this log. One left from an earlier test
    // would end that wait at once and open the gate too soon.
    testing::streaming::managerLog().clear();
    inventory->setSimulators({testing::simulator(U, phoneScreen())});
    // Builds the real manager with its surroundings replaced: captures, peers, clock and sleeps
    // are the test's own, and the environment lookup finds nothing, so variables of the process
    // cannot change a result.
    manager = HostWebRTCSessionManager::create(
        executor(), {},
        {.mainStrand = asio::make_strand(executor()),
         .captures = captures,
         .makePeerFactory = [](std::shared_ptr<IVideoEncoderFactory>) -> std::shared_ptr<RtcPeerFactory> {
           return std::make_shared<FakeRtcPeerFactory>();
         },
         .clock = clock.source(),
         .sleep = sleeper.function(),
         .environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
         .telemetryEngine = [] { return std::shared_ptr<TelemetryEngine>(); },
         // Adaptation by the viewer's targets: no loop of the host's own sleeps.
         .streamingPipelineFlag = [flag = std::make_shared<StreamingPipelineFlag>(
                                       std::make_shared<InMemoryUserDefaults>(), true)] { return flag; }});
    auto parts = collaborators();
    parts.webRTCManager = manager;
    auto routed = settings();
    routed.routes = HostRoutes::standardRoutes();
    server = HostHTTPServer::create(executor(), std::move(parts), std::move(routed));
  }

  // Blocks the calling thread until the answer is there, so a test that overlaps two creations
  // must call it from threads of its own.
  HTTPResponse create(const std::string& token) {
    HTTPRequest request{.method = HTTPMethod::post, .path = "/v1/simulators/" + U + "/sessions",
                        .body = sessionBytes(kCreate)};
    request.headers["Authorization"] = "Bearer " + token;
    // Not on the fixture's run(): a creation held at the gate outlasts its limit.
    return asio::co_spawn(executor(), server->route(std::move(request)), asio::use_future).get();
  }
  HTTPResponse send(HTTPMethod method, const std::string& path, const std::string& token) {
    HTTPRequest request{.method = method, .path = path};
    request.headers["Authorization"] = "Bearer " + token;
    return run(server->route(std::move(request)));
  }
  static std::string idOf(const HTTPResponse& response) {
    return json::decodeText<SessionCreateResponse>(sessionText(response.body)).sessionId;
  }

  // Shared with the manager, so a gate set by a test after construction still reaches the captures
  // the manager starts.
  std::shared_ptr<testing::streaming::FakeCaptureFactory> captures =
      std::make_shared<testing::streaming::FakeCaptureFactory>();
  std::shared_ptr<HostWebRTCSessionManager> manager;
  std::shared_ptr<HostHTTPServer> server;
  std::string a = pairClient();
};

// Mend: of two creations of one client that overlapped, the earlier answered
// 409 "stream_unavailable" whenever the later one ended it before it had
// opened (16 rounds in 30): a client told so may retry, and end the newer
// session. Replaced before or after it opened, the earlier one answers 200;
// its id answers 404 from then on, as every replaced session's does.
TEST_F(SessionRoutesOnTheManager, ACreationTheClientsNewerOneEndsBeforeItOpensAnswers200AndItsIdIsForgotten) {
  // The earlier creation is held where its capture starts, registered and not
  // yet open, until the later one's close of it has reached the manager (and
  // waits for it). (A close that is no replacement still fails the creation:
  // ACloseDuringCreationWinsAndTheCreationReleasesItsCapture.)
  auto gate = std::make_shared<testing::streaming::StartGate>(executor());
  // Set before the first creation begins, so that this creation's capture is the one that meets
  // the gate.
  captures->gateNext = gate;
  auto earlier = std::async(std::launch::async, [&] { return create(a); });
  // The later creation may start only when the earlier is held at the gate; otherwise either of
  // them could register first and the roles would be left to chance.
  ASSERT_TRUE(waitUntil([&] { return gate->entered(); }));
  auto later = std::async(std::launch::async, [&] { return create(a); });
  ASSERT_TRUE(waitUntil([] {
    return !testing::streaming::linesStartingWith("session replaced by a newer one of its client (session=").empty();
  }));
  // Opened only after the log shows the replacement. Opened sooner, the earlier creation could
  // finish opening first, and the test would cover the ordinary replacement instead.
  gate->release();

  const HTTPResponse replaced = earlier.get();
  const HTTPResponse newer = later.get();
  // Both statuses are asserted before the ids are read, because an error body has no session id to
  // decode.
  ASSERT_EQ(replaced.status, Status::ok) << sessionText(replaced.body);
  ASSERT_EQ(newer.status, Status::ok) << sessionText(newer.body);
  EXPECT_NE(idOf(replaced), idOf(newer));
  EXPECT_EQ(send(HTTPMethod::get, "/v1/sessions/" + idOf(replaced) + "/stats", a).status, Status::notFound);
  EXPECT_EQ(send(HTTPMethod::delete_, "/v1/sessions/" + idOf(replaced), a).status, Status::notFound);
  EXPECT_EQ(send(HTTPMethod::get, "/v1/sessions/" + idOf(newer) + "/stats", a).status, Status::ok);
  // The replaced creation answered 200 but must leave nothing in the manager; only the newer
  // session counts.
  EXPECT_EQ(run(manager->sessionCount()), 1u);

  EXPECT_EQ(send(HTTPMethod::delete_, "/v1/sessions/" + idOf(newer), a).status, Status::ok);
  EXPECT_EQ(run(manager->sessionCount()), 0u);
  // Polled, because work that belonged to the session may end a little after the delete is
  // answered. A sleeper that remains would be a loop that outlived its session.
  EXPECT_TRUE(waitUntil([&] { return sleeper.sleeping() == 0; }));
}

TEST_F(SessionRoutes, ConfigAppliesThePresetAndAnswersWhatTheManagerApplied) {
  const std::string id = createdSession(a);
  // The 90 frames pass the preset, whose limit is 120, and come back as 30 because the fake
  // manager caps them: the answer reports the manager's value. The native resolution leaves the
  // maximum dimension unset.
  auto response = config(id, a, R"({"quality":"ULTRA","fps":90,"resolution":"native"})");
  ASSERT_EQ(response.status, Status::ok) << sessionText(response.body);
  EXPECT_EQ(json::decodeText<SessionUpdateResponse>(sessionText(response.body)),
            (SessionUpdateResponse{.sessionId = id, .appliedFps = 30, .appliedMaxBitrateBps = 24'000'000}));
  // An unknown quality is not refused but falls back to the default preset, whereas an unknown
  // resolution in a creation answers 400. Zero frames are raised to 1, and cap1600 gives a maximum
  // dimension of 1600.
  response = config(id, a, R"({"quality":"unknown","fps":0,"resolution":"cap1600"})");
  EXPECT_EQ(json::decodeText<SessionUpdateResponse>(sessionText(response.body)),
            (SessionUpdateResponse{
                .sessionId = id, .appliedFps = 1, .appliedMaxDimension = 1600, .appliedMaxBitrateBps = 1'500'000}));
}

TEST_F(SessionRoutes, DeletingTwiceAnswersAnEmptyOKThenNotFound) {
  const std::string id = createdSession(a);
  auto first = remove(id, a);
  EXPECT_EQ(first.status, Status::ok);
  EXPECT_TRUE(first.body.empty());
  EXPECT_TRUE(first.headers.empty());
  expectError(remove(id, a), Status::notFound, "not_found");
  // The fake records each close, even for an unknown id, so a single entry shows that the second
  // delete was refused before it reached the manager.
  EXPECT_EQ(sessions->closed(), std::vector<std::string>{id});
}

// The administrator owns neither session, and yet stats, config and delete all answer 200; the
// same requests from another ordinary client answer 403. The lock to release belongs to the
// session's owner, not to the one who sends the delete.
TEST_F(SessionRoutes, AnAdministratorActsOnAnySessionAndDeletingReleasesTheOwnersLock) {
  const std::string admin = pairClient(HostClientRole::admin);
  const std::string id = createdSession(a);
  const std::string second = createdSession(a, OTHER);
  ASSERT_TRUE(run(locks->acquire(U, clientID(a))));
  // A second lock of the same owner, so the test can tell releasing one simulator from releasing
  // all that the client holds.
  ASSERT_TRUE(run(locks->acquire(OTHER, clientID(a))));
  EXPECT_EQ(stats(id, admin).status, Status::ok);
  EXPECT_EQ(config(id, admin, R"({"quality":"low","fps":10})").status, Status::ok);
  EXPECT_EQ(remove(id, admin).status, Status::ok);
  // Read once after the delete, so both checks below see the same state.
  const auto owners = run(locks->lockOwners());
  EXPECT_FALSE(owners.contains(U));
  // Only the simulator of the ended session.
  EXPECT_EQ(owners.at(OTHER), clientID(a));
  EXPECT_TRUE(run(registry->stream(second)));
}

// ---- Quality names and the capture target

TEST(SessionQuality, NormalizedQualityNeverYieldsMedium) {
  // Names are trimmed and put in lower case before they are compared. "medium", the empty text and
  // names that are not known all become "balanced", so later code need not handle "medium" or a
  // missing name.
  const std::vector<std::pair<std::string, std::string>> rows{
      {" High\n", "high"}, {"MEDIUM", "balanced"}, {"", "balanced"}, {"cinema", "balanced"},
      {"ULTRA", "ultra"},  {"low", "low"},         {"balanced", "balanced"},
  };
  for (const auto& [given, expected] : rows) EXPECT_EQ(HostRoutes::normalizedQuality(given), expected) << given;
}

// An inventory whose targets carry windows, or fail.
class WindowInventory final : public SimulatorInventory {
 public:
  // Empty on purpose of no screen: the simulators reach the function under test as an argument, so
  // a screen in the result must come from that list.
  asio::awaitable<std::vector<SimulatorInfo>> fetchSimulators() override { co_return std::vector<SimulatorInfo>{}; }
  asio::awaitable<std::vector<SimulatorTargetSummary>> fetchTargets(bool includeWindows) override {
    // Counted before the throw, so a lookup that fails is counted too; the failing row expects 1.
    ++lookups;
    if (failing) throw std::runtime_error("no targets");
    SimulatorTargetSummary target;
    target.udid = U;
    // Given only when windows are asked for, so a caller that left out the flag would get no
    // window and fail the rows that expect 77.
    if (includeWindows) target.windowID = 77;
    co_return std::vector<SimulatorTargetSummary>{target};
  }
  bool failing = false;
  int lookups = 0;
};

// Adds nothing to the base fixture, from which it takes the pairing store and run().
class CaptureTarget : public testing::ServerTest {};

// Only the two window backends cost a lookup of the targets; for the others the count must stay 0,
// and the screen comes from the list in either case.
TEST_F(CaptureTarget, AWindowOnlyForWindowBackendsAndTheScreenFromTheList) {
  struct Row {
    CaptureBackendPreference preference;
    std::string udid;
    bool targetsFail;
    std::optional<std::uint32_t> windowID;
    bool screen;
    int lookups;
  };
  using P = CaptureBackendPreference;
  // The failing lookup does not fail the whole target: the window is nullopt and the screen is
  // still found. For OTHER a lookup is made, but the targets hold only U and the list has no such
  // entry, so both parts stay empty.
  const std::vector<Row> rows{
      {P::window, U, false, 77, true, 1},          {P::windowPolling, U, false, 77, true, 1},
      {P::automatic, U, false, std::nullopt, true, 0}, {P::iosurface, U, false, std::nullopt, true, 0},
      {P::simctlScreenshot, U, false, std::nullopt, true, 0}, {P::window, U, true, std::nullopt, true, 1},
      {P::window, OTHER, false, std::nullopt, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(rawValue(row.preference)) + " " + row.udid);
    // Made anew for each row, so the lookup count starts at zero.
    auto windows = std::make_shared<WindowInventory>();
    windows->failing = row.targetsFail;
    auto manager = std::make_shared<FakeSessionManager>();
    manager->preference = row.preference;
    HostRouteContext context({.pairing = pairing, .inventory = windows, .webRTCManager = manager});
    const std::vector<SimulatorInfo> list{testing::simulator(U, phoneScreen()), testing::simulator("UNSCREENED")};
    const auto target = run(HostRoutes::sessionCaptureTarget(context, row.udid, list));
    EXPECT_EQ(target.windowID, row.windowID);
    EXPECT_EQ(target.screen.has_value(), row.screen);
    EXPECT_EQ(windows->lookups, row.lookups);
  }
}

}  // namespace
}  // namespace tessaran
