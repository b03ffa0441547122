// Fair admission under connection floods, over real loopback sockets: one
// peer (127.0.0.2, with the loopback exemption off) opens hundreds of
// connections that send nothing or dribble a request head, while another
// (127.0.0.1) keeps asking for the protocol description; and a flood of
// requests whose bodies never finish from 127.0.0.1 itself, where the
// tailnet serve proxy's peers arrive and no per-address limit applies.
// Floods run in rounds between the served client's requests, and time, which
// tells a stalled connection from one under way, moves on the manual clock
// only, so nothing depends on timing. And the connection cap's rule itself,
// row by row.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host_services/host_http_server.h"
#include "host_services/support/server_fixture.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::plainRequest;
using testing::statusLineOf;
using testing::TestClient;
using testing::TLSClientOptions;
using testing::upgradeRequest;

constexpr int kFloodSize = 300;
constexpr int kRounds = 30;
constexpr const char* kFlooder = "127.0.0.2";
constexpr const char* kSlowHead = "GET /v1/protocol HTTP/1.1\r\nHost: host\r\nX-Padding: ";

// A channel loop that echoes what it receives until the peer goes.
asio::awaitable<void> echo(HostStreamConnection connection) {
  try {
    while (auto bytes = co_await connection.receive(1, 1024)) {
      if (bytes->empty()) break;
      co_await connection.send(std::move(*bytes));
    }
  } catch (const std::exception&) {
  }
}

// A server under a flood, and the clients it serves meanwhile.
class FloodTest : public testing::ServerTest {
 protected:
  // Starts the server with a route that holds its request and a video
  // channel that echoes; pairs a client and lists one simulator.
  void startFlooded(HostHTTPServer::Settings flooded, HostServerSecurity security,
                    std::optional<TLSClientOptions> tls) {
    tls_ = tls;
    stallLimit_ = flooded.openingStallLimit;
    flooded.routes.push_back(heldRoute("/v1/held"));
    flooded.channels.video = [](HostStreamConnection connection, std::string) { return echo(std::move(connection)); };
    server_ = makeServer(std::move(flooded), std::move(security));
    port_ = startServer(server_);
    token_ = pairClient();
    inventory->setSimulators({testing::simulator("SIM")});
  }

  // Before the flood: a request being served and an open WebSocket.
  void openBystanders() {
    held_.emplace(TestClient::connect("127.0.0.1", port_, tls_));
    held_->send(plainRequest("GET", "/v1/held", {}));
    watcher_.emplace(TestClient::connect("127.0.0.1", port_, tls_));
    watcher_->send(upgradeRequest("/v1/simulators/SIM/video", token_));
    auto switching = watcher_->read(12);
    while (!switching.ends_with("\r\n\r\n") && !watcher_->ended()) switching += watcher_->read(1);
    ASSERT_EQ(statusLineOf(switching), "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(waitUntil([this] { return heldRequests->load() == 1; }));
  }

  // The flood in rounds, each between two of the served client's requests:
  // `open` makes one flood connection (kFloodSize / kRounds a round), then
  // `afterRound` runs on all of them. The rounds whose request was answered.
  int floodInRounds(const std::function<TestClient()>& open,
                    const std::function<void(std::vector<TestClient>&, int round)>& afterRound = {}) {
    flood_.reserve(kFloodSize);
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kFloodSize / kRounds; ++i) flood_.push_back(open());
      if (afterRound) afterRound(flood_, round);
      auto reply = exchangeAsTimePasses(plainRequest("GET", "/v1/protocol", {}));
      if (statusLineOf(reply) == "HTTP/1.1 200 OK") ++answered;
    }
    return answered;
  }

  // One request on a new connection from 127.0.0.1 while time passes: the
  // clock moves on by the stall limit, so that every connection that has
  // not moved on since (the flood's) has stalled, and again each time the
  // answer has not come a moment later (the server may have read a flood
  // connection's last bytes after the clock moved). The request goes whole
  // at once, so its own connection never stalls.
  std::string exchangeAsTimePasses(const std::string& request) {
    auto answer = std::async(std::launch::async, [this, request] { return exchange("127.0.0.1", port_, request, tls_); });
    do {
      sleeper.advance(stallLimit_);
    } while (answer.wait_for(50ms) != std::future_status::ready);
    return answer.get();
  }

  // After the flood: the WebSocket still echoes, and the held request is answered once released.
  void checkBystandersServed() {
    watcher_->send("ping");
    EXPECT_EQ(watcher_->read(4), "ping");
    sleeper.advance(1h);
    EXPECT_EQ(statusLineOf(held_->readToEnd()), "HTTP/1.1 200 OK");
  }

  std::optional<TLSClientOptions> tls_;
  // How long a connection still opening may wait on its peer before a
  // newcomer at the cap may close it.
  std::chrono::nanoseconds stallLimit_{};
  std::shared_ptr<HostHTTPServer> server_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::optional<TestClient> held_;
  std::optional<TestClient> watcher_;
  std::vector<TestClient> flood_;
};

