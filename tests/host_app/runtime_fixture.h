// runtime_fixture.h: a HostRuntime on a machine the test makes up: manual
// time, a fake server whose listener the test fails at will, network,
// Xcode, identity and simulator answers from the fixture's fields, gates
// that hold a start at a chosen step, and one thread (the test's) that runs
// everything. Nothing waits on real time: a step that needs manual time or
// a gate and gets neither makes drive() fail at once.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <mutex>
#include <stdexcept>

#include "host_app/host_runtime.h"
#include "host_services/host_identity_store.h"
#include "platform/secrets/memory_secret_store.h"
#include "support/temp_folder.h"
#include "support/virtual_time.h"

namespace tessaran::testing {

using namespace std::chrono_literals;

// Holds a coroutine until the test opens it.
class Gate {
 public:
  explicit Gate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> pass() {
    ++waiting_;
    if (!open_) co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    --waiting_;
  }
  void open() {
    open_ = true;
    timer_.cancel();
  }
  int waiting() const { return waiting_; }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
  int waiting_ = 0;
};

// A server whose listener does what the test says.
class FakeServer final : public HostRuntimeServer {
 public:
  FakeServer(HostHTTPServer::Collaborators collaborators, std::string developerDir)
      : collaborators(std::move(collaborators)), developerDir(std::move(developerDir)) {}

  asio::awaitable<std::uint16_t> start(std::optional<std::uint16_t> port) override {
    startPorts.push_back(port);
    if (startGate) co_await startGate->pass();
    if (!port && anyPortGate) co_await anyPortGate->pass();
    if (failingStarts > 0) {
      --failingStarts;
      throw std::runtime_error(port ? "port " + std::to_string(*port) + " is taken" : "no port can be bound");
    }
    listening = true;
    boundPort = port && *port != 0 ? *port : 50000;
    collaborators.lifecycleEventHandler(HostHTTPServer::ListenerReady{boundPort});
    co_return boundPort;
  }
  // Takes over the port opened ahead and keeps it open until stopped.
  asio::awaitable<std::uint16_t> start(HostHTTPServer::ListeningSocket opened) override {
    const std::optional<std::uint16_t> port = opened.port();
    served.emplace(std::move(opened));
    // GCC12-COAWAIT: the operation is made in a statement of its own.
    auto starting = start(port);
    co_return co_await std::move(starting);
  }
  asio::awaitable<void> stop() override {
    ++stops;
    listening = false;
    served.reset();
    collaborators.lifecycleEventHandler(HostHTTPServer::ListenerStopped{});
    co_return;
  }
  asio::awaitable<void> updateBindMode(HostNetworkBinding mode) override {
    bindModes.push_back(mode);
    co_return;
  }
  asio::awaitable<void> updateBonjourInfo(HostBonjourInfo info) override {
    bonjour.push_back(std::move(info));
    if (bonjourGate) co_await bonjourGate->pass();
  }
  asio::awaitable<void> setRole(HostClientRole role, std::string clientID) override {
    co_await collaborators.pairing->setRole(role, clientID);
  }
  asio::awaitable<void> revokeClient(std::string clientID) override {
    co_await collaborators.pairing->revoke(clientID);
  }
  asio::awaitable<void> setSimulatorAccess(HostSimulatorAccess access, std::string udid) override {
    co_await collaborators.pairing->setSimulatorAccess(access, udid);
  }
  asio::awaitable<void> stopStreams(std::string udid) override {
    stoppedStreams.push_back(udid);
    co_return;
  }
  asio::awaitable<std::optional<SessionStatsResponse>> sessionStats(std::string sessionID) override {
    auto found = stats.find(sessionID);
    if (found == stats.end()) co_return std::nullopt;
    co_return found->second;
  }

  // The listener ends on its own.
  void failListener(std::string message) {
    collaborators.lifecycleEventHandler(HostHTTPServer::ListenerFailed{std::move(message)});
  }

