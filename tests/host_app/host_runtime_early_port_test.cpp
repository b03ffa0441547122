// The port opened ahead of the server: a real server on loopback, the start
// held in its Xcode search (a stand-in that blocks until the test lets it
// go), a real TLS client. A client that connects meanwhile is served once
// the start is through; a start that fails at the Xcode step closes the port
// again and ends as a start without an early port does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>

#include "host_services/host_http_routes.h"
#include "pinned_https_client.h"
#include "runtime_fixture.h"

namespace tessaran {
namespace {

using testing::Gate;
using testing::PinnedHTTPSClient;
using testing::RuntimeFixture;
using namespace std::chrono_literals;

// A TCP connection to the loopback port: its descriptor, or minus the
// connect's errno.
int connectTo(std::uint16_t port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(descriptor);
    return -error;
  }
  // Reads below wait for the host's end of the connection, never forever.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return descriptor;
}

class HostRuntimeEarlyPortTest : public RuntimeFixture {
 protected:
  HostRuntimeEarlyPortTest() {
    drive(runtime->stop());
    listenAddress = "127.0.0.1";
    HostRuntimeDependencies d = dependencies();
    // The blocking steps run beside the test's thread, which runs the runtime:
    // the Xcode search may block there while the test connects.
    d.blocking = pool.get_executor();
    d.preferredPort = 0;
    d.resolveXcode = [this] {
      searching.set_value();
      released.wait();
      return xcode;
    };
    d.openPort = [this](std::optional<std::uint16_t> port) {
      auto opened = HostHTTPServer::ListeningSocket::open("127.0.0.1", port);
      openedPort = opened.port();
      return opened;
    };
    d.makeServer = [this](HostHTTPServer::Collaborators collaborators, const std::string&) {
      ++serversMade;
      HostHTTPServer::Settings settings;
      settings.listenAddress = "127.0.0.1";
      settings.routes = HostRoutes::standardRoutes();
      settings.channelRoutes = HostRoutes::standardChannels();
      return makeHostRuntimeServer(HostHTTPServer::create(io.get_executor(), std::move(collaborators), std::move(settings)));
    };
    runtime = HostRuntime::create(io.get_executor(), "Build box", std::move(d));
  }

  ~HostRuntimeEarlyPortTest() override {
    release();
    // Stopped while the pool its blocking steps run on is still there.
    drive(runtime->stop());
    settle();
    pool.join();
  }

  void release() {
    if (!releasedOnce.exchange(true)) letGo.set_value();
  }

  // Runs the runtime's handlers on this thread until `done` holds; fails
  // when that takes longer than a hang would.
  template <class Predicate>
  void runUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the runtime did not get there";
      io.restart();
      io.run_one_for(10ms);
    }
  }

  // Starts the runtime and runs it until its Xcode search is under way
  // and its port is open.
  void startHeldInTheXcodeSearch() {
    asio::co_spawn(io, runtime->start(), [this](std::exception_ptr) { startEnded = true; });
    auto searchingNow = searching.get_future();
    runUntil([&] { return searchingNow.wait_for(0s) == std::future_status::ready && openedPort.load() != 0; });
  }

  asio::thread_pool pool{2};
  std::promise<void> searching;
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  std::atomic<bool> releasedOnce = false;
  std::atomic<std::uint16_t> openedPort = 0;
  bool startEnded = false;
  int serversMade = 0;
};