struct Flood {
  const char* name;
  bool tls;
  bool dribble;  // one more byte of a request head on every open flood connection each round
};

class ServerAdmission : public FloodTest, public ::testing::WithParamInterface<Flood> {
 protected:
  std::optional<TLSClientOptions> tls() const {
    return GetParam().tls ? std::optional(TLSClientOptions{}) : std::nullopt;
  }
  HostServerSecurity security() const {
    return GetParam().tls ? HostServerSecurity::tls(testing::makeTestIdentity()) : HostServerSecurity::plaintext();
  }
};

TEST_P(ServerAdmission, AFloodFromOneAddressLocksNoOneElseOut) {
  auto flooded = settings();
  // Small enough that the cap, not the flooder's own limit, is what fills up.
  flooded.maxConnections = 16;
  flooded.exemptLoopbackFromAddressLimit = false;
  // Only the cap closes flood connections, however far the clock moves.
  flooded.tlsHandshakeTimeout = 24h;
  flooded.requestRead.headDeadline = 24h;
  startFlooded(flooded, security(), tls());
  ASSERT_NO_FATAL_FAILURE(openBystanders());

  const auto answered = floodInRounds([this] { return TestClient::connectFrom(kFlooder, "127.0.0.1", port_); },
                                      [dribble = GetParam().dribble](std::vector<TestClient>& flood, int round) {
                                        if (!dribble) return;
                                        const std::string_view head(kSlowHead);
                                        for (auto& connection : flood) {
                                          connection.send(head.substr(static_cast<std::size_t>(round) % head.size(), 1));
                                        }
                                      });
  EXPECT_EQ(answered, kRounds);
  checkBystandersServed();

  // The flood's stalled connections made room, and no newcomer was closed
  // (the cap's lines come once a second, counting those held back).
  const auto lines = testing::httpLogLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("connection limit reached: closing the connection that has waited longest on its peer (") ||
           line.find(" stalled connection") != std::string::npos;
  }));
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("connection limit reached: ")) << line;
    EXPECT_FALSE(line.starts_with("connection limit reached: closing new connections")) << line;
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Floods, ServerAdmission,
                         ::testing::Values(Flood{"SilentPlain", false, false}, Flood{"DribblingPlain", false, true},
                                           Flood{"SilentTLS", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class SlowBodyFlood : public FloodTest {};

// A head with a body that stops after its first byte.
constexpr const char* kSlowBody =
    "POST /v1/pair HTTP/1.1\r\nHost: host\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{";

TEST_F(SlowBodyFlood, FromLoopbackPushesOutTheOldestUnfinishedRequestsOnly) {
  auto flooded = settings();
  ASSERT_TRUE(flooded.exemptLoopbackFromAddressLimit);
  ASSERT_EQ(flooded.maxConnections, 256u);
  // Only the cap closes flood connections, however far the clock moves.
  flooded.requestRead.bodyDeadline = 24h;
  startFlooded(flooded, HostServerSecurity::plaintext(), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(openBystanders());

  // Each flood connection is opened once its head is read and its body
  // awaited (its head's and its body's time limits have started), so the
  // clock moves on only after it last moved on: all wait on their peers
  // from the round they came in, and those of a round as long as each other.
  const auto answered = floodInRounds([this] {
    const auto sleeps = sleeper.sleepsStarted();
    auto connection = TestClient::connect("127.0.0.1", port_);
    connection.send(kSlowBody);
    EXPECT_TRUE(waitUntil([&] { return sleeper.sleepsStarted() >= sleeps + 2; }));
    return connection;
  });
  EXPECT_EQ(answered, kRounds);

  // The flood connections the host closed are those that waited longest on
  // their peers, the oldest ones; every other one is still waiting for its
  // body, and is answered once it comes.
  std::vector<bool> served;
  for (auto& connection : flood_) {
    connection.send("}");
    const auto reply = connection.readToEnd();
    EXPECT_TRUE(connection.ended());
    served.push_back(statusLineOf(reply) == "HTTP/1.1 200 OK");
    if (!served.back()) {
      EXPECT_EQ(reply, "");
    }
  }
  const auto firstServed = std::find(served.begin(), served.end(), true);
  EXPECT_TRUE(std::all_of(firstServed, served.end(), [](bool answered) { return answered; }));
  // At the cap, the held request and the WebSocket keep their places: 300 -
  // 254 flood connections went, and one more for the last probe when it
  // came at the cap (a probe's place goes to the next round's flood).
  const auto closed = firstServed - served.begin();
  EXPECT_GE(closed, kFloodSize - 254);
  EXPECT_LE(closed, kFloodSize - 254 + 1);
  checkBystandersServed();
}

class AddressLimit : public testing::ServerTest {};

TEST_F(AddressLimit, RefusesTheThirtyThirdConnectionOfOneAddressOnly) {
  auto limited = settings();
  limited.exemptLoopbackFromAddressLimit = false;
  auto server = makeServer(limited);
  const auto port = startServer(server);

  std::vector<TestClient> open;
  for (int i = 0; i < 32; ++i) open.push_back(TestClient::connectFrom(kFlooder, "127.0.0.1", port));
  ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 32; }));

  auto refused = TestClient::connectFrom(kFlooder, "127.0.0.1", port);
  EXPECT_EQ(refused.readToEnd(), "");
  EXPECT_TRUE(refused.ended());
  auto again = TestClient::connectFrom(kFlooder, "127.0.0.1", port);
  EXPECT_EQ(again.readToEnd(), "");
  EXPECT_EQ(testing::httpLogLines(),
            std::vector<std::string>{
                "connection limit per address reached: closing new connections from 127.0.0.2 while 32 are open"});

  // Another address's first connection is served.
  auto other = TestClient::connectFrom("127.0.0.3", "127.0.0.1", port);
  other.send(plainRequest("GET", "/v1/protocol", {}));
  EXPECT_EQ(statusLineOf(other.readToEnd()), "HTTP/1.1 200 OK");

  // Once one of the 32 goes, the address has room again.
  open.pop_back();
  ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 31; }));
  auto admitted = TestClient::connectFrom(kFlooder, "127.0.0.1", port);
  admitted.send(plainRequest("GET", "/v1/protocol", {}));
  EXPECT_EQ(statusLineOf(admitted.readToEnd()), "HTTP/1.1 200 OK");
}