  HostHTTPServer::Collaborators collaborators;
  std::string developerDir;
  int failingStarts = 0;
  Gate* startGate = nullptr;
  Gate* anyPortGate = nullptr;  // holds a start on any port only
  Gate* bonjourGate = nullptr;  // holds a network refresh
  std::vector<std::optional<std::uint16_t>> startPorts;
  std::optional<HostHTTPServer::ListeningSocket> served;
  bool listening = false;
  std::uint16_t boundPort = 0;
  int stops = 0;
  std::vector<HostNetworkBinding> bindModes;
  std::vector<HostBonjourInfo> bonjour;
  std::vector<std::string> stoppedStreams;
  std::map<std::string, SessionStatsResponse> stats;
};

// A thumbnail manager that records its consumers.
class FakeThumbnails final : public ThumbnailManager {
 public:
  asio::awaitable<void> suspend(std::string) override { co_return; }
  asio::awaitable<void> resume(std::string) override { co_return; }
  asio::awaitable<void> addConsumer(std::string consumer) override {
    consumers.insert(std::move(consumer));
    co_return;
  }
  asio::awaitable<void> removeConsumer(std::string consumer) override {
    consumers.erase(consumer);
    co_return;
  }
  asio::awaitable<std::optional<CachedThumbnail>> cachedThumbnail(std::string) override { co_return std::nullopt; }
  asio::awaitable<void> refreshThumbnails(std::optional<std::set<std::string>>, std::uint64_t, bool) override {
    co_return;
  }
  std::set<std::string> consumers;
  int backgroundStarts = 0;
  int stopAlls = 0;
};

inline HostNetworkAddress address(std::string interface, std::string text,
                                  HostIPFamily family = HostIPFamily::ipv4) {
  return {std::move(interface), std::move(text), family};
}

// One LAN address, no tailnet.
inline HostNetworkInfo lanNetwork() {
  auto lan = address("eth0", "192.168.1.20");
  return {.all = {lan}, .lan = {lan}, .tailscale = {}, .tailscaleDNSName = std::nullopt};
}

inline const HostTLSIdentity& testTLSIdentity() {
  static const HostTLSIdentity identity = [] {
    TempFolder temp;
    secrets::MemorySecretStore secrets;
    HostIdentityStore store(temp / "Tessaran", HostSecretDataStore::keychain("test", secrets), "test");
    return store.loadOrCreateTLSIdentity([] { return HostIdentityStore::CertificateNetworkNames{}; });
  }();
  return identity;
}

inline const std::string kDeveloperDir = "/Applications/Xcode.app/Contents/Developer";

class RuntimeFixture : public ::testing::Test {
 public:

  RuntimeFixture() { runtime = HostRuntime::create(io.get_executor(), "Build box", dependencies()); }

  ~RuntimeFixture() override {
    drive(runtime->stop());
    settle();
  }

