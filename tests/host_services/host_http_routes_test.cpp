// The pairing, protocol, host, simulator-list and thumbnail routes, through
// the server's own route table.

#include "host_services/host_http_routes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "host_core/host_control_lock_manager.h"
#include "host_services/host_http_server.h"
#include "host_services/host_request_checks.h"
#include "host_services/support/server_fixture.h"
#include "logging/log_system.h"
#include "logging/memory_sink.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::ServerTest;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Every event any component logs while the tests run.
InMemorySink& everyLogEvent() {
  // The static is initialised on the first call only, so the sink is registered with LogSystem
  // once per process and shared. Events from earlier tests stay in it, and a search of the log
  // covers them too.
  static const auto sink = [] {
    auto made = std::make_shared<InMemorySink>(100000);
    LogSystem::addSink(made);
    return made;
  }();
  return *sink;
}

// Every field of every event that can carry text (message, metadata, tags,
// source), one event a line. An event's id, times and thread facts are left
// out: they are digits and hex that a six-digit code would match by chance.
std::string everythingLogged() {
  // Flushing first matters because the callers assert that something is absent: an event not yet
  // delivered to the sink would let such a check pass without having looked at it.
  LogSystem::flush();
  std::string all;
  for (const auto& event : everyLogEvent().events()) {
    // The event is encoded and parsed back so that unwanted fields can be dropped by key. What is
    // left is searched whole, so a field added to events later is covered unless it is listed
    // here.
    auto fields = json::parse(json::encodeText(event));
    for (const char* key : {"id", "timestamp", "uptimeNanoseconds", "execution"}) fields.erase(key);
    all += fields.dump() + "\n";
  }
  return all;
}