TEST_F(AddressLimit, CountsOneAddressOverEveryLoop) {
  auto limited = settings();
  limited.exemptLoopbackFromAddressLimit = false;
  limited.connectionExecutors = connectionLoops();
  auto server = makeServer(limited);
  const auto port = startServer(server);

  // The kernel spreads them over both loops' sockets.
  std::vector<TestClient> open;
  for (int i = 0; i < 32; ++i) open.push_back(TestClient::connectFrom(kFlooder, "127.0.0.1", port));
  ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 32; }));
  for (int i = 0; i < 8; ++i) {
    auto refused = TestClient::connectFrom(kFlooder, "127.0.0.1", port);
    EXPECT_EQ(refused.readToEnd(), "");
    EXPECT_TRUE(refused.ended());
  }
  EXPECT_EQ(run(server->openConnectionCount()), 32u);
  open.pop_back();
  ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 31; }));
  auto admitted = TestClient::connectFrom(kFlooder, "127.0.0.1", port);
  admitted.send(plainRequest("GET", "/v1/protocol", {}));
  EXPECT_EQ(statusLineOf(admitted.readToEnd()), "HTTP/1.1 200 OK");
}

TEST_F(AddressLimit, LoopbackPeersAreExemptByDefault) {
  auto server = makeServer(settings());
  const auto port = startServer(server);
  std::vector<TestClient> open;
  for (int i = 0; i < 33; ++i) open.push_back(TestClient::connectFrom(kFlooder, "127.0.0.1", port));
  EXPECT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 33; }));
  open.back().send(plainRequest("GET", "/v1/protocol", {}));
  EXPECT_EQ(statusLineOf(open.back().readToEnd()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(testing::httpLogLines().empty());
}

class ConnectionCap : public testing::ServerTest {
 protected:
  // A server capped at two connections: one place taken by a request being
  // served (until the clock has moved an hour), the other by a connection
  // that has sent nothing.
  void startHalfServed() {
    auto capped = settings();
    capped.maxConnections = 2;
    capped.routes.push_back(heldRoute("/v1/held"));
    server_ = makeServer(capped);
    port_ = startServer(server_);
    held_.emplace(TestClient::connect("127.0.0.1", port_));
    held_->send(plainRequest("GET", "/v1/held", {}));
    ASSERT_TRUE(waitUntil([&] { return heldRequests->load() == 1; }));
    silent_.emplace(TestClient::connect("127.0.0.1", port_));
    ASSERT_TRUE(waitUntil([&] { return run(server_->openConnectionCount()) == 2; }));
  }

  std::shared_ptr<HostHTTPServer> server_;
  std::uint16_t port_ = 0;
  std::optional<TestClient> held_;
  std::optional<TestClient> silent_;
};

// An answered TLS connection ends with its answer: it sends its close_notify
// along and does not wait for its peer's, so a peer that never sends one
// holds no place at the cap, and an opening connection and a newcomer are
// both served with nothing pushed out.
TEST_F(ConnectionCap, AnAnsweredConnectionHoldsNoPlaceAtTheCap) {
  for (const bool looped : {false, true}) {
    SCOPED_TRACE(looped ? "two loops" : "one loop");
    testing::clearHTTPLogLines();
    auto capped = settings();
    capped.maxConnections = 2;
    if (looped) capped.connectionExecutors = connectionLoops();
    auto server = makeServer(capped, HostServerSecurity::tls(testing::makeTestIdentity()));
    const auto port = startServer(server);

    auto answered = TestClient::connect("127.0.0.1", port, TLSClientOptions{});
    answered.send(plainRequest("GET", "/v1/protocol", {}));
    EXPECT_EQ(statusLineOf(answered.readToEnd()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answered.ended());  // the host's close_notify; this client never sends its own
    ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 0; }));
    auto opening = TestClient::connect("127.0.0.1", port, TLSClientOptions{});
    ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 1; }));

    auto newcomer = TestClient::connect("127.0.0.1", port, TLSClientOptions{});
    newcomer.send(plainRequest("GET", "/v1/protocol", {}));
    EXPECT_EQ(statusLineOf(newcomer.readToEnd()), "HTTP/1.1 200 OK");
    opening.send(plainRequest("GET", "/v1/protocol", {}));
    EXPECT_EQ(statusLineOf(opening.readToEnd()), "HTTP/1.1 200 OK");
    // Nothing a client lost: nothing logged.
    EXPECT_EQ(testing::httpLogLines(), std::vector<std::string>{});
    run(server->stop());
  }
}