  HostRuntimeDependencies dependencies() {
    HostRuntimeDependencies d;
    d.blocking = io.get_executor();
    d.sleep = sleeper.function();
    d.wallNow = [this] { return wallClock; };
    d.continuousNow = clock.source();
    d.startupLogPath = temp / "Tessaran" / "host-startup.log";
    d.preferredPort = 4280;
    d.listenAddress = listenAddress;
    d.appVersion = "0.1.0";
    d.fetchNetworkInfo = [this] {
      ++networkFetches;
      return network;
    };
    d.resolveXcode = [this] { return xcode; };
    d.preflightFrameworks = [this](const std::string& developerDir) {
      preflightDirs.push_back(developerDir);
      if (preflightError) throw *preflightError;
    };
    d.frameworksAvailable = [this] { return frameworksAvailable; };
    d.countBootedTargets = [this](std::string developerDir) -> asio::awaitable<std::size_t> {
      countedDirs.push_back(developerDir);
      if (targetsGate) co_await targetsGate->pass();
      if (!bootedTargets) throw std::runtime_error("simctl failed");
      co_return *bootedTargets;
    };
    d.fetchTargets = [this](std::string) -> asio::awaitable<std::vector<SimulatorTargetSummary>> {
      if (!bootedTargets) throw std::runtime_error("simctl failed");
      co_return std::vector<SimulatorTargetSummary>(*bootedTargets);
    };
    d.loadOrCreateIdentity = [this] {
      identityLoads.push_back("host");
      if (identityError) throw std::runtime_error(*identityError);
      return HostIdentity{.hostID = "HOST-1", .createdAt = {}};
    };
    d.loadOrCreateTLSIdentity = [this](const std::function<HostNetworkInfo()>& fetchNetwork) {
      identityLoads.push_back("TLS");
      if (newCertificate) certificateNetwork = fetchNetwork();
      if (tlsError) throw std::runtime_error(*tlsError);
      if (tlsTrouble && tlsHeld) throw HostIdentityError::tlsPasswordUnreadable(*tlsTrouble);
      return HostTLSIdentityLoad{testTLSIdentity(), tlsTrouble};
    };
    d.makePairingStore = [this](asio::any_io_executor executor, const std::string&) {
      if (pairingStoreFails) throw std::runtime_error("pairing state damaged");
      HostPairingStore::Options options;
      options.codeGenerator = [this] { return std::optional<std::string>(nextCode()); };
      options.now = [this] { return wallClock; };
      options.clock = clock.source();
      return HostPairingStore::create(executor, std::move(options));
    };
    d.makeThumbnails = [this](const std::string&, std::shared_ptr<HostStreamRegistry>) {
      auto manager = std::make_shared<FakeThumbnails>();
      thumbnailManagers.push_back(manager);
      return HostRuntimeThumbnails{.manager = manager,
                                   .startBackgroundRefresh = [this, manager]() -> asio::awaitable<void> {
                                     ++manager->backgroundStarts;
                                     if (thumbnailsGate) co_await thumbnailsGate->pass();
                                   },
                                   .stopAll = [manager]() -> asio::awaitable<void> {
                                     ++manager->stopAlls;
                                     co_return;
                                   }};
    };
    d.makeServer = [this](HostHTTPServer::Collaborators collaborators, const std::string& developerDir) {
      auto server = std::make_shared<FakeServer>(std::move(collaborators), developerDir);
      server->failingStarts = failingStarts;
      server->startGate = listenerGate;
      server->anyPortGate = anyPortGate;
      server->bonjourGate = refreshGate;
      servers.push_back(server);
      return server;
    };
    d.tailscaleServePort = [this](HostNetworkBinding) { return servePort; };
    d.enableTailscaleServe = [this](std::uint16_t port, bool tls, HostNetworkBinding) -> asio::awaitable<void> {
      serveCalls.push_back("enable " + std::to_string(port) + (tls ? " tls" : ""));
      if (serveGate) co_await serveGate->pass();
    };
    d.disableTailscaleServe = [this]() -> asio::awaitable<void> {
      serveCalls.push_back("disable");
      co_return;
    };
    d.resolveICEServers = [this]() -> asio::awaitable<std::vector<SessionICEServer>> {
      if (iceGate) co_await iceGate->pass();
      co_return iceServers;
    };
    d.iceConfigured = [this] { return iceConfigured; };
    d.keepAliveFailure = [this] { return keepAliveFailure; };
    d.captureFailure = [this] {
      std::lock_guard lock(captureFailureMutex);
      return captureFailure;
    };
    return d;
  }

  std::string nextCode() {
    char text[12];  // room for any int, which an optimised build checks
    std::snprintf(text, sizeof text, "%06d", ++codes);
    return text;
  }

  // Runs everything ready until `operation` has finished; fails when it
  // waits for manual time or a gate.
  template <class T>
  T drive(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    for (;;) {
      io.restart();
      std::size_t ran = io.poll();
      if (future.wait_for(0s) == std::future_status::ready) return future.get();
      // The future's own completion may still be on its way from another thread.
      if (ran == 0 && future.wait_for(10s) != std::future_status::ready) {
        throw std::logic_error("the operation waits for time or a gate");
      }
    }
  }

  // Runs everything ready.
  void settle() {
    io.restart();
    io.poll();
  }

