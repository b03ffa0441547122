/*
 * Starts, stops and breaks HostHTTPServer instances and checks what each step leaves behind.
 * Servers come from the shared ServerTest fixture, and their coroutines are driven to the end with
 * run(), so each check reads a settled result. A step is judged from several sides: the events
 * reported, the current listener(), what the advertiser published, and the kernel's own socket
 * table, which ties the socket counts to Linux. Expected failures pass through failure(), which
 * turns a thrown error into a value to compare. The last test swaps in stub queues and session
 * managers to see which parts a server builds for itself.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host_services/host_http_server.h"
#include "host_services/support/server_fixture.h"
#include "net/host_http_server_error.h"
#include "platform/bonjour/dns_sd_txt_record.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
using Event = HostHTTPServer::LifecycleEvent;
using Entries = std::map<std::string, std::string>;

class ServerLifecycle : public testing::ServerTest {
 protected:
  // Runs the awaitable to its end and hands back the case of the HostHTTPServerError it threw.
  // Another exception type is not caught here and fails the test by itself.
  template <class T>
  HostHTTPServerError::Case failure(asio::awaitable<T> awaitable) {
    try {
      run(std::move(awaitable));
    } catch (const HostHTTPServerError& error) {
      return error.errorCase();
    }
    // Not fatal, so a value must still be returned. The test has already failed at this point,
    // whatever case the caller expected.
    ADD_FAILURE() << "did not fail";
    return HostHTTPServerError::Case::invalidRequest;
  }

  // Expects a record that decodes, as the result is dereferenced directly. Decoding into a sorted
  // map makes the comparisons independent of the order of the entries in the record.
  Entries txt(const BonjourService& service) { return *DNSSDTXTRecord::decode(service.txtRecord); }
};

TEST_F(ServerLifecycle, StartStopAndTheirEvents) {
  auto server = makeServer(settings());
  EXPECT_EQ(run(server->listener()), std::nullopt);
  const auto port = startServer(server);
  EXPECT_NE(port, 0);
  const auto running = run(server->listener());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->transport, HostHTTPServer::Transport::tcp);
  EXPECT_EQ(running->port, port);
  EXPECT_EQ(events(), (std::vector<Event>{HostHTTPServer::ListenerReady{port}}));

  // A second start leaves the running listener alone.
  EXPECT_EQ(failure(server->start(std::nullopt)), HostHTTPServerError::Case::listenerUnavailable);
  EXPECT_EQ(run(server->listener()), running);
  EXPECT_EQ(testing::statusLineOf(exchange("127.0.0.1", port, testing::plainRequest("GET", "/v1/protocol", {}))),
            "HTTP/1.1 200 OK");

  run(server->stop());
  run(server->stop());  // idle: still reported
  EXPECT_EQ(run(server->listener()), std::nullopt);
  // The list runs from the first start, so the ready event is still at its head. The refused
  // second start added nothing, and each of the two stops added one entry.
  EXPECT_EQ(events(), (std::vector<Event>{HostHTTPServer::ListenerReady{port}, HostHTTPServer::ListenerStopped{},
                                          HostHTTPServer::ListenerStopped{}}));
  EXPECT_THROW(TestClient::connect("127.0.0.1", port), std::runtime_error);

  // A stopped server starts again, with a new listener.
  const auto again = startServer(server);
  EXPECT_NE(run(server->listener())->id, running->id);
  EXPECT_EQ(testing::statusLineOf(exchange("127.0.0.1", again, testing::plainRequest("GET", "/v1/protocol", {}))),
            "HTTP/1.1 200 OK");
}

TEST_F(ServerLifecycle, APortInUseFailsTheStartWithoutAnEventOrAListener) {
  auto first = makeServer(settings());
  const auto port = startServer(first);
  auto second = makeServer(settings());
  // Counted instead of expected empty, because the first server's start has already put its ready
  // event in the fixture's list.
  const auto eventsBefore = events().size();
  EXPECT_EQ(failure(second->start(port)), HostHTTPServerError::Case::listenerUnavailable);
  EXPECT_EQ(events().size(), eventsBefore);
  EXPECT_EQ(run(second->listener()), std::nullopt);
  // Nothing of the failed start listens; the server can start elsewhere.
  EXPECT_NE(startServer(second), port);
}

// The IPv4 sockets listening on `port` now, as the kernel lists them.
int listeningSocketsOn(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    // Duplicated descriptors of one socket share a single row, while separate sockets sharing a
    // port have a row each. That is how a count of 1 proves that the loops share one socket.
    if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) ++count;
  }
  return count;
}

TEST_F(ServerLifecycle, EveryLoopListensAndServesAndAStopClosesThemAll) {
  auto looped = settings();
  looped.connectionExecutors = connectionLoops();
  auto server = makeServer(looped);
  const auto port = startServer(server);
  // One socket, which both loops accept from.
  EXPECT_EQ(listeningSocketsOn(port), 1);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(testing::statusLineOf(exchange("127.0.0.1", port, testing::plainRequest("GET", "/v1/protocol", {}))),
              "HTTP/1.1 200 OK");
  }
  // The client can see its answer end before the server has dropped the connection. Waiting for
  // zero keeps leftovers of the 40 exchanges out of the exact count of 16 below.
  EXPECT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 0; }));

  // Idle connections on both loops end with the stop.
  std::vector<TestClient> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(TestClient::connect("127.0.0.1", port));
  // A connect succeeds as soon as the kernel queues the connection, before the server accepts it.
  // Without this wait the stop could meet connections still in the backlog instead of accepted
  // idle ones.
  ASSERT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 16; }));
  run(server->stop());
  EXPECT_EQ(listeningSocketsOn(port), 0);
  for (auto& connection : idle) {
    // The clients sent no request, so the server must close without writing a byte, not even an
    // error answer.
    EXPECT_EQ(connection.readToEnd(), "");
    EXPECT_TRUE(connection.ended());
  }
  EXPECT_TRUE(waitUntil([&] { return run(server->openConnectionCount()) == 0; }));

  // Started again on the same port, it listens again.
  EXPECT_EQ(run(server->start(port)), port);
  // The kernel may still hold closing states of the old connections on this port; they must not
  // keep the new listener from binding.
  EXPECT_EQ(listeningSocketsOn(port), 1);
  EXPECT_EQ(testing::statusLineOf(exchange("127.0.0.1", port, testing::plainRequest("GET", "/v1/protocol", {}))),
            "HTTP/1.1 200 OK");
}

// A port opened ahead holds a descriptor of its socket for each loop or
// fewer or more: the server serves it on every loop, duplicating what it
// lacks and closing what is left over, and the stop closes the port.
TEST_F(ServerLifecycle, APortOpenedAheadIsServedOnEveryLoop) {
  // Against two loops these are one descriptor too few, an exact match and one too many.
  for (const std::size_t sockets : {1u, 2u, 3u}) {
    SCOPED_TRACE(std::to_string(sockets) + " opened ahead");
    auto opened = HostHTTPServer::ListeningSocket::open("127.0.0.1", std::nullopt, sockets);
    // Read before the socket is moved into start(), which takes it over. The row count of 1 that
    // follows holds for each value of `sockets`, so the extra descriptors refer to one socket.
    const auto port = opened.port();
    EXPECT_EQ(listeningSocketsOn(port), 1);
    auto looped = settings();
    looped.connectionExecutors = connectionLoops();
    auto server = makeServer(looped);
    EXPECT_EQ(run(server->start(std::move(opened))), port);
    EXPECT_EQ(listeningSocketsOn(port), 1);
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(testing::statusLineOf(exchange("127.0.0.1", port, testing::plainRequest("GET", "/v1/protocol", {}))),
                "HTTP/1.1 200 OK");
    }
    run(server->stop());
    EXPECT_EQ(listeningSocketsOn(port), 0);
  }
}

// Accepted sockets inherit TCP_NODELAY from the listening socket, which the
// server no longer sets on each connection: without it a small answer or
// WebSocket frame could wait on the peer's acknowledgement.
TEST_F(ServerLifecycle, WhatThePortAcceptsSendsSmallWritesAtOnce) {
  auto opened = HostHTTPServer::ListeningSocket::open("127.0.0.1", std::nullopt);
  const auto port = opened.port();
  // No server runs in this test. The raw descriptor now belongs to the test, which accepts from it
  // directly and closes it at the end, so nothing but the listening socket can have set the
  // option.
  const int listening = opened.release();
  {
    auto client = TestClient::connect("127.0.0.1", port);
    const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    // Starts at 0 so that a failed getsockopt cannot pass for an option that is set.
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    EXPECT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_EQ(noDelay, 1);
    ::close(accepted);
  }
  ::close(listening);
}

// One row of the shared port test: where the competing socket listens and whether the server
// should be able to start next to it.
struct SharedPort {
  const char* name;
  const char* otherAddress;  // where a socket that lets others share its port listens
  bool starts;               // whether a server on 127.0.0.1 still starts beside it
};

class ServerSharedPort : public ServerLifecycle, public ::testing::WithParamInterface<SharedPort> {};

// A socket of this user that lets others share its port (SO_REUSEPORT) on
// an address the server's overlaps takes the port as any other socket does:
// the server never shares its port.
TEST_P(ServerSharedPort, TakesThePortOnlyWhereAPlainSocketCould) {
  // A plain socket's bind to 127.0.0.1:port, released at once.
  auto plainSocketCouldTake = [](std::uint16_t port) {
    // Sets neither SO_REUSEADDR nor SO_REUSEPORT, so the bind fails if an overlapping socket holds
    // the port. The probe never listens or connects, so closing it frees the port at once.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = probe >= 0 && ::bind(probe, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    if (probe >= 0) ::close(probe);
    return bound;
  };
  // The kernel picks a port free on the other address; on 127.0.0.1 another
  // test's socket may hold it already, and then no server could start there:
  // where the server should start, the port is picked until 127.0.0.1 has it free.
  int other = -1;
  std::uint16_t port = 0;
  // A port other than 0 ends the loop with `other` still open and listening, as the rest of the
  // test needs it. A rejected pick is closed before the next attempt, so at most one competing
  // socket is open at a time.
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    const int on = 1;
    // Both options have to be set before the bind to count for it.
    ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, GetParam().otherAddress, &address.sin_addr), 1);
    // The port in `address` is still 0, which asks the kernel to choose one; getsockname below
    // reads back which it chose.
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 16), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t picked = ntohs(address.sin_port);
    if (!GetParam().starts || plainSocketCouldTake(picked)) {
      port = picked;
    } else {
      ::close(other);
    }
  }
  ASSERT_NE(port, 0) << "no port free on both addresses in 20 picks";

  for (const bool looped : {false, true}) {
    SCOPED_TRACE(looped ? "two loops" : "one loop");
    auto shared = settings();
    if (looped) shared.connectionExecutors = connectionLoops();
    auto server = makeServer(shared);
    const std::size_t sockets = looped ? 2 : 1;
    if (GetParam().starts) {
      EXPECT_EQ(run(server->start(port)), port);
      run(server->stop());
      // The opened socket is a temporary and is gone at the end of the statement, so it neither
      // shows in the count below nor blocks the next round.
      EXPECT_EQ(HostHTTPServer::ListeningSocket::open("127.0.0.1", port, sockets).port(), port);
    } else {
      EXPECT_EQ(failure(server->start(port)), HostHTTPServerError::Case::listenerUnavailable);
      EXPECT_EQ(run(server->listener()), std::nullopt);
      // The same refusal has two forms: open() throws the plain std::system_error, while start()
      // reports it as listenerUnavailable.
      EXPECT_THROW(HostHTTPServer::ListeningSocket::open("127.0.0.1", port, sockets), std::system_error);
    }
    // The count covers every address, so 1 means that the competing socket still listens and that
    // neither the server nor the direct open left one behind.
    EXPECT_EQ(listeningSocketsOn(port), 1);  // the other one's alone
  }
  ::close(other);
  // Gone, it leaves the port free.
  auto server = makeServer(settings());
  EXPECT_EQ(run(server->start(port)), port);
}

INSTANTIATE_TEST_SUITE_P(Sockets, ServerSharedPort,
                         ::testing::Values(SharedPort{"SameAddress", "127.0.0.1", false},
                                           SharedPort{"Wildcard", "0.0.0.0", false},
                                           SharedPort{"OtherAddress", "127.0.0.2", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerLifecycle, AnAddressNotOnThisMachineFailsTheStartAsAPortInUseDoes) {
  // TEST-NET-1: never one of this machine's addresses, so the bind is refused.
  auto server = makeServer(settings("192.0.2.1"));
  // With no port asked for, a port in use cannot be the cause, which leaves the address.
  EXPECT_EQ(failure(server->start(std::nullopt)), HostHTTPServerError::Case::listenerUnavailable);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(run(server->listener()), std::nullopt);
  EXPECT_TRUE(advertiser->publications().empty());
}

TEST_F(ServerLifecycle, AnUnusableIdentityIsReportedBeforeATakenPort) {
  auto first = makeServer(settings());
  const auto port = startServer(first);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // This start has two reasons to fail, the missing certificate and the port held by `first`. The
  // case it reports shows which one is checked first.
  auto second = makeServer(settings(), HostServerSecurity::tls(HostTLSIdentity(key, nullptr)));
  EXPECT_EQ(failure(second->start(port)), HostHTTPServerError::Case::invalidTLSIdentity);
  EXPECT_EQ(run(second->listener()), std::nullopt);
}

TEST_F(ServerLifecycle, AnIdentityWithoutACertificateFailsBeforeAnyListener) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  auto server = makeServer(settings(), HostServerSecurity::tls(HostTLSIdentity(key, nullptr)));
  EXPECT_EQ(failure(server->start(std::nullopt)), HostHTTPServerError::Case::invalidTLSIdentity);
  EXPECT_EQ(run(server->listener()), std::nullopt);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(advertiser->publications().empty());
}

TEST_F(ServerLifecycle, ListenerFailureReportsAreMatchedByListenerID) {
  auto server = makeServer(settings());
  const auto port = startServer(server);
  // Kept now because the failure clears the listener, and the repeated report at the end needs the
  // same ID.
  const auto id = run(server->listener())->id;

  run(server->handleListenerFailure(std::make_error_code(std::errc::network_down), "A-REPLACED-LISTENER"));
  EXPECT_TRUE(run(server->listener()));
  // Still just the ready event: a report for an ID other than the running listener's changes
  // nothing and logs nothing.
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(testing::httpLogLines().empty());

  run(server->handleListenerFailure(std::make_error_code(std::errc::network_down), id));
  // Built from the error code's own message, so the test does not depend on the platform's
  // wording. The event and the log line must both carry exactly this text.
  const std::string message = "listener failed: " + std::make_error_code(std::errc::network_down).message();
  EXPECT_EQ(run(server->listener()), std::nullopt);
  EXPECT_EQ(events().back(), Event(HostHTTPServer::ListenerFailed{message}));
  EXPECT_EQ(testing::httpLogLines(), std::vector<std::string>{message});
  EXPECT_EQ(advertiser->current(), std::nullopt);
  EXPECT_THROW(TestClient::connect("127.0.0.1", port), std::runtime_error);
  // Reported once only.
  run(server->handleListenerFailure(std::make_error_code(std::errc::network_down), id));
  // One ready and one failed event. By the second report no listener is left for the ID to match.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(ServerLifecycle, TheAdvertisementGainsItsPortOnceReadyAndFollowsUpdates) {
  auto server = makeServer(settings());
  run(server->updateBindMode(HostNetworkBinding::lanOnly));  // idle: stored only
  EXPECT_TRUE(advertiser->publications().empty());

  const auto port = startServer(server);
  auto published = advertiser->publications();
  // One start publishes twice. Both publications carry the bound port as the service's port, but
  // only the second also has it in the TXT record. The bind mode stored while idle is already in
  // the first.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].name, "Studio Mac");
  EXPECT_EQ(published[0].type, "_tessaran._tcp");
  EXPECT_EQ(published[0].domain, std::nullopt);
  EXPECT_EQ(published[0].port, port);
  EXPECT_EQ(txt(published[0]), (Entries{{"v", "1"}, {"tls", "0"}, {"bind", "lanOnly"}}));
  EXPECT_EQ(txt(published[1]), (Entries{{"v", "1"}, {"tls", "0"}, {"bind", "lanOnly"}, {"port", std::to_string(port)}}));

  run(server->updateBindMode(HostNetworkBinding::tailscaleOnly));
  EXPECT_EQ(txt(*advertiser->current()),
            (Entries{{"v", "1"}, {"tls", "0"}, {"bind", "tailscaleOnly"}, {"port", std::to_string(port)}}));
  run(server->updateBonjourInfo(HostBonjourInfo{.displayName = "Studio", .publicPort = 8443}));
  EXPECT_EQ(txt(*advertiser->current()).at("displayName"), "Studio");
  EXPECT_EQ(txt(*advertiser->current()).at("publicPort"), "8443");
  // The public port of 8443 goes into the TXT record only; the service keeps advertising the port
  // that is really bound.
  EXPECT_EQ(advertiser->current()->port, port);

  run(server->stop());
  EXPECT_EQ(advertiser->current(), std::nullopt);
}

TEST_F(ServerLifecycle, TLSAdvertisesTheFingerprint) {
  // Kept in a variable because the expected fingerprint is computed below from the same identity
  // the server was given.
  const auto security = HostServerSecurity::tls(testing::makeTestIdentity());
  auto server = makeServer(settings(), security);
  startServer(server);
  EXPECT_EQ(run(server->listener())->transport, HostHTTPServer::Transport::tls);
  EXPECT_EQ(txt(*advertiser->current()).at("tls"), "1");
  EXPECT_EQ(txt(*advertiser->current()).at("fp"), *certificateFingerprint(security));
}

// Accepts every command and does nothing with it. The counting happens in the builder lambda
// below, once per queue made.
struct CountingQueue final : HostCommandQueue {
  asio::awaitable<bool> perform(CommandEnvelope, std::optional<WindowBounds>) override { co_return true; }
};
// A session manager that does nothing. Its two fields keep what the builder was passed, so that
// the test can compare them with the server's own objects.
struct NullSessions final : StreamingSessionManager {
  std::shared_ptr<HostCommandQueue> hidQueue;
  std::shared_ptr<SimulatorLogStreamer> logStreamer;
  asio::awaitable<void> closeSession(std::string) override { co_return; }
  asio::awaitable<std::optional<SessionStatsResponse>> stats(std::string) override { co_return std::nullopt; }
  asio::awaitable<void> attachSignaling(std::string, SignalingSend) override { co_return; }
  asio::awaitable<SignalingOutcome> handleSignaling(std::string, SignalingMessage) override {
    co_return SignalingOutcome::sessionGoesOn;
  }
  asio::awaitable<bool> handleLogSubscription(std::string, LogSubscriptionPayload, std::string) override {
    co_return false;
  }
};

TEST_F(ServerLifecycle, BuildsItsOwnHIDQueueAndASessionManagerWithASecondOne) {
  int hidQueuesMade = 0;
  std::shared_ptr<NullSessions> built;
  // The lambdas capture the counter and `built` by reference, so both are declared before the
  // builders and outlive them.
  HostHTTPServer::Builders builders{
      .makeHIDQueue = [&]() -> std::shared_ptr<HostCommandQueue> {
        ++hidQueuesMade;
        return std::make_shared<CountingQueue>();
      },
      .makeSessionManager = [&](auto, auto, std::shared_ptr<HostCommandQueue> hid, auto,
                                std::shared_ptr<SimulatorLogStreamer> logs) {
        built = std::make_shared<NullSessions>();
        built->hidQueue = hid;
        built->logStreamer = logs;
        return built;
      }};
  auto server = HostHTTPServer::create(executor(), collaborators(), settings(), builders);
  // One queue for the server itself and one handed to the session manager; the pointer comparison
  // below shows that they are different objects.
  EXPECT_EQ(hidQueuesMade, 2);
  ASSERT_TRUE(server->hidQueue());
  ASSERT_EQ(server->webRTCManager(), built);
  EXPECT_NE(built->hidQueue, server->hidQueue());
  // The manager gets the server's one log streamer.
  ASSERT_TRUE(server->logStreamer());
  EXPECT_EQ(built->logStreamer, server->logStreamer());

  // Given a session manager, the server builds no second queue, no manager and no log streamer.
  hidQueuesMade = 0;
  auto given = collaborators();
  given.webRTCManager = std::make_shared<NullSessions>();
  auto withManager = HostHTTPServer::create(executor(), given, settings(), builders);
  EXPECT_EQ(hidQueuesMade, 1);
  EXPECT_EQ(withManager->webRTCManager(), given.webRTCManager);
  EXPECT_FALSE(withManager->logStreamer());

  // Without the simulator frameworks there is no HID queue, and construction still succeeds.
  auto bare = HostHTTPServer::create(executor(), collaborators(), settings(), {});
  // Empty builders offer no way to make a queue or a manager, so both accessors return null.
  EXPECT_FALSE(bare->hidQueue());
  EXPECT_FALSE(bare->webRTCManager());
}

}  // namespace
}  // namespace tessaran