// A connection is answered before its end goes out: a client that has read
// the end and comes back at once finds its place free, however soon, and is
// served (with the place still taken by a request being served it would be
// refused).
TEST_F(ConnectionCap, AClientThatHasReadTheEndFindsItsPlaceFree) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    auto capped = settings();
    capped.maxConnections = 1;
    auto server = tls ? makeServer(capped, HostServerSecurity::tls(testing::makeTestIdentity())) : makeServer(capped);
    const auto port = startServer(server);
    const auto options = tls ? std::optional(TLSClientOptions{}) : std::nullopt;
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(statusLineOf(exchange("127.0.0.1", port, plainRequest("GET", "/v1/protocol", {}), options)),
                "HTTP/1.1 200 OK")
          << i;
    }
    run(server->stop());
  }
}

// At the cap a newcomer first closes a connection whose answer and end are
// out and that only waits to drop bytes its peer sent unread: a connection
// that has sent nothing yet keeps its place, older or younger.
TEST_F(ConnectionCap, ADrainingConnectionGivesWayBeforeOneStillOpening) {
  for (const bool silentFirst : {true, false}) {
    SCOPED_TRACE(silentFirst ? "the silent connection older" : "the draining connection older");
    auto capped = settings();
    capped.maxConnections = 2;
    capped.routes.push_back(heldRoute("/v1/held"));
    // The silent connection outwaits the held request's hour.
    capped.requestRead.headDeadline = 2h;
    auto server = makeServer(capped);
    const auto port = startServer(server);
    const auto held = heldRequests->load();

    std::optional<TestClient> silent;
    if (silentFirst) {
      silent.emplace(TestClient::connect("127.0.0.1", port));
      ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 1; }));
    }
    // B's further bytes come while its request is being served: nobody reads
    // them, so once its answer and end are out it drops them until B ends.
    auto draining = TestClient::connect("127.0.0.1", port);
    draining.send("GET /v1/held HTTP/1.1\r\nHost: host\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return heldRequests->load() == held + 1; }));
    draining.send("unread bytes");
    sleeper.advance(1h);
    EXPECT_EQ(statusLineOf(draining.readToEnd()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(draining.ended());

    if (!silentFirst) silent.emplace(TestClient::connect("127.0.0.1", port));
    ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 2; }));
    auto newcomer = TestClient::connect("127.0.0.1", port);
    newcomer.send(plainRequest("GET", "/v1/protocol", {}));
    EXPECT_EQ(statusLineOf(newcomer.readToEnd()), "HTTP/1.1 200 OK");
    // B went for the newcomer: only the silent connection is left open.
    EXPECT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 1; }));
    silent->send(plainRequest("GET", "/v1/protocol", {}));
    EXPECT_EQ(statusLineOf(silent->readToEnd()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 0; }));
    run(server->stop());
  }
}

