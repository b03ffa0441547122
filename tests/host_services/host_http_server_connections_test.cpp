// Connection handling: admission by the bind mode, the WebSocket channel
// checks and dispatch, the connection cap, and stop() ending everything open.

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <filesystem>
#include <thread>

#include "host_services/host_http_server.h"
#include "host_services/support/server_fixture.h"
#include "net/memory_stream.h"
#include "net/socket_stream.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::plainRequest;
using testing::statusLineOf;
using testing::TestClient;
using testing::upgradeRequest;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// What the fake channel loops saw.
struct ChannelCalls {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Reads until the peer ends or the connection fails: a channel that stays
// open until something closes it.
asio::awaitable<void> readUntilClosed(HostStreamConnection connection) {
  try {
    while (co_await connection.receive(1, 1024)) {
    }
  } catch (const std::exception&) {
  }
}

class ServerConnections : public testing::ServerTest {
 protected:
  HostHTTPServer::Settings channelSettings(std::string listenAddress = "127.0.0.1") {
    auto result = settings(std::move(listenAddress));
    auto calls = channelCalls;
    result.channels.signaling = [calls](HostStreamConnection connection, std::string id) -> asio::awaitable<void> {
      calls->add("signaling " + id);
      co_await connection.send(bytesOf("signal-frame"));
    };
    result.channels.video = [calls](HostStreamConnection connection, std::string udid) -> asio::awaitable<void> {
      calls->add("video " + udid);
      co_await readUntilClosed(connection);
      calls->add("video ended");
    };
    result.channels.command = [calls](HostStreamConnection, std::string udid,
                                      std::string token) -> asio::awaitable<void> {
      calls->add("command " + udid + " " + token);
      co_return;
    };
    return result;
  }

  std::string ask(std::uint16_t port, const std::string& request) { return exchange("127.0.0.1", port, request); }

  // Waits until the server counts `count` open connections: the server
  // registers and forgets connections on its own strand, after the client's
  // connect or read returned.
  bool waitForOpenConnections(const std::shared_ptr<HostHTTPServer>& server, std::size_t count) {
    return waitUntil([&] { return run(server->openConnectionCount()) == count; });
  }

  std::shared_ptr<ChannelCalls> channelCalls = std::make_shared<ChannelCalls>();
};

// Entries of a /proc/self folder: the process's descriptors or threads.
std::size_t entriesOf(const char* folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

// Who holds a stopped server once none of its tasks does: the test and the
// fixture (which stops it at the end).
constexpr long kOwners = 2;

// `threads` threads each open `perThread` connections with `open`, all at
// once; the connections in no particular order.
template <class Open>
auto openFromThreads(int threads, int perThread, Open open) {
  std::mutex mutex;
  std::vector<decltype(open())> clients;
  std::vector<std::thread> openers;
  for (int t = 0; t < threads; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        auto client = open();
        std::lock_guard lock(mutex);
        clients.push_back(std::move(client));
      }
    });
  }
  for (auto& opener : openers) opener.join();
  return clients;
}

struct UpgradeCase {
  const char* name;
  std::string request;
  std::string expectedStatusLine;
  std::string expectedBody;
};

