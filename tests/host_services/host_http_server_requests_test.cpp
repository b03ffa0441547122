// Requests over real loopback sockets: IPv4 (through the dual-stack code
// path, as "::ffff:127.0.0.1") and IPv6, plain and TLS, with the exact bytes
// of the answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host_services/detail/host_http_listener.h"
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

struct Transport {
  const char* name;
  std::string listenAddress;
  std::string clientAddress;
  bool tls;
};

class ServerRequests : public testing::ServerTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    const auto& transport = GetParam();
    auto security = transport.tls ? HostServerSecurity::tls(testing::makeTestIdentity())
                                  : HostServerSecurity::plaintext();
    server = makeServer(settings(transport.listenAddress), security);
    port = startServer(server);
  }

  std::string ask(const std::string& request) {
    std::optional<TLSClientOptions> tls;
    if (GetParam().tls) tls = TLSClientOptions{};
    return exchange(GetParam().clientAddress, port, request, tls);
  }

  static std::string jsonAnswer(const std::string& statusLine, const std::string& body) {
    return statusLine + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/json\r\n\r\n" + body;
  }

  std::shared_ptr<HostHTTPServer> server;
  std::uint16_t port = 0;
};

TEST_P(ServerRequests, AnswersWithTheExactErrorBodies) {
  const auto controller = pairClient();
  const auto viewer = pairClient(HostClientRole::viewer);
  inventory->setSimulators({testing::simulator("SIM")});
  run(pairing->setSimulatorAccess(HostSimulatorAccess{.streamAllowed = false, .controlAllowed = true}, "SIM"));

  EXPECT_EQ(ask("NOT HTTP\r\n\r\n"), jsonAnswer("HTTP/1.1 400 Bad Request", R"({"error":"bad_request"})"));
  EXPECT_EQ(ask(plainRequest("GET", "/v1/host", {})),
            jsonAnswer("HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"));
  EXPECT_EQ(ask(upgradeRequest("/v1/simulators/SIM/video", viewer)),
            jsonAnswer("HTTP/1.1 403 Forbidden", R"({"error":"forbidden"})"));
  EXPECT_EQ(ask(plainRequest("GET", "/v1/nothing", controller)),
            jsonAnswer("HTTP/1.1 404 Not Found", R"({"error":"not_found"})"));
  EXPECT_EQ(ask(plainRequest("GET", "/v1/broken", {})),
            jsonAnswer("HTTP/1.1 500 Internal Server Error", R"({"error":"pairing_unavailable"})"));
  inventory->setFailing(true);
  EXPECT_EQ(ask(upgradeRequest("/v1/simulators/SIM/command", controller)),
            jsonAnswer("HTTP/1.1 500 Internal Server Error", R"({"error":"simulators_unavailable"})"));

  EXPECT_EQ(ask(plainRequest("GET", "/v1/host", controller)), jsonAnswer("HTTP/1.1 200 OK", R"({"route":"host"})"));
  // A handler's own fault is a 500; a request it refuses by throwing stays a 400.
  EXPECT_EQ(ask("POST /v1/simulators/SIM/throw HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
            jsonAnswer("HTTP/1.1 500 Internal Server Error", R"({"error":"internal"})"));
  EXPECT_EQ(ask("POST /v1/simulators/decoding/throw HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
            jsonAnswer("HTTP/1.1 400 Bad Request", R"({"error":"bad_request"})"));
}

// A proxy in front that ends lines at VT (or FF, a bare CR, NEL, U+2028,
// U+2029) would pass on one header where the host would read two, the second
// an authorisation: each is refused. CR LF and a bare LF alone end lines.
TEST_P(ServerRequests, AFieldLineEndsOnlyAtALineFeed) {
  const auto token = pairClient();
  const std::string authorised = jsonAnswer("HTTP/1.1 200 OK", R"({"route":"host"})");
  const std::string refused = jsonAnswer("HTTP/1.1 400 Bad Request", R"({"error":"bad_request"})");
  const std::string head = "GET /v1/host HTTP/1.1\r\nHost: host\r\n";
  for (const std::string separator : {"\v", "\f", "\r", "\u0085", "\u2028", "\u2029"}) {
    EXPECT_EQ(ask(head + "X-Note: a" + separator + "Authorization: Bearer " + token + "\r\n\r\n"), refused)
        << ::testing::PrintToString(separator);
  }
  EXPECT_EQ(ask(head + "X-Note: a\r\nAuthorization: Bearer " + token + "\r\n\r\n"), authorised);
  EXPECT_EQ(ask("GET /v1/host HTTP/1.1\nHost: host\nAuthorization: Bearer " + token + "\r\n\r\n"), authorised);
}

// A head's lines may end in CR LF or a bare LF, and so may the empty line
// that ends it: each form is answered at once (no deadline passes on the
// manual clock), with the bytes a head of CR LF lines gets.
TEST_P(ServerRequests, AHeadEndsAtItsFirstEmptyLineHoweverItsLinesEnd) {
  const auto token = pairClient();
  const std::string authorised = jsonAnswer("HTTP/1.1 200 OK", R"({"route":"host"})");
  const std::string paired = jsonAnswer("HTTP/1.1 200 OK", R"({"route":"pair"})");
  for (const std::string lineEnd : {"\r\n", "\n"}) {
    for (const std::string blankLine : {"\r\n", "\n"}) {
      const auto name = ::testing::PrintToString(lineEnd + blankLine);
      EXPECT_EQ(ask("GET /v1/host HTTP/1.1" + lineEnd + "Host: x" + lineEnd + "Authorization: Bearer " + token +
                    lineEnd + blankLine),
                authorised)
          << name;
      // The body starts right after the empty line.
      EXPECT_EQ(ask("POST /v1/pair HTTP/1.1" + lineEnd + "Content-Length: 2" + lineEnd + blankLine + "{}"), paired)
          << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, ServerRequests,
                         ::testing::Values(Transport{"IPv4Plain", "::ffff:127.0.0.1", "127.0.0.1", false},
                                           Transport{"IPv6Plain", "::1", "::1", false},
                                           Transport{"IPv4TLS", "::ffff:127.0.0.1", "127.0.0.1", true},
                                           Transport{"IPv6TLS", "::1", "::1", true},
                                           Transport{"IPv4OnlySocket", "127.0.0.1", "127.0.0.1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's own executor, or two event loops of their own (a context each,
// whichever loop is free taking each connection).
class ServerTLS : public testing::ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    auto looped = settings();
    if (GetParam()) looped.connectionExecutors = connectionLoops();
    server = makeServer(looped, HostServerSecurity::tls(testing::makeTestIdentity()));
    port = startServer(server);
  }
  std::shared_ptr<HostHTTPServer> server;
  std::uint16_t port = 0;
};

TEST_P(ServerTLS, SpeaksTLS13AndHTTP11Only) {
  auto offered = TestClient::connect("127.0.0.1", port, TLSClientOptions{.alpn = {"h2", "http/1.1"}});
  EXPECT_EQ(offered.alpn(), "http/1.1");
  auto silent = TestClient::connect("127.0.0.1", port, TLSClientOptions{});
  EXPECT_EQ(silent.alpn(), "");

  EXPECT_FALSE(TestClient::tryConnect("127.0.0.1", port, TLSClientOptions{.maxVersion = TLS1_2_VERSION}));
  EXPECT_FALSE(TestClient::tryConnect("127.0.0.1", port, TLSClientOptions{.alpn = {"h2"}}));
  // A failed handshake is a troubled connection: one error line each, the
  // second a second after the first.
  EXPECT_EQ(testing::waitForHTTPLogLines(1).size(), 1u);
  ASSERT_TRUE(waitForHeldLine());
  sleeper.advance(1s);
  auto lines = testing::waitForHTTPLogLines(2);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("network connection failed ")) << line;
  EXPECT_TRUE(lines.back().ends_with(" (peer: loopback)")) << lines.back();
}

// A failure line names its peer by the kind of network it is on, never by
// its address.
TEST(ConnectionFailureLines, NameThePeersKindOfAddress) {
  const struct {
    const char* address;
    std::string_view kind;
  } rows[] = {
      {"127.0.0.1", "loopback"},
      {"127.3.0.9", "loopback"},
      {"::1", "loopback"},
      {"192.168.1.20", "LAN"},
      {"10.0.0.7", "LAN"},
      {"172.16.4.1", "LAN"},
      {"169.254.10.20", "LAN"},
      {"fe80::1%eth0", "LAN"},  // link-local, with its interface
      {"fd12:3456::1", "LAN"},
      {"100.101.102.103", "tailnet"},
      {"fd7a:115c:a1e0::1234", "tailnet"},  // inside fc00::/7, yet the tailnet's
      {"8.8.8.8", "internet"},
      {"2001:db8::5", "internet"},
      {"100.128.0.1", "internet"},  // just past 100.64/10
  };
  for (const auto& row : rows) EXPECT_EQ(addressClass(row.address), row.kind) << row.address;
  // A dual-stack listener's IPv4 peer, as the admission reads it.
  EXPECT_EQ(addressClass(admissionAddress("::ffff:192.168.1.20")), "LAN");
}

// Peers that leave inside their handshakes, as fast as they come: one line a
// second, the first at once and then the last one held back, a second on,
// counting the others; each names the kind of address its peer came from.
TEST_P(ServerTLS, HandshakesLeftHalfDoneWriteOneLineASecond) {
  constexpr int kLeft = 40;
  for (int i = 0; i < kLeft; ++i) {
    std::optional<TestClient> left(TestClient::startTLSHandshake("127.0.0.1", port));
    left.reset();
  }
  ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 0; }));
  auto lines = testing::httpLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines.front().starts_with("network connection failed ")) << lines.front();
  EXPECT_TRUE(lines.front().ends_with(" (peer: loopback)")) << lines.front();

  ASSERT_TRUE(waitForHeldLine());
  sleeper.advance(1s);
  lines = testing::waitForHTTPLogLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines.back().starts_with("network connection failed ")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" (peer: loopback; " + std::to_string(kLeft - 2) +
                                     " more held back since the last line)"))
      << lines.back();
  // Told once: the next one, a second on, has nothing held back to count.
  sleeper.advance(1s);
  std::optional<TestClient> last(TestClient::startTLSHandshake("127.0.0.1", port));
  last.reset();
  lines = testing::waitForHTTPLogLines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines.back().ends_with(" (peer: loopback)")) << lines.back();

  // Two more within that second are held back; the stop tells them at once,
  // as a notice: the error lines keep their pace.
  for (int i = 0; i < 2; ++i) {
    std::optional<TestClient> more(TestClient::startTLSHandshake("127.0.0.1", port));
    more.reset();
  }
  // Both have failed before the stop: the held line's timer is armed by the
  // first alone.
  ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 0; }));
  ASSERT_TRUE(waitForHeldLine());
  run(server->stop());
  lines = testing::waitForHTTPLogLines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines.back().ends_with(" (peer: loopback; 1 more held back since the last line)")) << lines.back();
  EXPECT_EQ(testing::httpLogLevels(),
            (std::vector<LogLevel>{LogLevel::error, LogLevel::error, LogLevel::error, LogLevel::notice}));
}