// Once a burst of TLS handshakes or of connections has ended (their number
// fell to a quarter of a peak of at least 64), the memory they freed is
// handed back, once each; fewer hand nothing back.
TEST_F(ConnectionCap, ABurstOfConnectionsHandsItsMemoryBackOnceGone) {
  const std::size_t burst = HostHTTPServer::kConnectionBurst;
  struct Case {
    std::size_t count;
    bool tls;  // handshakes begun and left unfinished
    int releases;
  };
  for (const Case& c : {Case{burst - 1, false, 0}, Case{burst, false, 1}, Case{burst - 1, true, 0},
                        Case{burst, true, 2}}) {
    SCOPED_TRACE(std::to_string(c.count) + (c.tls ? " TLS handshakes" : " TCP connections"));
    auto releases = std::make_shared<std::atomic<int>>(0);
    auto counted = settings();
    counted.releaseFreedMemory = [releases] { ++*releases; };
    auto server = c.tls ? makeServer(counted, HostServerSecurity::tls(testing::makeTestIdentity())) : makeServer(counted);
    const auto port = startServer(server);
    std::vector<TestClient> clients;
    for (std::size_t i = 0; i < c.count; ++i) {
      clients.push_back(c.tls ? TestClient::startTLSHandshake("127.0.0.1", port) : TestClient::connect("127.0.0.1", port));
    }
    ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == c.count; }));
    EXPECT_EQ(releases->load(), 0);
    clients.clear();
    ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 0; }));
    // The last connection's task calls it once the count is down.
    EXPECT_TRUE(waitUntil([&] { return releases->load() == c.releases; }));
    run(server->stop());
  }
}

