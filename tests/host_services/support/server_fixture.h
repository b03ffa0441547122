// server_fixture.h: what the HTTP server tests share: a small thread pool to
// run the server on, the real pairing store, stream registry and signaling
// hub, a fake inventory and advertiser, a throw-away TLS identity, the
// server's log lines, and a way to pair test clients.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_core/pairing_records.h"
#include "host_services/host_http_server.h"
#include "platform/bonjour/fake_bonjour_advertiser.h"
#include "host_services/support/manual_sleeper.h"
#include "host_services/support/test_client.h"

namespace tessaran::testing {

// A fresh self-signed EC certificate for "localhost", made in memory.
HostTLSIdentity makeTestIdentity();
// The same for `key`, which the identity takes.
HostTLSIdentity makeTestIdentity(EVP_PKEY* key);

// The messages of the "http" logger since the last clear(), in order.
std::vector<std::string> httpLogLines();
// The level of each of them.
std::vector<LogLevel> httpLogLevels();
void clearHTTPLogLines();
// The lines once there are at least `count` of them (or after 10 s): the
// server may log just after the client has seen the outcome.
std::vector<std::string> waitForHTTPLogLines(std::size_t count);

class FakeInventory final : public SimulatorInventory {
 public:
  asio::awaitable<std::vector<SimulatorInfo>> fetchSimulators() override;
  // Records the UDID; throws while shutdowns are set to fail.
  asio::awaitable<void> shutdown(std::string udid) override;
  void setSimulators(std::vector<SimulatorInfo> simulators);
  void setFailing(bool failing);
  void setShutdownFailing(bool failing);
  std::vector<std::string> shutdowns();
  // How many times the simulators were listed.
  std::size_t fetches();

 private:
  std::mutex mutex_;
  std::size_t fetches_ = 0;
  std::vector<SimulatorInfo> simulators_;
  bool failing_ = false;
  bool shutdownFailing_ = false;
  std::vector<std::string> shutdowns_;
};

SimulatorInfo simulator(std::string udid, std::optional<SimulatorScreenInfo> screen = std::nullopt);

class ServerTest : public ::testing::Test {
 protected:
  ServerTest();
  ~ServerTest() override;

  // Runs an awaitable on the pool and waits for it (5 s at most).
  template <class T>
  T run(asio::awaitable<T> awaitable) {
    auto future = asio::co_spawn(pool_, std::move(awaitable), asio::use_future);
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      throw std::runtime_error("awaitable did not finish within 5 s");
    }
    return future.get();
  }

  asio::any_io_executor executor() { return pool_.get_executor(); }

  // Pairs a new client and gives it the role; returns its bearer token.
  std::string pairClient(HostClientRole role = HostClientRole::controller);

  // Loopback-only settings with the fake advertiser, the manual clock and
  // sleeper, the test routes and the API's channel rows.
  HostHTTPServer::Settings settings(std::string listenAddress = "127.0.0.1");
  HostHTTPServer::Collaborators collaborators(HostServerSecurity security = HostServerSecurity::plaintext());
  std::shared_ptr<HostHTTPServer> makeServer(HostHTTPServer::Settings settings,
                                             HostServerSecurity security = HostServerSecurity::plaintext());
  // A started server's port.
  std::uint16_t startServer(const std::shared_ptr<HostHTTPServer>& server);

  std::vector<HostHTTPServer::LifecycleEvent> events();

  // A GET route whose handler, once started (counted in heldRequests), waits
  // an hour on the manual sleeper before it answers {"route":"held"}: a
  // request being served for as long as a test needs.
  HostRoute heldRoute(std::string path);
  std::shared_ptr<std::atomic<int>> heldRequests = std::make_shared<std::atomic<int>>(0);

  // Waits until the condition holds, checking every millisecond; false after
  // 20 s. For state the server changes on its own strand just after a client
  // has seen the outcome.
  static bool waitUntil(const std::function<bool()>& condition);
  // Waits until a log line the server held back waits for its turn, which
  // comes a second on: a sleep of the manual clock ends within that second.
  // A clock moved on before that sleep began would carry its end past the move.
  bool waitForHeldLine();

  // Two event loops, each run by a thread of its own, for a server whose
  // connections live on them as the host's do
  // (HostHTTPServer::Settings::connectionExecutors). Made on first use; they
  // run until the fixture has stopped its servers and then end.
  std::vector<asio::any_io_executor> connectionLoops();

  // Sends one request on a new connection and returns the whole answer.
  std::string exchange(const std::string& address, std::uint16_t port, const std::string& request,
                       std::optional<TLSClientOptions> tls = std::nullopt);

  asio::thread_pool pool_{2};
  // Also times the pairing store's pauses after repeated wrong codes.
  ManualClock clock;
  // Every server deadline (request read, TLS handshake, listener readiness)
  // sleeps on the manual clock: none fires unless a test advances it.
  ManualSleeper sleeper{clock};
  std::shared_ptr<HostPairingStore> pairing;
  std::shared_ptr<HostStreamRegistry> registry;
  std::shared_ptr<HostSignalingHub> hub;
  std::shared_ptr<FakeInventory> inventory = std::make_shared<FakeInventory>();
  std::shared_ptr<FakeBonjourAdvertiser> advertiser = std::make_shared<FakeBonjourAdvertiser>();

 private:
  struct ConnectionLoops;
  std::mutex eventsMutex_;
  std::vector<HostHTTPServer::LifecycleEvent> events_;
  // Before the servers: their listening sockets belong to the loops.
  std::unique_ptr<ConnectionLoops> loops_;
  std::vector<std::shared_ptr<HostHTTPServer>> servers_;
};

// Routes that stand in for the API's handlers.
std::vector<HostRoute> testRoutes();

}  // namespace tessaran::testing