// A peer that leaves before its first byte, by its end or by a reset, as a
// port probe does, failed nothing: no line, from this server or a plain one.
// One that leaves inside its handshake still gets one.
TEST_P(ServerTLS, APeerThatLeavesBeforeItsFirstByteIsNoFailure) {
  auto plain = settings();
  if (GetParam()) plain.connectionExecutors = connectionLoops();
  auto plainServer = makeServer(plain);
  const auto plainPort = startServer(plainServer);
  for (const auto& [probed, probedPort] : {std::pair{server, port}, std::pair{plainServer, plainPort}}) {
    for (const bool reset : {false, true}) {
      const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(probe, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(probedPort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ASSERT_TRUE(waitUntil([&, probed = probed] { return run(probed->openConnectionCount()) == 1; }));
      if (reset) {
        const linger abortive{1, 0};
        ::setsockopt(probe, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      }
      ::close(probe);
      ASSERT_TRUE(waitUntil([&, probed = probed] { return run(probed->openConnectionCount()) == 0; }));
      EXPECT_EQ(testing::httpLogLines(), std::vector<std::string>{}) << (probed == server ? "TLS" : "plain")
                                                                     << (reset ? ", reset" : ", ended");
    }
  }
  std::optional<TestClient> cut(TestClient::connect("127.0.0.1", port));
  cut->send(std::string("\x16\x03\x01", 3));
  ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 1; }));
  cut.reset();
  const auto lines = testing::waitForHTTPLogLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines.front().starts_with("network connection failed ")) << lines.front();
}