  void advance(std::chrono::nanoseconds by) {
    sleeper.advance(by);
    settle();
  }

  // Starts the runtime and runs it up to the start-time probes, where `gate`
  // holds it (the listener is up by then); opening the gate lets it finish.
  void startHeldAtTheProbes(Gate& gate) {
    targetsGate = &gate;
    asio::co_spawn(io, runtime->start(), asio::detached);
    settle();
  }

  // Starts the runtime and runs it until the gate `hook` points to holds it.
  void startHeldAt(Gate* RuntimeFixture::*hook, Gate& gate) {
    this->*hook = &gate;
    asio::co_spawn(io, runtime->start(), asio::detached);
    settle();
    ASSERT_EQ(gate.waiting(), 1);
  }

  HostRuntime::Snapshot current() { return drive(runtime->snapshot()); }

  // A new runtime with the fixture's values as they are now (listenAddress is read once, at creation).
  void remakeRuntime() {
    drive(runtime->stop());
    runtime = HostRuntime::create(io.get_executor(), "Build box", dependencies());
  }

  std::string startupLog() const {
    std::ifstream file(temp / "Tessaran" / "host-startup.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The messages of the start-up log, without their time stamps.
  std::vector<std::string> startupLogMessages() const {
    std::vector<std::string> messages;
    std::istringstream lines(startupLog());
    for (std::string line; std::getline(lines, line);) {
      auto blank = line.find(' ');
      messages.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return messages;
  }

  std::shared_ptr<FakeServer> lastServer() const { return servers.empty() ? nullptr : servers.back(); }

  asio::io_context io;
  ManualClock clock;
  ManualSleeper sleeper{clock};
  TempFolder temp;
  Date wallClock = std::chrono::sys_days(std::chrono::year(2026) / 12 / 13) + 1h;

  HostNetworkInfo network = lanNetwork();
  HostXcodeResolution xcode{.info = HostXcodeInfo{kDeveloperDir, "16.2"},
                            .attempts = {{kDeveloperDir, HostXcodeResolution::Success{"16.2"}}}};
  std::optional<HostEnvironmentError> preflightError;
  std::vector<std::string> preflightDirs;
  std::vector<std::string> countedDirs;  // the developer folder of each booted count
  bool frameworksAvailable = true;
  std::optional<std::size_t> bootedTargets = 2;
  std::optional<std::string> identityError;
  std::optional<std::string> tlsError;
  // What the TLS identity's load met; held: it throws, else a new identity serves.
  std::optional<HostTLSIdentityTrouble> tlsTrouble;
  bool tlsHeld = false;
  // The TLS identity is made anew, so it asks for the addresses it names.
  bool newCertificate = false;
  std::optional<HostNetworkInfo> certificateNetwork;
  // "host" and "TLS", in the order the start loaded those identities.
  std::vector<std::string> identityLoads;
  std::optional<std::uint16_t> servePort;
  std::string listenAddress = "::";
  std::optional<std::string> keepAliveFailure;
  std::mutex captureFailureMutex;
  std::optional<HostRuntimeHealth::CaptureFailure> captureFailure;  // captureFailureMutex
  std::vector<SessionICEServer> iceServers;
  bool iceConfigured = false;
  int failingStarts = 0;
  bool pairingStoreFails = false;
  Gate* listenerGate = nullptr;
  Gate* anyPortGate = nullptr;
  Gate* targetsGate = nullptr;
  Gate* iceGate = nullptr;         // the ICE servers, resolved beside the identities
  Gate* thumbnailsGate = nullptr;  // the thumbnails' background refresh
  Gate* refreshGate = nullptr;     // the network refreshes of the servers built from then on
  Gate* serveGate = nullptr;       // the tailnet serve requests
  int codes = 0;
  int networkFetches = 0;
  std::vector<std::shared_ptr<FakeServer>> servers;
  std::vector<std::shared_ptr<FakeThumbnails>> thumbnailManagers;
  std::vector<std::string> serveCalls;

  std::shared_ptr<HostRuntime> runtime;
};

}  // namespace tessaran::testing