// A phase says little about who is real: a client moves on every round trip,
// a stalled connection does not. At the cap a newcomer closes the
// connection still opening that has waited longest on its peer, whatever
// its step, once that wait has reached its limit (of those that waited as
// long, the oldest); while none has, the newcomer waits, and takes the
// place of the first to stall. The limit is the stall limit beyond two of
// the peer's round trips, as the kernel tells them: a phone an 800 ms round
// trip away mid-handshake is under way for 2.1 s, while an idle connection
// or a slowloris beside it goes at 0.5 s. Bytes its peer sent that wait
// unread are the server's turn, however long ago the connection last read.
TEST_F(ConnectionCap, ANewcomerClosesTheConnectionThatHasWaitedLongestOnItsPeer) {
  enum class Step {
    silent,       // connects, sends no byte
    handshaking,  // connects, its ClientHello answered, the handshake left there
    opening,      // connects, handshake done, no request
    headSent,     // connection `which`, opening, sends a head and holds back its body
  };
  struct Act {
    std::chrono::milliseconds after;  // the clock moves on so far first
    Step step;
    std::size_t which = 0;
    bool slowPath = false;  // its peer is 800 ms away by the kernel's round trip
    bool unread = false;    // the kernel holds bytes of its peer the server has not read
  };
  struct Row {
    const char* name;
    std::vector<Act> acts;  // three connections, oldest first
    std::size_t closed;     // the one that goes
    std::chrono::milliseconds wait;  // how far the clock moves before it goes (0: at once)
  };
  const std::vector<Row> rows = {
      {"a finished handshake gone quiet goes before a handshake under way",
       {{0ms, Step::opening}, {600ms, Step::handshaking}, {0ms, Step::silent}}, 0, 0ms},
      {"a silent connection that waited longest goes",
       {{0ms, Step::silent}, {600ms, Step::opening}, {0ms, Step::handshaking}}, 0, 0ms},
      {"of those that waited as long, the oldest goes, whatever its step",
       {{0ms, Step::handshaking}, {0ms, Step::silent}, {600ms, Step::opening}}, 0, 0ms},
      {"while none has waited the limit, the newcomer waits for the first to",
       {{0ms, Step::opening}, {300ms, Step::handshaking}, {0ms, Step::silent}}, 0, 200ms},
      {"the wait counts from the last bytes, not from the accept",
       {{0ms, Step::opening}, {0ms, Step::silent}, {400ms, Step::headSent, 0}, {0ms, Step::handshaking}}, 1, 100ms},
      {"a handshake a slow round trip away is under way while the idle connection beside it goes",
       {{0ms, Step::handshaking, 0, true}, {0ms, Step::silent}, {0ms, Step::opening}}, 1, 500ms},
      {"a head sent over a slow round trip waits for its body, while a slow body beside it goes",
       {{0ms, Step::opening, 0, true}, {0ms, Step::opening}, {0ms, Step::silent}, {0ms, Step::headSent, 0},
        {0ms, Step::headSent, 1}},
       1, 500ms},
      {"a peer a slow round trip away that stays quiet past two of them goes",
       {{0ms, Step::handshaking, 0, true}, {1600ms, Step::opening}, {0ms, Step::silent}}, 0, 500ms},
      {"bytes waiting unread are the server's turn: the oldest stays and the next goes",
       {{0ms, Step::opening, 0, false, true}, {0ms, Step::opening}, {0ms, Step::silent}}, 1, 500ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::clearHTTPLogLines();
    // The peers the kernel would tell about, by their ports.
    struct Told {
      std::mutex lock;
      std::set<std::uint16_t> slow;
      std::set<std::uint16_t> unread;
    };
    auto told = std::make_shared<Told>();
    auto capped = settings();
    capped.maxConnections = 3;
    capped.openingStallLimit = 500ms;
    capped.peerTransport = [told](int descriptor) -> std::optional<HostHTTPServer::PeerTransport> {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
      std::lock_guard guard(told->lock);
      const auto port = ntohs(peer.sin_port);
      return HostHTTPServer::PeerTransport{.roundTrip = told->slow.contains(port) ? 800ms : 0ms,
                                           .bytesUnread = told->unread.contains(port)};
    };
    auto server = makeServer(capped, HostServerSecurity::tls(testing::makeTestIdentity()));
    const auto port = startServer(server);

    // Each step is done, and the connection last moved on, once the server
    // has started the time limit that follows: its handshake's, its head's,
    // its body's.
    std::vector<TestClient> open;
    for (const Act& act : row.acts) {
      sleeper.advance(act.after);
      const auto sleeps = sleeper.sleepsStarted();
      std::size_t started = 1;
      switch (act.step) {
        case Step::silent:
          open.push_back(TestClient::connect("127.0.0.1", port));
          break;
        case Step::handshaking:
          open.push_back(TestClient::startTLSHandshake("127.0.0.1", port));
          break;
        case Step::opening:
          open.push_back(TestClient::connect("127.0.0.1", port, TLSClientOptions{}));
          started = 2;
          break;
        case Step::headSent:
          open[act.which].send("POST /v1/pair HTTP/1.1\r\nContent-Length: 2\r\n\r\n");
          break;
      }
      if (act.slowPath || act.unread) {
        std::lock_guard guard(told->lock);
        (act.slowPath ? told->slow : told->unread).insert(open.back().localPort());
      }
      ASSERT_TRUE(waitUntil([&] { return sleeper.sleepsStarted() == sleeps + started; }));
    }
    ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 3; }));

    auto newcomer = std::async(std::launch::async, [this, port] {
      return exchange("127.0.0.1", port, plainRequest("GET", "/v1/protocol", {}), TLSClientOptions{});
    });
    if (row.wait > 0ms) {
      // Nobody goes before the clock moves: the newcomer waits.
      EXPECT_EQ(testing::waitForHTTPLogLines(1),
                std::vector<std::string>{"connection limit reached: new connections wait while 3 are open and the 3 "
                                         "still opening are under way"});
      sleeper.advance(row.wait - 1ms);
      EXPECT_EQ(run(server->openConnectionCount()), 3u);
      sleeper.advance(1ms);
    }
    EXPECT_EQ(statusLineOf(newcomer.get()), "HTTP/1.1 200 OK");
    open[row.closed].readToEnd();
    EXPECT_TRUE(open[row.closed].ended());
    // Only that one went: the other two are still open.
    EXPECT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 2; }));
    // Within the second of the line that the newcomer waits, the closing is
    // held back, and told once the second is over.
    if (row.wait > 0ms) {
      ASSERT_TRUE(waitForHeldLine());
      sleeper.advance(1s);
    }
    const auto lines = testing::waitForHTTPLogLines(row.wait > 0ms ? 2 : 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(
        "connection limit reached: closing the connection that has waited longest on its peer ("))
        << lines.back();
    run(server->stop());
  }
}

