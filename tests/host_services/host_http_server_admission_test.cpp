// Fair admission under connection floods, over real loopback sockets: one
// peer (127.0.0.2, with the loopback exemption off) opens hundreds of
// connections that send nothing or dribble a request head, while another
// (127.0.0.1) keeps asking for the protocol description; and a flood of
// requests whose bodies never finish from 127.0.0.1 itself, where the
// tailnet serve proxy's peers arrive and no per-address limit applies.
// Floods run in rounds between the served client's requests, so nothing
// depends on timing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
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
      auto reply = exchange("127.0.0.1", port_, plainRequest("GET", "/v1/protocol", {}), tls_);
      if (statusLineOf(reply) == "HTTP/1.1 200 OK") ++answered;
    }
    return answered;
  }

  // After the flood: the WebSocket still echoes, and the held request is answered once released.
  void checkBystandersServed() {
    watcher_->send("ping");
    EXPECT_EQ(watcher_->read(4), "ping");
    sleeper.advance(1h);
    EXPECT_EQ(statusLineOf(held_->readToEnd()), "HTTP/1.1 200 OK");
  }

  std::optional<TLSClientOptions> tls_;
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

  const auto lines = testing::httpLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("connection limit reached: closing the oldest of ")) << lines.front();
  for (const auto& line : lines) EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Floods, ServerAdmission,
                         ::testing::Values(Flood{"SilentPlain", false, false}, Flood{"DribblingPlain", false, true},
                                           Flood{"SilentTLS", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class SlowBodyFlood : public FloodTest {};

// A head with a body that stops after its first byte: the 30 s body deadline
// never passes on the manual sleeper.
constexpr const char* kSlowBody =
    "POST /v1/pair HTTP/1.1\r\nHost: host\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{";

TEST_F(SlowBodyFlood, FromLoopbackPushesOutTheOldestUnfinishedRequestsOnly) {
  auto flooded = settings();
  ASSERT_TRUE(flooded.exemptLoopbackFromAddressLimit);
  ASSERT_EQ(flooded.maxConnections, 256u);
  startFlooded(flooded, HostServerSecurity::plaintext(), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(openBystanders());

  const auto answered = floodInRounds([this] {
    auto connection = TestClient::connect("127.0.0.1", port_);
    connection.send(kSlowBody);
    return connection;
  });
  EXPECT_EQ(answered, kRounds);

  // The flood connections the host closed are the oldest ones; every other
  // one is still waiting for its body, and is answered once it comes.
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
  // At the cap, the held request and the WebSocket keep their places: at
  // least 300 - 254 flood connections went, at most one more per probe (one
  // that came before the host had forgotten the probe before it).
  const auto closed = firstServed - served.begin();
  EXPECT_GE(closed, kFloodSize - 254);
  EXPECT_LE(closed, kFloodSize - 254 + kRounds);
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

class ConnectionCap : public testing::ServerTest {};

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

// Under a flood of idle connections a real client's is seldom the oldest:
// at the cap a newcomer closes the oldest connection that has sent no byte
// at all, then the oldest whose TLS handshake is unfinished, and only then
// the oldest whose request is unfinished.
TEST_F(ConnectionCap, ANewcomerClosesSilentConnectionsFirstThenUnfinishedHandshakes) {
  auto capped = settings();
  capped.maxConnections = 3;
  auto server = makeServer(capped, HostServerSecurity::tls(testing::makeTestIdentity()));
  const auto port = startServer(server);
  // A TLS connection whose request has not come: handshaken once the server
  // waits for its head (the handshake's sleep, then the head's).
  const auto opening = [&] {
    const auto sleeps = sleeper.sleepsStarted();
    auto client = TestClient::connect("127.0.0.1", port, TLSClientOptions{});
    EXPECT_TRUE(waitUntil([&] { return sleeper.sleepsStarted() == sleeps + 2; }));
    return client;
  };
  const auto ask = [&](TestClient& client) {
    client.send(plainRequest("GET", "/v1/protocol", {}));
    return statusLineOf(client.readToEnd());
  };

  auto oldest = opening();
  auto handshaking = TestClient::startTLSHandshake("127.0.0.1", port);
  auto silent = TestClient::connect("127.0.0.1", port);
  ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 3; }));
  auto first = TestClient::connect("127.0.0.1", port, TLSClientOptions{});
  EXPECT_EQ(ask(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(silent.readToEnd(), "");
  EXPECT_TRUE(silent.ended());

  ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 2; }));
  auto younger = opening();
  auto second = TestClient::connect("127.0.0.1", port, TLSClientOptions{});
  EXPECT_EQ(ask(second), "HTTP/1.1 200 OK");
  handshaking.readToEnd();
  EXPECT_TRUE(handshaking.ended());
  EXPECT_EQ(ask(oldest), "HTTP/1.1 200 OK");
  EXPECT_EQ(ask(younger), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tessaran