TEST_P(ServerTLS, APlainClientGetsNothingUseful) {
  auto client = TestClient::connect("127.0.0.1", port);
  client.send(plainRequest("GET", "/v1/protocol", {}));
  auto reply = client.readToEnd();
  EXPECT_FALSE(reply.starts_with("HTTP/1.1"));
  EXPECT_TRUE(client.ended());
}

// One exchange on a fresh connection that offers `session` (none: a full
// handshake): its answer, whether the session was resumed, and the newest
// session the connection received (nothing: none resumable).
struct Resumption {
  std::string answer;
  bool resumed = false;
  SSL_SESSION* next = nullptr;  // the caller's
};

Resumption exchangeOffering(std::uint16_t port, SSL_SESSION* session) {
  Resumption outcome;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = SSL_new(context);
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    SSL_set_fd(ssl, descriptor);
    if (session != nullptr) SSL_set_session(ssl, session);
    if (SSL_connect(ssl) == 1) {
      outcome.resumed = SSL_session_reused(ssl) == 1;
      const std::string request = plainRequest("GET", "/v1/protocol", {});
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      char buffer[4096];
      for (int read = 0; (read = SSL_read(ssl, buffer, sizeof buffer)) > 0;) outcome.answer.append(buffer, read);
      SSL_SESSION* received = SSL_get1_session(ssl);
      if (received != nullptr && SSL_SESSION_is_resumable(received) == 1) {
        outcome.next = received;
      } else if (received != nullptr) {
        SSL_SESSION_free(received);
      }
      // A session freed without this side's close_notify is taken for broken
      // and can no longer be resumed.
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ::close(descriptor);
  SSL_CTX_free(context);
  return outcome;
}

// The ticket for the next connection comes with the answer, from a full
// handshake and from a resumed one alike, and resumes on whichever loop the
// next connection lands (that it resumes on the other loop is held below).
TEST_P(ServerTLS, EveryAnswerCarriesATicketForTheNextConnection) {
  auto first = exchangeOffering(port, nullptr);
  EXPECT_EQ(statusLineOf(first.answer), "HTTP/1.1 200 OK");
  EXPECT_FALSE(first.resumed);
  ASSERT_NE(first.next, nullptr);
  SSL_SESSION* offered = first.next;
  for (int i = 0; i < 12; ++i) {
    auto again = exchangeOffering(port, offered);
    SSL_SESSION_free(offered);
    EXPECT_EQ(statusLineOf(again.answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(again.resumed);
    ASSERT_NE(again.next, nullptr);
    offered = again.next;
  }
  SSL_SESSION_free(offered);
}

INSTANTIATE_TEST_SUITE_P(Loops, ServerTLS, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "TwoLoops" : "ServerExecutor"); });

// Holds an event loop in one handler until released, or until a guard
// against a hang runs out, which it reports: a connection that waited for
// the held loop is let through only by that guard.
class LoopHold {
 public:
  explicit LoopHold(const asio::any_io_executor& loop) {
    std::promise<void> held;
    auto holding = held.get_future();
    asio::post(loop, [gate = release_.get_future(), held = std::move(held), expired = expired_]() mutable {
      held.set_value();
      if (gate.wait_for(std::chrono::seconds(20)) != std::future_status::ready) *expired = true;
    });
    holding.wait();
  }
  ~LoopHold() { release(); }
  // Whether the guard let the loop go before release().
  bool release() {
    if (!std::exchange(released_, true)) release_.set_value();
    return *expired_;
  }

 private:
  std::promise<void> release_;
  std::shared_ptr<std::atomic<bool>> expired_ = std::make_shared<std::atomic<bool>>(false);
  bool released_ = false;
};

class ServerTLSOnLoops : public testing::ServerTest {};

// The second loop makes its TLS context on its own thread, after the port is
// ready: a server on two loops is ready while that loop cannot run at all,
// and the connections that come meanwhile, and once it runs, get TLS and
// nothing else.
TEST_F(ServerTLSOnLoops, TheSecondLoopServesOnlyTLSFromItsFirstConnection) {
  auto looped = settings();
  looped.connectionExecutors = connectionLoops();
  LoopHold second(looped.connectionExecutors[1]);

  auto server = makeServer(looped, HostServerSecurity::tls(testing::makeTestIdentity()));
  const auto port = startServer(server);
  constexpr int kConnections = 16;
  std::vector<TestClient> plain;
  plain.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    plain.push_back(TestClient::connect("127.0.0.1", port));
    plain.back().send(plainRequest("GET", "/v1/protocol", {}));
  }
  EXPECT_FALSE(second.release()) << "the start waited for the held loop";
  for (auto& client : plain) {
    EXPECT_FALSE(client.readToEnd().starts_with("HTTP/1.1"));
    EXPECT_TRUE(client.ended());
  }
  for (int i = 0; i < kConnections; ++i) {
    const auto answer = exchange("127.0.0.1", port, plainRequest("GET", "/v1/protocol", {}),
                                 TLSClientOptions{.alpn = {"http/1.1"}});
    EXPECT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK");
  }
}