// A newcomer waiting for room gets in as soon as a connection ends, without
// the clock moving; at the cap with every connection served it is closed.
TEST_F(ConnectionCap, AWaitingNewcomerGetsInWhenAConnectionEnds) {
  ASSERT_NO_FATAL_FAILURE(startHalfServed());
  const auto port = port_;
  auto newcomer = std::async(std::launch::async, [this, port] {
    return exchange("127.0.0.1", port, plainRequest("GET", "/v1/protocol", {}));
  });
  EXPECT_EQ(testing::waitForHTTPLogLines(1),
            std::vector<std::string>{
                "connection limit reached: new connections wait while 2 are open and the 1 still opening are under way"});
  // The silent client leaves: its place is the newcomer's.
  silent_.reset();
  EXPECT_EQ(statusLineOf(newcomer.get()), "HTTP/1.1 200 OK");

  // A connection that has its whole request is served, never closed for a
  // newcomer; with none left that is still opening, a newcomer waits for
  // nothing.
  auto second = TestClient::connect("127.0.0.1", port);
  second.send(plainRequest("GET", "/v1/held", {}));
  ASSERT_TRUE(waitUntil([&] { return heldRequests->load() == 2; }));
  // A second on from the line that the newcomer waited, its own line.
  clock.advance(1s);
  auto refused = TestClient::connect("127.0.0.1", port);
  EXPECT_EQ(refused.readToEnd(), "");
  EXPECT_TRUE(refused.ended());
  EXPECT_TRUE(testing::waitForHTTPLogLines(2).back().starts_with(
      "connection limit reached: closing new connections while 2 are open"))
      << testing::httpLogLines().back();
  sleeper.advance(1h);
  EXPECT_EQ(statusLineOf(held_->readToEnd()), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLineOf(second.readToEnd()), "HTTP/1.1 200 OK");
}