TEST_F(ServerConnections, UpgradeChecksAnswerInTheirOrder) {
  auto server = makeServer(channelSettings());
  const auto port = startServer(server);
  const auto owner = pairClient();
  const auto other = pairClient();
  const auto viewer = pairClient(HostClientRole::viewer);
  inventory->setSimulators({testing::simulator("SIM")});
  run(pairing->setSimulatorAccess(HostSimulatorAccess{.streamAllowed = false, .controlAllowed = true}, "LOCKED"));
  inventory->setSimulators({testing::simulator("SIM"), testing::simulator("LOCKED")});
  const auto session = run(registry->registerStream("SIM", "webrtc", clientID(owner))).id;

  const std::string unauthorized = R"({"error":"unauthorized"})";
  const std::string forbidden = R"({"error":"forbidden"})";
  const std::string notFound = R"({"error":"not_found"})";
  const UpgradeCase cases[] = {
      {"no token, unknown path", upgradeRequest("/v1/unknown", {}), "HTTP/1.1 401 Unauthorized", unauthorized},
      {"no token, channel path", upgradeRequest("/v1/simulators/SIM/video", {}), "HTTP/1.1 401 Unauthorized",
       unauthorized},
      {"authorised upgrade elsewhere is routed", upgradeRequest("/v1/host", owner), "HTTP/1.1 200 OK",
       R"({"route":"host"})"},
      {"POST with Upgrade is routed as a POST",
       "POST /v1/pair HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK", R"({"route":"pair"})"},
      {"video, unknown simulator, even for a token that may not stream",
       upgradeRequest("/v1/simulators/NOPE/video", viewer), "HTTP/1.1 404 Not Found", notFound},
      {"video, streaming switched off", upgradeRequest("/v1/simulators/LOCKED/video", owner),
       "HTTP/1.1 403 Forbidden", forbidden},
      {"command, viewer", upgradeRequest("/v1/simulators/SIM/command", viewer), "HTTP/1.1 403 Forbidden", forbidden},
      {"signaling, bad session id is no channel", upgradeRequest("/v1/sessions/a%20b/signal", owner),
       "HTTP/1.1 404 Not Found", notFound},
      {"signaling, no such session", upgradeRequest("/v1/sessions/NO-SESSION/signal", owner),
       "HTTP/1.1 404 Not Found", notFound},
      {"signaling, another client's session", upgradeRequest("/v1/sessions/" + session + "/signal", other),
       "HTTP/1.1 403 Forbidden", forbidden},
      {"version 12", upgradeRequest("/v1/simulators/SIM/video", owner, "12"), "HTTP/1.1 400 Bad Request",
       R"({"error":"bad_request"})"},
  };
  for (const auto& c : cases) {
    auto reply = ask(port, c.request);
    EXPECT_EQ(statusLineOf(reply), c.expectedStatusLine) << c.name;
    EXPECT_EQ(testing::bodyOf(reply), c.expectedBody) << c.name;
  }
  EXPECT_TRUE(channelCalls->all().empty());
}

TEST_F(ServerConnections, UpgradedChannelsRunTheirLoopThenTheConnectionEnds) {
  auto server = makeServer(channelSettings());
  const auto port = startServer(server);
  const auto owner = pairClient();
  const auto admin = pairClient(HostClientRole::admin);
  inventory->setSimulators({testing::simulator("SIM", SimulatorScreenInfo{.widthPoints = 402, .heightPoints = 874})});
  const auto session = run(registry->registerStream("SIM", "webrtc", clientID(owner))).id;

  auto signaling = ask(port, upgradeRequest("/v1/sessions/" + session + "/signal", admin));
  EXPECT_EQ(statusLineOf(signaling), "HTTP/1.1 101 Switching Protocols");
  EXPECT_NE(signaling.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  // The loop's bytes follow the 101, then the server ends the stream; no HTTP response follows.
  EXPECT_TRUE(signaling.ends_with("\r\n\r\nsignal-frame")) << signaling;

  auto command = ask(port, upgradeRequest("/v1/simulators/SIM/command", owner));
  EXPECT_EQ(statusLineOf(command), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(channelCalls->all(), (std::vector<std::string>{"signaling " + session, "command SIM " + owner}));
  // The simulator check remembers the screen for the command path's fallback.
  EXPECT_EQ(run(server->screenBoundsCache()),
            (std::map<std::string, WindowBounds>{{"SIM", WindowBounds{0, 0, 402, 874}}}));
}

TEST_F(ServerConnections, StopClosesOpenConnectionsAndChannels) {
  auto server = makeServer(channelSettings());
  const auto port = startServer(server);
  const auto token = pairClient();
  inventory->setSimulators({testing::simulator("SIM")});

  auto halfSent = TestClient::connect("127.0.0.1", port);
  halfSent.send("GET /v1/host HTTP/1.1\r\n");
  auto watcher = TestClient::connect("127.0.0.1", port);
  watcher.send(upgradeRequest("/v1/simulators/SIM/video", token));
  auto switching = watcher.read(12);
  while (!switching.ends_with("\r\n\r\n") && !watcher.ended()) switching += watcher.read(1);
  EXPECT_EQ(statusLineOf(switching), "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(waitForOpenConnections(server, 2));
  // The 101 goes out before the loop starts; a stop in between ends the
  // channel with its close frame alone, and this test is about the loop.
  ASSERT_TRUE(waitUntil([this] { return !channelCalls->all().empty(); }));

  run(server->stop());
  EXPECT_EQ(halfSent.readToEnd(2s), "");
  EXPECT_TRUE(halfSent.ended());
  // The WebSocket is told the server is going away: a close frame 1001, then the end.
  EXPECT_EQ(watcher.readToEnd(2s), std::string("\x88\x02\x03\xE9", 4));
  EXPECT_TRUE(watcher.ended());
  EXPECT_TRUE(waitForOpenConnections(server, 0));
  EXPECT_EQ(channelCalls->all(), (std::vector<std::string>{"video SIM", "video ended"}));
  EXPECT_TRUE(testing::httpLogLines().empty());  // our own closing is no connection failure
}

TEST_F(ServerConnections, ConnectionsPastTheCapAreClosedAndLoggedAtMostOnceASecond) {
  auto capped = settings();
  capped.maxConnections = 1;
  capped.routes.push_back(heldRoute("/v1/held"));
  auto server = makeServer(capped);
  const auto port = startServer(server);

  // A request being served: a newcomer may not push it out.
  auto holder = TestClient::connect("127.0.0.1", port);
  holder.send(plainRequest("GET", "/v1/held", {}));
  ASSERT_TRUE(waitUntil([this] { return heldRequests->load() == 1; }));

  for (int i = 0; i < 2; ++i) {
    auto refused = TestClient::connect("127.0.0.1", port);
    EXPECT_EQ(refused.readToEnd(2s), "");
    EXPECT_TRUE(refused.ended());
  }
  const std::string line = "connection limit reached: closing new connections while 1 are open";
  EXPECT_EQ(testing::httpLogLines(), std::vector<std::string>{line});

  // A second on, the next one's line counts the one held back.
  clock.advance(1s);
  auto later = TestClient::connect("127.0.0.1", port);
  EXPECT_EQ(later.readToEnd(2s), "");
  EXPECT_TRUE(later.ended());
  EXPECT_EQ(testing::httpLogLines(),
            (std::vector<std::string>{
                line, line + " (1 more held back since the last line: 1 new connection closed)"}));

  // The connection under the cap is served as usual.
  sleeper.advance(1h);
  EXPECT_EQ(statusLineOf(holder.readToEnd()), "HTTP/1.1 200 OK");
}

TEST_F(ServerConnections, ConnectionsFromManyThreadsKeepTheCapAndAllEndAtStop) {
  // Each TLS connection runs on a strand of its own, on any of the pool's
  // threads; the cap and the order of admission are the server's strand's.
  auto capped = settings();
  capped.maxConnections = 4;
  capped.routes.push_back(heldRoute("/v1/held"));
  auto server = makeServer(capped, HostServerSecurity::tls(testing::makeTestIdentity()));
  const auto descriptorsBefore = entriesOf("/proc/self/fd");
  const auto threadsBefore = entriesOf("/proc/self/task");
  const auto buffersBefore = lentReadBuffers();
  const auto port = startServer(server);

  // Every client sends a whole request: a connection already served is never
  // pushed out, so once four are held every other one is closed, in whatever
  // order they came (a client refused before its handshake is none).
  auto opened = openFromThreads(4, 8, [port] {
    auto client = TestClient::tryConnect("127.0.0.1", port, testing::TLSClientOptions{});
    if (client) client->send(plainRequest("GET", "/v1/held", {}));
    return client;
  });
  ASSERT_TRUE(waitUntil([this] { return heldRequests->load() == 4; }));
  ASSERT_TRUE(waitForOpenConnections(server, 4));

  run(server->stop());
  for (auto& client : opened) {
    if (!client) continue;
    EXPECT_EQ(client->readToEnd(2s), "");
    EXPECT_TRUE(client->ended());
  }
  // The held handlers finish; then nothing of the connections is left: no
  // task holds the server, no descriptor, thread or read buffer stays. No
  // fifth request was ever served.
  sleeper.advance(1h);
  EXPECT_TRUE(waitForOpenConnections(server, 0));
  EXPECT_EQ(heldRequests->load(), 4);
  opened.clear();
  EXPECT_TRUE(waitUntil([&] { return server.use_count() == kOwners; }));
  EXPECT_EQ(entriesOf("/proc/self/fd"), descriptorsBefore);
  EXPECT_EQ(entriesOf("/proc/self/task"), threadsBefore);
  EXPECT_TRUE(waitUntil([&] { return lentReadBuffers() == buffersBefore; })) << lentReadBuffers();
}

TEST_F(ServerConnections, AStopDuringHandshakesLeavesNothingBehind) {
  auto server = makeServer(settings(), HostServerSecurity::tls(testing::makeTestIdentity()));
  const auto descriptorsBefore = entriesOf("/proc/self/fd");
  const auto threadsBefore = entriesOf("/proc/self/task");
  const auto buffersBefore = lentReadBuffers();
  const auto port = startServer(server);

  // Handshakes that never finish: some clients say nothing, some send the
  // start of a record (which takes a read buffer on the server's side).
  std::atomic<int> opened = 0;
  auto clients = openFromThreads(4, 6, [port, &opened] {
    auto client = TestClient::connect("127.0.0.1", port);
    if (opened++ % 2 == 0) client.send(std::string("\x16\x03\x01", 3));
    return client;
  });
  ASSERT_TRUE(waitForOpenConnections(server, 24));

  run(server->stop());
  for (auto& client : clients) {
    EXPECT_EQ(client.readToEnd(2s), "");
    EXPECT_TRUE(client.ended());
  }
  EXPECT_TRUE(waitForOpenConnections(server, 0));
  clients.clear();
  EXPECT_TRUE(waitUntil([&] { return server.use_count() == kOwners; }));
  EXPECT_EQ(entriesOf("/proc/self/fd"), descriptorsBefore);
  EXPECT_EQ(entriesOf("/proc/self/task"), threadsBefore);
  EXPECT_TRUE(waitUntil([&] { return lentReadBuffers() == buffersBefore; })) << lentReadBuffers();
  EXPECT_TRUE(testing::httpLogLines().empty());  // our own closing is no connection failure
}

TEST_F(ServerConnections, IPv4PeersOfADualStackListenerAreJudgedAsIPv4) {
  // Without unmapping, "::ffff:127.0.0.1" reads as an IPv6 address outside
  // the LAN ranges and the loopback peer would be refused.
  auto server = makeServer(settings("::ffff:127.0.0.1"));
  const auto port = startServer(server);
  for (auto mode : {HostNetworkBinding::lanOnly, HostNetworkBinding::tailscaleOnly}) {
    run(server->updateBindMode(mode));
    EXPECT_EQ(statusLineOf(ask(port, plainRequest("GET", "/v1/protocol", {}))), "HTTP/1.1 200 OK") << rawValue(mode);
  }
}

struct AdmissionCase {
  const char* name;
  std::optional<NetworkEndpoint> peer;
  HostNetworkBinding mode;
  bool served;
};

TEST_F(ServerConnections, AdmissionByBindModeBeforeAnyByte) {
  auto server = makeServer(settings());
  const AdmissionCase cases[] = {
      {"no endpoint", std::nullopt, HostNetworkBinding::tailscaleOnly, true},
      {"public peer, LAN only", NetworkEndpoint{"8.8.8.8", 5000}, HostNetworkBinding::lanOnly, false},
      {"mapped LAN peer, LAN only", NetworkEndpoint{"::ffff:10.0.0.7", 5000}, HostNetworkBinding::lanOnly, true},
      {"LAN peer, Tailscale only", NetworkEndpoint{"192.168.1.5", 5000}, HostNetworkBinding::tailscaleOnly, false},
      {"tailnet peer, Tailscale only", NetworkEndpoint{"100.100.1.1", 5000}, HostNetworkBinding::tailscaleOnly, true},
      {"public peer, all", NetworkEndpoint{"8.8.8.8", 5000}, HostNetworkBinding::all, true},
  };
  for (const auto& c : cases) {
    run(server->updateBindMode(c.mode));
    auto pipe = makeMemoryStreamPair(executor());
    pipe.serverEndpoint->setRemoteEndpoint(c.peer);
    // A connection reads its peer's endpoint when it is made.
    HostStreamConnection accepted(pipe.serverEndpoint);
    run(pipe.client.send(bytesOf(plainRequest("GET", "/v1/protocol", {}))));
    run(server->handleConnection(accepted));
    std::string reply;
    while (auto piece = run(pipe.client.receive(1, 65536))) reply.append(piece->begin(), piece->end());
    if (c.served) {
      EXPECT_EQ(statusLineOf(reply), "HTTP/1.1 200 OK") << c.name;
    } else {
      EXPECT_EQ(reply, "") << c.name;  // the stream just ends
    }
  }
  EXPECT_TRUE(testing::httpLogLines().empty());  // refusals are not logged
}

}  // namespace
}  // namespace tessaran