// The loops take their connections from one socket: while one is held, the
// other takes every connection, where a socket per loop would leave about
// half of them waiting for the held one. The free loop serves TLS only,
// and a session it issued resumes on the other.
TEST_F(ServerTLSOnLoops, AFreeLoopTakesEveryConnectionWhileTheOtherIsHeld) {
  auto looped = settings();
  looped.connectionExecutors = connectionLoops();
  auto server = makeServer(looped, HostServerSecurity::tls(testing::makeTestIdentity()));
  const auto port = startServer(server);
  constexpr int kConnections = 16;

  SSL_SESSION* issued = nullptr;
  {
    LoopHold first(looped.connectionExecutors[0]);
    std::vector<TestClient> plain;
    for (int i = 0; i < kConnections; ++i) {
      plain.push_back(TestClient::connect("127.0.0.1", port));
      plain.back().send(plainRequest("GET", "/v1/protocol", {}));
    }
    for (auto& client : plain) {
      EXPECT_FALSE(client.readToEnd().starts_with("HTTP/1.1"));
      EXPECT_TRUE(client.ended());
    }
    for (int i = 0; i < kConnections; ++i) {
      auto answer = exchangeOffering(port, nullptr);
      EXPECT_EQ(statusLineOf(answer.answer), "HTTP/1.1 200 OK");
      if (issued == nullptr) {
        issued = answer.next;
      } else if (answer.next != nullptr) {
        SSL_SESSION_free(answer.next);
      }
    }
    EXPECT_FALSE(first.release()) << "a connection waited for the held loop";
  }
  ASSERT_NE(issued, nullptr);

  LoopHold second(looped.connectionExecutors[1]);
  auto again = exchangeOffering(port, issued);
  SSL_SESSION_free(issued);
  if (again.next != nullptr) SSL_SESSION_free(again.next);
  EXPECT_EQ(statusLineOf(again.answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(again.resumed);
  EXPECT_FALSE(second.release()) << "a connection waited for the held loop";
}

}  // namespace
}  // namespace tessaran