// The cap is one limit with one line a second, whichever of its three
// things it did: a newcomer waits, a stalled connection goes, a newcomer is
// closed. The first is written at once; the others of that second are held
// back and told in the next line, by kind.
TEST_F(ConnectionCap, ItsThreeLinesShareOneASecond) {
  ASSERT_NO_FATAL_FAILURE(startHalfServed());
  const auto port = port_;

  // A newcomer waits, then takes the silent one's place once it has stalled.
  auto newcomer = std::async(std::launch::async, [this, port] {
    return exchange("127.0.0.1", port, plainRequest("GET", "/v1/protocol", {}));
  });
  const std::string waits =
      "connection limit reached: new connections wait while 2 are open and the 1 still opening are under way";
  EXPECT_EQ(testing::waitForHTTPLogLines(1), std::vector<std::string>{waits});
  sleeper.advance(500ms);
  EXPECT_EQ(statusLineOf(newcomer.get()), "HTTP/1.1 200 OK");
  EXPECT_EQ(silent_->readToEnd(), "");
  // With both places served, the next newcomer is closed. (Once the server
  // has let the stalled one and the newcomer go: the client sees their ends
  // first, and a newcomer before then waits for room, a line of its own.)
  ASSERT_TRUE(waitUntil([&] { return run(server_->openConnectionCount()) == 1; }));
  auto second = TestClient::connect("127.0.0.1", port);
  second.send(plainRequest("GET", "/v1/held", {}));
  ASSERT_TRUE(waitUntil([&] { return heldRequests->load() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return run(server_->openConnectionCount()) == 2; }));
  auto refused = TestClient::connect("127.0.0.1", port);
  EXPECT_EQ(refused.readToEnd(), "");
  EXPECT_TRUE(refused.ended());
  EXPECT_EQ(testing::httpLogLines(), std::vector<std::string>{waits});

  // A second after the first held back, the last one, counting the other.
  ASSERT_TRUE(waitForHeldLine());
  sleeper.advance(1s);
  const auto lines = testing::waitForHTTPLogLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back(),
            "connection limit reached: closing new connections while 2 are open (1 more held back since the last "
            "line: 1 stalled connection closed)");
  sleeper.advance(1h);
  EXPECT_EQ(statusLineOf(held_->readToEnd()), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLineOf(second.readToEnd()), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tessaran