template <class T>
bool isReady(const std::future<T>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

TEST_F(HostRuntimeEarlyPortTest, AClientConnectsDuringTheXcodeSearchAndIsServedOnceTheStartIsThrough) {
  startHeldInTheXcodeSearch();
  const std::uint16_t port = openedPort;
  EXPECT_EQ(current().serverState, HostRuntime::ServerState(HostRuntime::Starting{}));
  EXPECT_EQ(serversMade, 0);

  // The port accepts while the search is held...
  const int early = connectTo(port);
  ASSERT_GE(early, 0) << std::strerror(-early);
  ::close(early);
  // ... and a request sent now waits for the server built after it.
  auto held = std::async(std::launch::async, [port] {
    return PinnedHTTPSClient("127.0.0.1", port, "").exchange("GET", "/v1/protocol");
  });
  release();
  runUntil([&] { return startEnded && isReady(held); });

  EXPECT_EQ(current().serverState, (HostRuntime::ServerState(HostRuntime::Running{port, HostRuntime::ServerTransport::https})));
  EXPECT_EQ(serversMade, 1);
  EXPECT_EQ(startupLogMessages().back(), "host runtime started on port " + std::to_string(port) + " using HTTPS");
  const testing::HTTPReply reply = held.get();
  // The same answer as a request that comes once the host runs.
  auto later = std::async(std::launch::async, [port] {
    return PinnedHTTPSClient("127.0.0.1", port, "").exchange("GET", "/v1/protocol");
  });
  runUntil([&] { return isReady(later); });
  const testing::HTTPReply expected = later.get();
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.statusLine, expected.statusLine);
  EXPECT_EQ(reply.headers, expected.headers);
  EXPECT_EQ(reply.body, expected.body);
}

// On the fixture's manual time, with a port opened ahead on loopback.
class HostRuntimePortAheadTest : public RuntimeFixture {
 protected:
  HostRuntimePortAheadTest() {
    drive(runtime->stop());
    HostRuntimeDependencies d = dependencies();
    // Any free loopback port stands in for the preferred one.
    d.openPort = [this](std::optional<std::uint16_t>) {
      auto opened = HostHTTPServer::ListeningSocket::open("127.0.0.1", 0);
      openedPort = opened.port();
      return opened;
    };
    runtime = HostRuntime::create(io.get_executor(), "Build box", std::move(d));
  }
  std::uint16_t openedPort = 0;
};

TEST_F(HostRuntimePortAheadTest, AStopDuringTheStartClosesThePortAndTheServerServesIt) {
  // Held beside the Xcode search, with the identities loaded.
  Gate gate(io);
  startHeldAt(&RuntimeFixture::iceGate, gate);
  ASSERT_NE(openedPort, 0);
  const int early = connectTo(openedPort);
  ASSERT_GE(early, 0) << std::strerror(-early);
  ::close(early);
  drive(runtime->stop());
  gate.open();
  settle();
  EXPECT_EQ(connectTo(openedPort), -ECONNREFUSED);
  EXPECT_TRUE(servers.empty());
  EXPECT_EQ(current().serverState, HostRuntime::ServerState(HostRuntime::Idle{}));

  // A start that runs through hands the port to its server.
  iceGate = nullptr;
  drive(runtime->start());
  ASSERT_TRUE(lastServer());
  EXPECT_EQ(lastServer()->startPorts, std::vector<std::optional<std::uint16_t>>{openedPort});
  EXPECT_EQ(current().serverState,
            (HostRuntime::ServerState(HostRuntime::Running{openedPort, HostRuntime::ServerTransport::https})));
  const int served = connectTo(openedPort);
  EXPECT_GE(served, 0);
  if (served >= 0) ::close(served);
}

// What the start does around the moment its first step ends, in order: the
// threads the later steps run on start there, so it comes once the port is
// open, or the start has failed without it, and before any later step.
struct PortSettledCase {
  const char* name;
  std::optional<std::string> tlsError;
  std::vector<std::string> expected;
};