// Whether `word` occurs in `text` on its own: not as a part of a longer run
// of letters and digits (a port, a count, a hex id), where a code of six
// digits could appear by chance.
bool containsWord(std::string_view text, std::string_view word) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  const auto isWordCharacter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // A hit inside a longer run does not end the search; it resumes one character further on. In
  // "1234567 123456" the word "123456" is first found at 0 and rejected because a 7 follows, then
  // found at 8, where it ends the text, and accepted.
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool startsWord = at == 0 || !isWordCharacter(text[at - 1]);
    const bool endsWord = at + word.size() == text.size() || !isWordCharacter(text[at + word.size()]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

// Stands in for the thumbnail service with two maps: cache_ holds what a lookup returns, captures_
// what a refresh could produce. A refresh copies entries from the second to the first, so a test
// can stage a hit, a miss that a capture fills, or a miss that stays one. The suspend, resume and
// consumer calls do nothing.
class FakeThumbnails final : public ThumbnailManager {
 public:
  asio::awaitable<void> suspend(std::string) override { co_return; }
  asio::awaitable<void> resume(std::string) override { co_return; }
  asio::awaitable<void> addConsumer(std::string) override { co_return; }
  asio::awaitable<void> removeConsumer(std::string) override { co_return; }
  asio::awaitable<std::optional<CachedThumbnail>> cachedThumbnail(std::string udid) override {
    // The coroutine has no co_await, so the lock is never held across a suspension.
    std::lock_guard lock(mutex_);
    auto found = cache_.find(udid);
    if (found == cache_.end()) co_return std::nullopt;
    co_return found->second;
  }
  asio::awaitable<void> refreshThumbnails(std::optional<std::set<std::string>> udids, std::uint64_t generation,
                                          bool force) override {
    std::lock_guard lock(mutex_);
    // Recorded before any capture is looked up, so a refresh that produces nothing still counts in
    // refreshes().
    refreshes_.push_back({udids, generation, force});
    // Without a set of udids the call is recorded but fills nothing. A named simulator without a
    // staged capture is skipped, and its next lookup misses again.
    if (udids) {
      for (const auto& udid : *udids) {
        if (auto capture = captures_.find(udid); capture != captures_.end()) cache_[udid] = capture->second;
      }
    }
    co_return;
  }

  struct Refresh {
    std::optional<std::set<std::string>> udids;
    std::uint64_t generation;
    bool force;
    // Lets a test compare the whole list of recorded refreshes with an expected vector in one
    // assertion.
    bool operator==(const Refresh&) const = default;
  };
  void cache(std::string udid, std::string jpeg) {
    std::lock_guard lock(mutex_);
    cache_[udid] = {bytes(jpeg), Date(std::chrono::seconds(1'700'000'000))};
  }
  // What a refresh of this simulator would capture.
  void capturable(std::string udid, std::string jpeg) {
    std::lock_guard lock(mutex_);
    captures_[udid] = {bytes(jpeg), Date(std::chrono::seconds(1'700'000'000))};
  }
  // Returns a copy made under the lock, so the caller can inspect it while the server goes on
  // using the fake.
  std::vector<Refresh> refreshes() {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, CachedThumbnail> cache_;
  std::map<std::string, CachedThumbnail> captures_;
  std::vector<Refresh> refreshes_;
};

// Each test gets a server with the standard route table and calls its route() directly, without a
// socket unless the test starts one. Tests that need another configuration assign a new server to
// `server`; the pairing store, locks and thumbnails belong to the fixture and carry over, so state
// staged earlier still applies.
class Routes : public ServerTest {
 protected:
  // Registers the log sink before the test body runs. Left to the first everythingLogged() call,
  // registration would come after the events that call is meant to find.
  Routes() { everyLogEvent(); }

  std::shared_ptr<HostHTTPServer> makeRoutedServer(HostServerSecurity security = HostServerSecurity::plaintext(),
                                                   std::vector<SessionICEServer> iceServers = {},
                                                   bool withThumbnails = true) {
    auto parts = collaborators(std::move(security));
    parts.controlLocks = locks;
    if (withThumbnails) parts.thumbnails = thumbnails;
    parts.iceServers = std::move(iceServers);
    // The provider is the same coroutine the host test runs to build its expected body, so both
    // sides come from one set of values.
    parts.hostInfoProvider = [] { return hostInfo(); };
    auto routed = settings();
    routed.routes = HostRoutes::standardRoutes();
    auto made = HostHTTPServer::create(executor(), std::move(parts), std::move(routed));
    return made;
  }

  // The slash in "Debian GNU/Linux" is useful: it makes the slash escaping of the host route
  // visible in the body.
  static asio::awaitable<HostInfoV1> hostInfo() {
    co_return HostInfoV1{"HOST-1", "Lab box", "0.1.0", {"Debian GNU/Linux", "12 (bookworm)"}, {"", ""}, {true, true, true}};
  }

  HTTPResponse get(const std::string& path, std::optional<std::string> token = std::nullopt) {
    HTTPRequest request{.method = HTTPMethod::get, .path = path};
    // With no token the header is left out altogether, which is the unauthenticated case, not an
    // empty bearer token.
    if (token) request.headers["Authorization"] = "Bearer " + *token;
    return run(server->route(std::move(request)));
  }

  HTTPResponse pair(const std::string& body, std::optional<std::string> contentType = "application/json") {
    HTTPRequest request{.method = HTTPMethod::post, .path = "/v1/pair", .body = bytes(body)};
    // nullopt sends no Content-Type at all. That differs from an empty value: the first is
    // accepted as JSON, the second is not.
    if (contentType) request.headers["Content-Type"] = *contentType;
    return run(server->route(std::move(request)));
  }

  static std::string pairBody(const std::string& code) {
    // The code is pasted in unescaped, so it must not contain quotes or backslashes, or the body
    // stops being the JSON the test intends.
    return R"({"deviceName":"Ana's phone","pairingCode":")" + code + R"("})";
  }

  // value() throws when there is no current code, so a test fails here and does not go on with an
  // empty one.
  std::string currentCode() { return run(pairing->currentPairingCode()).value(); }

  // Compares the whole body, so an extra member or a more telling message in an error reply fails
  // the test.
  static void expectError(const HTTPResponse& response, const HTTPResponse::Status& status, const std::string& code) {
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(text(response.body), R"({"error":")" + code + R"("})");
  }

  // Members are initialised in declaration order, and makeRoutedServer() reads `locks` and
  // `thumbnails`, so both must stay above `server`. The locks run on the fixture's clock: a lock
  // idle for more than 30 seconds lapses when a test advances it, without real waiting.
  std::shared_ptr<HostControlLockManager> locks = HostControlLockManager::create(executor(), clock.source(), 30s);
  std::shared_ptr<FakeThumbnails> thumbnails = std::make_shared<FakeThumbnails>();
  std::shared_ptr<HostHTTPServer> server = makeRoutedServer();
};

// ---- Pairing

TEST(JSONContentType, AcceptsOnlyTheJSONMediaType) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    bool accepted;
  };
  // Only the first non-empty part between semicolons counts, trimmed and compared without regard
  // to case. So ";application/json" passes and ";;" does not, as it has no such part. A missing
  // header is accepted, but one that is present and blank is refused.
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"plain", "application/json", true},
      {"capitals", "APPLICATION/JSON", true},
      {"charset", "application/json; charset=utf-8", true},
      {"blanks", "  application/json ;charset=utf-8 ", true},
      {"leading semicolon", ";application/json", true},
      {"empty", "", false},
      {"blank", "   ", false},
      {"only semicolons", ";;", false},
      {"text", "text/plain", false},
      {"suffix variant", "application/problem+json", false},
      {"longer", "application/jsonx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isJSONContentType(c.value), c.accepted) << c.name;
}

TEST_F(Routes, PairingWithTheCodeGivesATokenOnce) {
  const std::string code = currentCode();
  // The code is sent as a person might type it: 123456 becomes "123 - 456". Pairing must succeed
  // on the digits alone, and also without a Content-Type header.
  auto response = pair(pairBody(code.substr(0, 3) + " - " + code.substr(3)), std::nullopt);  // no Content-Type
  ASSERT_EQ(response.status, HTTPResponse::Status::ok) << text(response.body);
  EXPECT_EQ(response.headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
  auto reply = json::decodeText<PairResponse>(text(response.body));
  EXPECT_TRUE(run(pairing->isAuthorized(reply.deviceToken)));
  // 2,592,000 seconds is 30 days of 86,400 seconds.
  EXPECT_EQ(reply.expiresInSeconds, 2'592'000);
  EXPECT_EQ(reply.protocolVersion, 1);
  EXPECT_EQ(reply.minimumSupportedProtocolVersion, 1);
  // Over plain TCP there is no certificate to pin.
  EXPECT_EQ(text(response.body).find("serverCertificateFingerprint"), std::string::npos);

  // A successful pairing uses the code up, so the same code sent again gets the answer a wrong one
  // gets.
  expectError(pair(pairBody(code)), HTTPResponse::Status::unauthorized, "unauthorized");
}

TEST_F(Routes, PairingOverTLSCarriesTheCertificatesFingerprint) {
  auto security = HostServerSecurity::tls(testing::makeTestIdentity());
  // `security` is copied in, not moved, because its certificate is needed again below to compute
  // the expected fingerprint.
  server = makeRoutedServer(security);
  auto response = pair(pairBody(currentCode()));
  ASSERT_EQ(response.status, HTTPResponse::Status::ok);
  auto fingerprint = json::decodeText<PairResponse>(text(response.body)).serverCertificateFingerprint;
  // Stops the test if the member is missing, since the size check below dereferences the optional.
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint, certificateFingerprint(security));
  EXPECT_EQ(fingerprint->size(), 64u);
}

TEST_F(Routes, MalformedPairRequestsAreRefusedBeforeTheStore) {
  const std::string code = currentCode();
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> contentType;
  };
  // Each case breaks one thing: the media type, the JSON itself, a required member, a member's
  // type, or the presence of digits in the code. All must give 400, not the 401 of a well-formed
  // wrong guess.
  const Case cases[] = {
      {"text media type", pairBody(code), "text/plain"},
      {"empty body", "", "application/json"},
      {"not JSON", "{", "application/json"},
      {"code missing", R"({"deviceName":"x"})", "application/json"},
      {"name missing", R"({"pairingCode":")" + code + R"("})", "application/json"},
      {"code not text", R"({"deviceName":"x","pairingCode":123456})", "application/json"},
      {"no digit", pairBody("abc-def"), "application/json"},
      {"blank code", pairBody("   "), "application/json"},
  };
  for (const auto& c : cases) expectError(pair(c.body, c.contentType), HTTPResponse::Status::badRequest, "bad_request");
  // None of them was a guess: the code is unchanged and still pairs.
  EXPECT_EQ(currentCode(), code);
  EXPECT_EQ(pair(pairBody(code)).status, HTTPResponse::Status::ok);
}

TEST_F(Routes, RepeatedWrongCodesReplaceTheCodeAndNoCodeIsLogged) {
  const std::string code = currentCode();
  // Keeps the wrong guess from matching the real code by chance: if the code happens to be 000000,
  // 111111 is used.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  // Stops one short of the limit. With a limit of 5 it would make guesses 1 to 4, and the request
  // after the loop would be the fifth, the one that replaces the code.
  for (int attempt = 1; attempt < HostPairingStore::kMaxFailedCodeAttempts; ++attempt) {
    expectError(pair(pairBody(wrong)), HTTPResponse::Status::unauthorized, "unauthorized");
    EXPECT_EQ(currentCode(), code) << "attempt " << attempt;  // a wrong guess leaves the code valid
  }
  expectError(pair(pairBody(wrong)), HTTPResponse::Status::unauthorized, "unauthorized");
  const std::string replaced = currentCode();
  EXPECT_NE(replaced, code);
  // The guessed-at code is gone for good; for a second no code is checked,
  // the new one included.
  expectError(pair(pairBody(code)), HTTPResponse::Status::unauthorized, "unauthorized");
  // This refusal does not use the new code up or replace it: the same code pairs once the clock
  // has moved past the pause.
  expectError(pair(pairBody(replaced)), HTTPResponse::Status::unauthorized, "unauthorized");
  clock.advance(HostPairingStore::kFirstPairingPause);
  auto paired = pair(pairBody(replaced));
  ASSERT_EQ(paired.status, HTTPResponse::Status::ok);
  const std::string token = json::decodeText<PairResponse>(text(paired.body)).deviceToken;

  const std::string logged = everythingLogged();
  // Finding this message first shows that the sink really receives pairing events; without it, the
  // absence checks below would also pass on an empty log.
  EXPECT_NE(logged.find("pairing code rejected"), std::string::npos);  // the failures are logged...
  for (const auto& secret : {code, wrong, replaced}) {
    EXPECT_FALSE(containsWord(logged, secret)) << "logged: " << secret;  // ...without codes...
  }
  EXPECT_EQ(logged.find(token), std::string::npos);  // ...or the token
}

// Over a socket: while pairing is paused after repeated wrong codes, the
// right code gets the very bytes a wrong one gets, and is not used up; once
// the pause has passed it pairs.
TEST_F(Routes, DuringAPauseTheRightCodeIsAnsweredByteForByteAsAWrongOne) {
  const auto port = startServer(server);
  auto post = [&](const std::string& code) {
    const std::string body = pairBody(code);
    // Content-Length is computed from the body, because the server relies on it to know where the
    // request ends.
    return exchange("127.0.0.1", port,
                    "POST /v1/pair HTTP/1.1\r\nHost: host\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string code = currentCode();
  const std::string wrong = code == "000000" ? "111111" : "000000";
  const std::string refused = post(wrong);
  // The full reply is kept as the reference for the later ones. Its length of 24 is the size of
  // {"error":"unauthorized"}.
  EXPECT_EQ(refused, "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 24\r\n"
                     "Content-Type: application/json\r\n\r\n{\"error\":\"unauthorized\"}");
  // Starts at 2 because the request that produced `refused` was the first failure, and includes
  // the limit, so the last round replaces the code and starts the pause.
  for (int attempt = 2; attempt <= HostPairingStore::kMaxFailedCodeAttempts; ++attempt) EXPECT_EQ(post(wrong), refused);
  const std::string replaced = currentCode();
  EXPECT_NE(replaced, code);
  // One millisecond short of the pause the right code must still be refused; the further 1ms below
  // lands exactly on its end, where pairing must work again.
  clock.advance(HostPairingStore::kFirstPairingPause - 1ms);
  EXPECT_EQ(post(replaced), refused);
  EXPECT_EQ(currentCode(), replaced);
  clock.advance(1ms);
  EXPECT_EQ(testing::statusLineOf(post(replaced)), "HTTP/1.1 200 OK");
  // The routed server is none of the fixture's: it stops here.
  run(server->stop());
}

TEST_F(Routes, PairingSwitchedOffRefusesTheRightCode) {
  const std::string code = currentCode();
  // The code is read while pairing is on, so the refusal comes from the switch and not from a
  // wrong code. The reply does not reveal that pairing is off.
  run(pairing->setPairingEnabled(false));
  expectError(pair(pairBody(code)), HTTPResponse::Status::unauthorized, "unauthorized");
}

// ---- Protocol and host

TEST_F(Routes, ProtocolIsOpenAndListsTheTransportAndICEFeatures) {
  // The four forms the answer takes, each asked twice; every one follows a
  // server of another form, so a form answered for the wrong server shows.
  struct Case {
    const char* name;
    bool tls;
    bool iceServers;
    std::string wire;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
  // Flags a case leaves out are false. The lengths check each other: "tls13" is 4 characters
  // shorter than "plaintext" (146 to 142), and the ICE feature with its quotes and comma adds 20
  // (146 to 166, 142 to 162).
  const Case cases[] = {
      {.name = "plaintext",
       .wire = head + "146\r\nContent-Type: application/json\r\n\r\n"
                      R"({"features":["command.v1","pairing.v1","sessions.v1","signaling.websocket",)"
                      R"("transport.plaintext"],"minimumSupportedVersion":1,"protocolVersion":1})"},
      {.name = "TLS with ICE servers",
       .tls = true,
       .iceServers = true,
       .wire = head + "162\r\nContent-Type: application/json\r\n\r\n"
                      R"({"features":["command.v1","pairing.v1","sessions.v1","signaling.websocket",)"
                      R"("transport.tls13","webrtc.iceServers"],"minimumSupportedVersion":1,"protocolVersion":1})"},
      {.name = "plaintext with ICE servers",
       .iceServers = true,
       .wire = head + "166\r\nContent-Type: application/json\r\n\r\n"
                      R"({"features":["command.v1","pairing.v1","sessions.v1","signaling.websocket",)"
                      R"("transport.plaintext","webrtc.iceServers"],"minimumSupportedVersion":1,"protocolVersion":1})"},
      {.name = "TLS",
       .tls = true,
       .wire = head + "142\r\nContent-Type: application/json\r\n\r\n"
                      R"({"features":["command.v1","pairing.v1","sessions.v1","signaling.websocket",)"
                      R"("transport.tls13"],"minimumSupportedVersion":1,"protocolVersion":1})"},
      {.name = "plaintext again",
       .wire = head + "146\r\nContent-Type: application/json\r\n\r\n"
                      R"({"features":["command.v1","pairing.v1","sessions.v1","signaling.websocket",)"
                      R"("transport.plaintext"],"minimumSupportedVersion":1,"protocolVersion":1})"},
  };
  for (const auto& test : cases) {
    std::vector<SessionICEServer> iceServers;
    // The ICE feature is announced only when the server was given at least one ICE server; an
    // empty list leaves it out.
    if (test.iceServers) iceServers.push_back(SessionICEServer{{"stun:stun.example.net:3478"}});
    server = makeRoutedServer(test.tls ? HostServerSecurity::tls(testing::makeTestIdentity())
                                       : HostServerSecurity::plaintext(),
                              std::move(iceServers));
    for (int ask = 1; ask <= 2; ++ask) {
      auto answer = get("/v1/protocol");
      EXPECT_EQ(answer.status, HTTPResponse::Status::ok) << test.name << ", ask " << ask;
      EXPECT_EQ(text(answer.serialized()), test.wire) << test.name << ", ask " << ask;
    }
  }
}

TEST_F(Routes, HostDescriptionNeedsAValidToken) {
  expectError(get("/v1/host"), HTTPResponse::Status::unauthorized, "unauthorized");
  expectError(get("/v1/host", "not-a-paired-token"), HTTPResponse::Status::unauthorized, "unauthorized");
  auto response = get("/v1/host", pairClient());
  EXPECT_EQ(response.status, HTTPResponse::Status::ok);
  EXPECT_EQ(text(response.body), json::encodeText(run(hostInfo()), {.escapeSlashes = true}));
  // Checks the escaped slash literally, so the comparison above cannot pass with both sides
  // unescaped.
  EXPECT_NE(text(response.body).find(R"("Debian GNU\/Linux")"), std::string::npos);
}

// ---- Simulator list

TEST_F(Routes, SimulatorListFailsWithoutAnInventory) {
  const std::string token = pairClient();
  inventory->setFailing(true);
  expectError(get("/v1/simulators", token), HTTPResponse::Status::internalServerError, "simulators_unavailable");

  // Built by hand because makeRoutedServer() has no way to leave the inventory out. A missing
  // inventory must give the same 500 as one that fails.
  auto parts = collaborators();
  parts.inventory = nullptr;
  auto routed = settings();
  routed.routes = HostRoutes::standardRoutes();
  server = HostHTTPServer::create(executor(), std::move(parts), std::move(routed));
  expectError(get("/v1/simulators", token), HTTPResponse::Status::internalServerError, "simulators_unavailable");
}

TEST_F(Routes, SimulatorListMergesLocksAndViewers) {
  const std::string alice = pairClient();
  const std::string bob = pairClient();
  auto locked = testing::simulator("LOCKED");
  locked.thumbnailURL = "https://elsewhere.example/x.jpg";  // replaced by the route's own path
  inventory->setSimulators({locked, testing::simulator("WATCHED"), testing::simulator("IDLE")});
  run(locks->acquire("LOCKED", clientID(alice)));
  // Two clients stream the same simulator, which is what makes its viewerCount 2 below.
  run(registry->registerStream("WATCHED", "webrtc", clientID(bob)));
  run(registry->registerStream("WATCHED", "webrtc", clientID(alice)));

  // The entries are checked by index, so the reply must keep the inventory's order.
  auto list = json::decodeText<SimulatorListResponse>(text(get("/v1/simulators", bob).body)).simulators;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].udid, "LOCKED");
  EXPECT_EQ(list[0].thumbnailURL, "/v1/simulators/LOCKED/thumbnail");
  EXPECT_EQ(list[0].isLocked, true);
  // The owner is shown by the paired device's name, not by its client id.
  EXPECT_EQ(list[0].lockOwner, "Test Phone");
  EXPECT_EQ(list[0].isStreaming, false);
  EXPECT_EQ(list[0].viewerCount, std::nullopt);
  EXPECT_EQ(list[1].udid, "WATCHED");
  EXPECT_EQ(list[1].isLocked, false);
  EXPECT_EQ(list[1].lockOwner, std::nullopt);
  EXPECT_EQ(list[1].isStreaming, true);
  EXPECT_EQ(list[1].viewerCount, 2);
  EXPECT_EQ(list[2].thumbnailURL, "/v1/simulators/IDLE/thumbnail");

  // An idle simulator's entry has no viewerCount member at all.
  const std::string body = text(get("/v1/simulators", bob).body);
  EXPECT_EQ(body.find(R"("viewerCount":0)"), std::string::npos);
  // Slashes are escaped in the raw JSON, while the decoded value checked above has plain ones.
  EXPECT_NE(body.find(R"(\/v1\/simulators\/IDLE\/thumbnail)"), std::string::npos);
}

TEST_F(Routes, SimulatorListForgetsRevokedOwnersAndLapsedLocks) {
  const std::string alice = pairClient();
  const std::string bob = pairClient();
  inventory->setSimulators({testing::simulator("A"), testing::simulator("B")});
  run(locks->acquire("A", clientID(alice)));
  // Revoking a client does not release its lock. A is reported unlocked below only because its
  // lock has also lapsed; the last part of the test shows a live one outliving its owner.
  run(pairing->revoke(clientID(alice)));
  clock.advance(20s);
  run(locks->acquire("B", clientID(bob)));
  clock.advance(11s);  // A idle for 31 s: lapsed; B for 11 s: live

  auto list = json::decodeText<SimulatorListResponse>(text(get("/v1/simulators", bob).body)).simulators;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].isLocked, false);
  EXPECT_EQ(list[0].lockOwner, std::nullopt);
  EXPECT_EQ(list[1].isLocked, true);
  EXPECT_EQ(list[1].lockOwner, "Test Phone");

  // Revoked while holding a live lock: locked, but nobody to name.
  run(pairing->revoke(clientID(bob)));
  // Bob's token stopped working when he was revoked, so a third client has to ask for the list.
  const std::string carol = pairClient();
  list = json::decodeText<SimulatorListResponse>(text(get("/v1/simulators", carol).body)).simulators;
  EXPECT_EQ(list[1].isLocked, true);
  EXPECT_EQ(list[1].lockOwner, std::nullopt);
}

// ---- Thumbnails

TEST_F(Routes, ThumbnailIsTheCachedJPEGWithOnlyItsContentType) {
  // These bytes are not valid UTF-8, so the test also shows that the image passes through
  // unaltered. The second escape ends before "j" because that is no hex digit.
  thumbnails->cache("SIM", "\xff\xd8jpeg");
  auto response = get("/v1/simulators/SIM/thumbnail", pairClient());
  EXPECT_EQ(response.status, HTTPResponse::Status::ok);
  // Comparing the whole map means that any additional header fails the test.
  EXPECT_EQ(response.headers, (std::map<std::string, std::string>{{"Content-Type", "image/jpeg"}}));
  EXPECT_EQ(text(response.body), "\xff\xd8jpeg");
  EXPECT_TRUE(thumbnails->refreshes().empty());
}

TEST_F(Routes, ThumbnailMissCapturesThatSimulatorOnce) {
  const std::string token = pairClient();
  // Staged as a capture, not as a cached image: the first lookup misses, the refresh copies it
  // into the cache, and the lookup after that finds it.
  thumbnails->capturable("SIM", "fresh");
  auto response = get("/v1/simulators/SIM/thumbnail", token);
  EXPECT_EQ(response.status, HTTPResponse::Status::ok);
  EXPECT_EQ(text(response.body), "fresh");
  using Refresh = FakeThumbnails::Refresh;
  // Exactly one forced refresh, limited to the simulator asked for; a refresh of all simulators
  // would show nullopt in place of the set.
  EXPECT_EQ(thumbnails->refreshes(), (std::vector<Refresh>{{std::set<std::string>{"SIM"}, 0, true}}));

  // Nothing to capture: one more attempt, then 404.
  expectError(get("/v1/simulators/GONE/thumbnail", token), HTTPResponse::Status::notFound, "not_found");
  // The count includes the earlier refresh for SIM, so GONE caused just one and was not retried.
  EXPECT_EQ(thumbnails->refreshes().size(), 2u);
}

TEST_F(Routes, ThumbnailNeedsTheCallersStreamPermission) {
  const std::string token = pairClient();
  thumbnails->cache("BARRED", "secret screen");
  thumbnails->cache("OPEN", "public screen");
  // Control stays allowed to show that it does not stand in for stream permission. An image is
  // cached for BARRED, so the refusal cannot come from a missing one.
  run(pairing->setSimulatorAccess(HostSimulatorAccess{.streamAllowed = false, .controlAllowed = true}, "BARRED"));

  expectError(get("/v1/simulators/BARRED/thumbnail", token), HTTPResponse::Status::forbidden, "forbidden");
  EXPECT_EQ(text(get("/v1/simulators/OPEN/thumbnail", token).body), "public screen");
  EXPECT_TRUE(thumbnails->refreshes().empty());  // a refused caller triggers no capture
}

TEST_F(Routes, ThumbnailRefusals) {
  const std::string token = pairClient();
  // The longest identifier accepted is 128 characters. An image is cached under exactly that name
  // so that the boundary case can answer 200, while 129 characters give 400.
  thumbnails->cache(std::string(128, 'a'), "ok");
  expectError(get("/v1/simulators/SIM/thumbnail"), HTTPResponse::Status::unauthorized, "unauthorized");
  expectError(get("/v1/simulators/" + std::string(129, 'a') + "/thumbnail", token), HTTPResponse::Status::badRequest,
              "bad_request");
  EXPECT_EQ(get("/v1/simulators/" + std::string(128, 'a') + "/thumbnail", token).status, HTTPResponse::Status::ok);
  // An encoded slash neither splits the path into more segments nor reaches the thumbnail lookup:
  // the request is answered 400, not 404.
  expectError(get("/v1/simulators/a%2Fb/thumbnail", token), HTTPResponse::Status::badRequest, "bad_request");

  // A host without a thumbnail service has no image of anything.
  server = makeRoutedServer(HostServerSecurity::plaintext(), {}, false);
  // The token was issued before the server was replaced and still counts, as the pairing store is
  // the fixture's; hence 404 here and not 401.
  expectError(get("/v1/simulators/SIM/thumbnail", token), HTTPResponse::Status::notFound, "not_found");
}

}  // namespace
}  // namespace tessaran