class HostRuntimePortSettled : public RuntimeFixture, public ::testing::WithParamInterface<PortSettledCase> {
 protected:
  HostRuntimePortSettled() {
    drive(runtime->stop());
    tlsError = GetParam().tlsError;
    HostRuntimeDependencies d = dependencies();
    auto loadOrCreateIdentity = d.loadOrCreateIdentity;
    d.loadOrCreateIdentity = [this, loadOrCreateIdentity] {
      steps.push_back("identity");
      return loadOrCreateIdentity();
    };
    d.openPort = [this](std::optional<std::uint16_t>) {
      steps.push_back("port");
      return HostHTTPServer::ListeningSocket::open("127.0.0.1", 0);
    };
    d.portSettled = [this] { steps.push_back("settled"); };
    auto fetchNetworkInfo = d.fetchNetworkInfo;
    d.fetchNetworkInfo = [this, fetchNetworkInfo] {
      steps.push_back("network");
      return fetchNetworkInfo();
    };
    auto resolveXcode = d.resolveXcode;
    d.resolveXcode = [this, resolveXcode] {
      steps.push_back("xcode");
      return resolveXcode();
    };
    runtime = HostRuntime::create(io.get_executor(), "Build box", std::move(d));
  }
  std::vector<std::string> steps;
};

TEST_P(HostRuntimePortSettled, ComesOnceTheFirstStepHasEndedAndBeforeTheOthersAtEveryStart) {
  drive(runtime->start());
  // Once more, as a restart starts again.
  drive(runtime->stop());
  drive(runtime->start());
  std::vector<std::string> expected = GetParam().expected;
  expected.insert(expected.end(), GetParam().expected.begin(), GetParam().expected.end());
  EXPECT_EQ(steps, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostRuntimePortSettled,
    ::testing::Values(PortSettledCase{"PortOpened", std::nullopt, {"identity", "port", "settled", "network", "xcode"}},
                      PortSettledCase{"TLSIdentityFailed", "no key", {"identity", "settled", "network", "xcode"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct XcodeFailureCase {
  const char* name;
  std::function<void(RuntimeFixture&)> arrange;
  std::string message;
};

class HostRuntimeEarlyPortXcodeFailure : public HostRuntimeEarlyPortTest,
                                         public ::testing::WithParamInterface<XcodeFailureCase> {};

TEST_P(HostRuntimeEarlyPortXcodeFailure, ClosesThePortAndEndsAsWithoutIt) {
  startHeldInTheXcodeSearch();
  const std::uint16_t port = openedPort;
  const int waiting = connectTo(port);
  ASSERT_GE(waiting, 0) << std::strerror(-waiting);
  GetParam().arrange(*this);
  release();
  runUntil([&] { return startEnded; });

  HostRuntime::Snapshot snapshot = current();
  EXPECT_EQ(snapshot.serverState, HostRuntime::ServerState(HostRuntime::Failed{GetParam().message}));
  ASSERT_EQ(snapshot.startupHealth.checks.size(), 1u);
  EXPECT_EQ(snapshot.startupHealth.checks[0].id, "startup");
  EXPECT_EQ(serversMade, 0);
  const auto messages = startupLogMessages();
  EXPECT_EQ(messages.front(), "starting host runtime");
  EXPECT_EQ(messages.back(), "host startup failed before listener creation: " + GetParam().message);
  // The connection that waited ends unanswered, and the port is closed again.
  char byte = 0;
  EXPECT_LE(::recv(waiting, &byte, 1, 0), 0);
  ::close(waiting);
  EXPECT_EQ(connectTo(port), -ECONNREFUSED);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostRuntimeEarlyPortXcodeFailure,
    ::testing::Values(
        XcodeFailureCase{"NoXcode", [](RuntimeFixture& f) { f.xcode = {}; },
                         "Xcode not found at /Applications/Xcode.app/Contents/Developer. Set DEVELOPER_DIR or install "
                         "Xcode."},
        XcodeFailureCase{"Frameworks",
                         [](RuntimeFixture& f) {
                           f.preflightError = HostEnvironmentError::simulatorFrameworksUnavailable("no CoreSimulator");
                         },
                         "FBSimulatorControl could not load required simulator tooling: no CoreSimulator"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaran
