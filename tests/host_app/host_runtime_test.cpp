// The host runtime's state machine on manual time: start and its failures,
// recovery of a failed listener, stop and restart at every point, the
// snapshot stream and the loops.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host_app/host_runtime_health.h"
#include "runtime_fixture.h"

namespace tessaran {
namespace {

using testing::Gate;
using testing::RuntimeFixture;
using namespace std::chrono_literals;
using Snapshot = HostRuntime::Snapshot;

// Collects every snapshot a subscriber receives.
struct Collector {
  std::vector<Snapshot> seen;
  std::vector<HostRuntime::ServerState> states() const {
    std::vector<HostRuntime::ServerState> result;
    for (const auto& snapshot : seen) {
      if (result.empty() || result.back() != snapshot.serverState) result.push_back(snapshot.serverState);
    }
    return result;
  }
};

class HostRuntimeTest : public RuntimeFixture {
 protected:
  std::shared_ptr<Collector> subscribe() {
    auto collector = std::make_shared<Collector>();
    auto subscription = std::make_shared<HostRuntime::Subscription>(drive(runtime->snapshots()));
    auto loop = [subscription, collector]() -> asio::awaitable<void> {
      for (;;) {
        Snapshot snapshot = co_await subscription->next();
        collector->seen.push_back(std::move(snapshot));
      }
    };
    asio::co_spawn(io, loop, asio::detached);
    settle();
    return collector;
  }

  void start() { drive(runtime->start()); }

  // Starts, holds the start at the gate `hook` points to, stops, then lets the start go on.
  void stopWhileTheStartIsHeldAt(Gate* RuntimeFixture::*hook) {
    Gate gate(io);
    this->*hook = &gate;
    asio::co_spawn(io, runtime->start(), asio::detached);
    settle();
    ASSERT_EQ(gate.waiting(), 1);
    drive(runtime->stop());
    gate.open();
    settle();
    this->*hook = nullptr;
  }
};

HostRuntime::ServerState running(std::uint16_t port) { return HostRuntime::Running{port, HostRuntime::ServerTransport::https}; }
HostRuntime::ServerState failed(std::string message) { return HostRuntime::Failed{std::move(message)}; }

TEST_F(HostRuntimeTest, AFreshRuntimeIsIdleWithNothingKnown) {
  Snapshot snapshot = current();
  EXPECT_EQ(snapshot.serverState, HostRuntime::ServerState(HostRuntime::Idle{}));
  EXPECT_TRUE(snapshot.pairingEnabled);
  EXPECT_EQ(snapshot.bindMode, HostNetworkBinding::all);
  EXPECT_EQ(snapshot.hostDisplayName, "Build box");
  EXPECT_FALSE(snapshot.pairingCode || snapshot.hostID || snapshot.serverFingerprint || snapshot.xcodeInfo ||
               snapshot.publicScheme || snapshot.publicPort);
  EXPECT_TRUE(snapshot.pairedClients.empty());
  EXPECT_EQ(snapshot.networkInfo, HostNetworkInfo::empty());
  EXPECT_EQ(snapshot.startupHealth.level, HostRuntime::HealthLevel::ok);
  EXPECT_TRUE(snapshot.startupHealth.checks.empty());
  EXPECT_EQ(snapshot.startupHealth.updatedAt, wallClock);
}

TEST_F(HostRuntimeTest, ANewSubscriberGetsTheCurrentSnapshotFirstEvenWithNoPublication) {
  auto collector = subscribe();
  ASSERT_EQ(collector->seen.size(), 1u);
  EXPECT_EQ(collector->seen[0], current());
}

// With a tailnet address the serve proxy follows the running port.
void addTailnet(HostNetworkInfo& network) {
  auto tailnet = testing::address("tailscale0", "100.64.0.7");
  network.all.push_back(tailnet);
  network.tailscale.push_back(tailnet);
}

void expectServing(const std::vector<std::string>& calls, const std::string& expected) {
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) EXPECT_EQ(call, expected);
}

TEST_F(HostRuntimeTest, AStartBuildsEverythingAndRuns) {
  servePort = 443;
  addTailnet(network);
  auto collector = subscribe();
  start();

  EXPECT_EQ(collector->states(), (std::vector<HostRuntime::ServerState>{HostRuntime::Idle{}, HostRuntime::Starting{},
                                                                        running(4280)}));
  Snapshot snapshot = current();
  EXPECT_EQ(snapshot.hostID, "HOST-1");
  EXPECT_EQ(snapshot.serverFingerprint, certificateFingerprint(HostServerSecurity::tls(testing::testTLSIdentity())));
  EXPECT_EQ(snapshot.xcodeInfo, (HostXcodeInfo{testing::kDeveloperDir, "16.2"}));
  EXPECT_EQ(snapshot.networkInfo, network);
  EXPECT_EQ(snapshot.publicScheme, "https");
  EXPECT_EQ(snapshot.publicPort, 443);
  // The pairing loop has read the store at once.
  EXPECT_EQ(snapshot.pairingCode, "000001");

  // The developer directory went to the frameworks check as a value; the
  // process environment, which other threads read, was left alone.
  EXPECT_EQ(preflightDirs, std::vector<std::string>{testing::kDeveloperDir});
  const char* exported = std::getenv("DEVELOPER_DIR");
  EXPECT_TRUE(exported == nullptr || exported != testing::kDeveloperDir);
  auto server = lastServer();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->developerDir, testing::kDeveloperDir);
  EXPECT_EQ(server->collaborators.serviceName, "Build box");
  // The thumbnails refresh in the background only once the server listens.
  ASSERT_EQ(thumbnailManagers.size(), 1u);
  EXPECT_EQ(server->collaborators.thumbnails, thumbnailManagers.back());
  EXPECT_EQ(thumbnailManagers.back()->backgroundStarts, 1);
  EXPECT_EQ(server->collaborators.bonjourInfo->lanHost, "192.168.1.20");
  EXPECT_EQ(server->collaborators.bonjourInfo->publicPort, 443);
  HostInfoV1 info = drive(server->collaborators.hostInfoProvider());
  EXPECT_EQ(info.xcode, (HostXcodeInfo{testing::kDeveloperDir, "16.2"}));
  expectServing(serveCalls, "enable 4280 tls");

  EXPECT_EQ(startupLogMessages(),
            (std::vector<std::string>{
                "starting host runtime", "fetched initial network info", "loaded host identity HOST-1",
                "xcode discovery attempted 1 candidate(s):", "  - " + testing::kDeveloperDir + ": ok (version 16.2)",
                "using xcode 16.2 at " + testing::kDeveloperDir + "; loaded FBSimulatorControl",
                "host runtime started on port 4280 using HTTPS"}));
  // Each line carries its UTC time stamp.
  EXPECT_TRUE(startupLog().starts_with("2026-12-13T01:00:00Z starting host runtime\n")) << startupLog();
}

TEST_F(HostRuntimeTest, TheStartTimeHealthHasTheFiveChecksInOrder) {
  iceServers = {{.urls = {"stun:stun.example.net"}}};
  bootedTargets = 0;
  start();
  const auto& health = current().startupHealth;
  ASSERT_EQ(health.checks.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& check : health.checks) ids.push_back(check.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"network", "tls", "simulators", "webrtc", "ice"}));
  EXPECT_EQ(health.checks[1].detail, "TLS enabled with server identity.");
  EXPECT_EQ(health.checks[2].detail, "No booted simulator windows detected.");
  EXPECT_EQ(health.checks[4].level, HostRuntime::HealthLevel::warning);
  EXPECT_EQ(health.level, HostRuntime::HealthLevel::warning);
}

// A save in the settings reaches the health checks without a restart; the
// snapshot carries it with the next publication.
TEST_F(HostRuntimeTest, ReloadingTheICEServersRecomputesTheRelayCheck) {
  iceServers = {{.urls = {"stun:stun.example.net"}}};
  start();
  EXPECT_EQ(current().startupHealth.checks[4].level, HostRuntime::HealthLevel::warning);
  iceServers = {{.urls = {"turn:turn.example.net:3478"}}};
  iceConfigured = true;
  drive(runtime->reloadICEServers());
  drive(runtime->refreshNetworkInfo());
  const auto snapshot = current();
  const auto& relay = snapshot.startupHealth.checks[4];
  EXPECT_EQ(relay.level, HostRuntime::HealthLevel::ok);
  EXPECT_EQ(relay.detail, "TURN relay configured for cellular and NAT traversal.");
  EXPECT_EQ(lastServer(), servers.front());  // the server was not rebuilt
}

TEST_F(HostRuntimeTest, AStartWhileRunningOrStartingChangesNothing) {
  start();
  auto collector = subscribe();
  start();
  EXPECT_EQ(servers.size(), 1u);

  // A second start while the first is held at a step.
  drive(runtime->stop());
  Gate gate(io);
  startHeldAtTheProbes(gate);
  const std::size_t seen = collector->seen.size();
  drive(runtime->start());
  EXPECT_EQ(collector->seen.size(), seen);
  gate.open();
  settle();
  EXPECT_EQ(current().serverState, running(4280));
}

TEST_F(HostRuntimeTest, WithThePreferredPortTakenItRunsOnTheOneTheSystemChose) {
  failingStarts = 1;
  addTailnet(network);
  start();
  auto server = lastServer();
  EXPECT_EQ(server->startPorts, (std::vector<std::optional<std::uint16_t>>{4280, std::nullopt}));
  EXPECT_EQ(current().serverState, running(50000));
  EXPECT_EQ(startupLogMessages().back(), "host runtime started on port 50000 using HTTPS");
  expectServing(serveCalls, "enable 50000 tls");
}

struct StartFailureCase {
  const char* name;
  std::function<void(RuntimeFixture&)> arrange;
  std::string message;
};

class HostRuntimeStartFailure : public HostRuntimeTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(HostRuntimeStartFailure, EndsFailedWithOneStartupCheckAndNoServices) {
  GetParam().arrange(*this);
  start();
  Snapshot snapshot = current();
  EXPECT_EQ(snapshot.serverState, failed(GetParam().message));
  ASSERT_EQ(snapshot.startupHealth.checks.size(), 1u);
  EXPECT_EQ(snapshot.startupHealth.checks[0],
            (HostRuntime::HealthCheck{"startup", "Host Startup", GetParam().message, HostRuntime::HealthLevel::error}));
  EXPECT_EQ(snapshot.startupHealth.level, HostRuntime::HealthLevel::error);
  EXPECT_TRUE(servers.empty());
  EXPECT_EQ(startupLogMessages().back(), "host startup failed before listener creation: " + GetParam().message);
  // A start that fails on its own schedules no recovery.
  advance(60s);
  EXPECT_EQ(current().serverState, failed(GetParam().message));
  // Nothing it built holds on: a later start builds everything anew.
  identityError.reset();
  tlsError.reset();
  preflightError.reset();
  xcode = {.info = HostXcodeInfo{testing::kDeveloperDir, "16.2"}, .attempts = {}};
  start();
  EXPECT_EQ(current().serverState, running(4280));
}

const std::string kIncomplete = "/opt/Xcode.app/Contents/Developer";

INSTANTIATE_TEST_SUITE_P(
    Table, HostRuntimeStartFailure,
    ::testing::Values(
        StartFailureCase{"Identity", [](RuntimeFixture& f) { f.identityError = "disk full"; }, "disk full"},
        StartFailureCase{"NoXcode",
                         [](RuntimeFixture& f) { f.xcode = {}; },
                         "Xcode not found at /Applications/Xcode.app/Contents/Developer. Set DEVELOPER_DIR or install "
                         "Xcode."},
        StartFailureCase{"Frameworks",
                         [](RuntimeFixture& f) {
                           f.preflightError = HostEnvironmentError::simulatorFrameworksUnavailable("no CoreSimulator");
                         },
                         "FBSimulatorControl could not load required simulator tooling: no CoreSimulator"},
        StartFailureCase{"TLS", [](RuntimeFixture& f) { f.tlsError = "keyring\nlocked"; },
                         "TLS identity bootstrap failed: keyring?locked"},
        StartFailureCase{"LongMessage", [](RuntimeFixture& f) { f.identityError = std::string(300, 'x'); },
                         std::string(240, 'x') + "..."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostRuntimeTest, AFaultOfACollaboratorStillEndsTheStart) {
  pairingStoreFails = true;
  start();
  EXPECT_EQ(current().serverState, failed("pairing state damaged"));
  pairingStoreFails = false;
  start();
  EXPECT_EQ(current().serverState, running(4280));
}

TEST_F(HostRuntimeTest, AnIncompleteXcodeIsReportedAndProbed) {
  auto error = HostEnvironmentError::xcodeIncomplete(kIncomplete, {"usr/bin/simctl"});
  xcode = {.info = std::nullopt, .attempts = {{kIncomplete, error}, {"/other", HostEnvironmentError::xcodeNotFound("/other")}}};
  start();
  auto messages = startupLogMessages();
  auto failure = std::find(messages.begin(), messages.end(),
                           "host startup failed before listener creation: " + std::string(error.what()));
  ASSERT_NE(failure, messages.end()) << startupLog();
  // The discovery report comes before, the probe after the failure line.
  EXPECT_NE(std::find(messages.begin(), failure, "  - " + kIncomplete + ": missing usr/bin/simctl"), failure);
  ASSERT_GT(messages.end() - failure, 2);
  EXPECT_EQ(failure[1], "xcode tooling probe (developer dir = " + kIncomplete + "):");
  EXPECT_EQ(failure[2], "  $ ls -la " + kIncomplete + "/usr/bin/xcodebuild");
}

TEST_F(HostRuntimeTest, WithNoPortAtAllTheStartFailsButKeepsItsChecks) {
  failingStarts = 2;
  start();
  Snapshot snapshot = current();
  EXPECT_EQ(snapshot.serverState, failed("no port can be bound"));
  EXPECT_EQ(snapshot.startupHealth.checks.size(), 5u);
  EXPECT_EQ(startupLogMessages().back(), "host listener startup failed: no port can be bound");
  EXPECT_EQ(thumbnailManagers.back()->stopAlls, 1);
  EXPECT_EQ(thumbnailManagers.back()->backgroundStarts, 0);
  EXPECT_EQ(serveCalls, std::vector<std::string>{"disable"});
  EXPECT_FALSE(snapshot.serverFingerprint);
}

TEST_F(HostRuntimeTest, AFailedListenerIsRestartedAfterGrowingDelays) {
  start();
  auto first = lastServer();
  failingStarts = 2;  // every later server fails both attempts
  first->failListener("socket closed");
  settle();
  EXPECT_EQ(current().serverState, failed("socket closed"));

  // Attempt n waits 1, 2, 4, 8, 16, 30, 30 s; never a moment earlier.
  const std::vector<std::chrono::seconds> delays{1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t attempt = 0; attempt < delays.size(); ++attempt) {
    const std::size_t built = servers.size();
    advance(delays[attempt] - 1ms);
    EXPECT_EQ(servers.size(), built) << "attempt " << attempt + 1;
    advance(1ms);
    EXPECT_EQ(servers.size(), built + 1) << "attempt " << attempt + 1;
    EXPECT_EQ(current().serverState, failed("no port can be bound"));
  }
  // The old server was stopped before the first new start.
  EXPECT_EQ(first->stops, 1);

  // The next attempt gets a listener: running, and the count starts over.
  failingStarts = 0;
  advance(30s);
  EXPECT_EQ(current().serverState, running(4280));
  lastServer()->failListener("gone again");
  settle();
  const std::size_t built = servers.size();
  advance(1s);
  EXPECT_EQ(servers.size(), built + 1);
  EXPECT_EQ(current().serverState, running(4280));
}

TEST_F(HostRuntimeTest, AListenerThatStopsOnItsOwnIsRecoveredToo) {
  start();
  lastServer()->collaborators.lifecycleEventHandler(HostHTTPServer::ListenerStopped{});
  settle();
  EXPECT_EQ(current().serverState, failed("listener stopped unexpectedly"));
  advance(1s);
  EXPECT_EQ(current().serverState, running(4280));
  EXPECT_EQ(servers.size(), 2u);
}

TEST_F(HostRuntimeTest, EventsOfAServerNoLongerCurrentChangeNothing) {
  start();
  auto old = lastServer();
  old->failListener("first");
  settle();
  advance(1s);
  ASSERT_EQ(servers.size(), 2u);
  ASSERT_EQ(current().serverState, running(4280));
  old->failListener("late");
  old->collaborators.lifecycleEventHandler(HostHTTPServer::ListenerStopped{});
  settle();
  EXPECT_EQ(current().serverState, running(4280));
  advance(60s);
  EXPECT_EQ(servers.size(), 2u);
}

TEST_F(HostRuntimeTest, OneRecoveryIsPendingAtATimeAndItsReasonWins) {
  start();
  lastServer()->failListener("first");
  lastServer()->failListener("second");
  settle();
  EXPECT_EQ(current().serverState, failed("first"));
  advance(1s);
  EXPECT_EQ(servers.size(), 2u);
}

TEST_F(HostRuntimeTest, StopDuringAPendingRecoveryCancelsIt) {
  start();
  lastServer()->failListener("socket closed");
  settle();
  drive(runtime->stop());
  EXPECT_EQ(current().serverState, HostRuntime::ServerState(HostRuntime::Idle{}));
  advance(60s);
  EXPECT_EQ(servers.size(), 1u);
  EXPECT_EQ(current().serverState, HostRuntime::ServerState(HostRuntime::Idle{}));
  EXPECT_EQ(sleeper.sleeping(), 0u);
}

TEST_F(HostRuntimeTest, StopWhileAStartIsSuspendedWins) {
  auto collector = subscribe();
  stopWhileTheStartIsHeldAt(&RuntimeFixture::targetsGate);

  EXPECT_EQ(collector->states(),
            (std::vector<HostRuntime::ServerState>{HostRuntime::Idle{}, HostRuntime::Starting{}, HostRuntime::Idle{}}));
  // The listener came up beside the simulator count; the stop took it down again.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_FALSE(servers[0]->listening);
  EXPECT_EQ(servers[0]->stops, 1);
  EXPECT_FALSE(current().hostID);
  // Nothing is left starting: the next start goes through.
  start();
  EXPECT_EQ(current().serverState, running(4280));
}

// The port opens once the identities are loaded and Xcode is found: the
// simulator count (held here, as a slow simctl would) and the other
// start-time probes run beside the listener, and the start says it runs
// only once they are in, with the whole health.
TEST_F(HostRuntimeTest, TheListenerComesUpWhileTheStartTimeProbesRun) {
  auto collector = subscribe();
  Gate gate(io);
  startHeldAtTheProbes(gate);
  ASSERT_EQ(gate.waiting(), 1);
  auto server = lastServer();
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->listening);
  EXPECT_EQ(current().serverState, HostRuntime::ServerState(HostRuntime::Starting{}));
  EXPECT_TRUE(current().startupHealth.checks.empty());

  gate.open();
  settle();
  targetsGate = nullptr;
  EXPECT_EQ(collector->states(), (std::vector<HostRuntime::ServerState>{HostRuntime::Idle{}, HostRuntime::Starting{},
                                                                        running(4280)}));
  EXPECT_EQ(current().startupHealth.checks.size(), 5u);
  EXPECT_EQ(servers.size(), 1u);
}

// The listener is open while the start still waits for its probes: when it
// fails or stops in that window, the start ends as it would have and the
// failure is then recovered like one of a running server (the first reason
// wins), never dropped with the host saying it runs on a dead listener.
TEST_F(HostRuntimeTest, AListenerFailureWhileTheStartRunsIsRecoveredOnceTheStartEnds) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "failed");
    auto collector = subscribe();
    Gate gate(io);
    startHeldAtTheProbes(gate);
    ASSERT_EQ(gate.waiting(), 1);
    auto server = lastServer();
    ASSERT_TRUE(server && server->listening);
    if (stopped) {
      server->collaborators.lifecycleEventHandler(HostHTTPServer::ListenerStopped{});
    } else {
      server->failListener("socket closed");
      server->failListener("second");
    }
    settle();
    EXPECT_EQ(current().serverState, HostRuntime::ServerState(HostRuntime::Starting{}));

    gate.open();
    settle();
    targetsGate = nullptr;
    const std::string reason = stopped ? "listener stopped unexpectedly" : "socket closed";
    EXPECT_EQ(collector->states(), (std::vector<HostRuntime::ServerState>{
                                       HostRuntime::Idle{}, HostRuntime::Starting{}, running(4280), failed(reason)}));
    EXPECT_EQ(startupLogMessages().back(), "host runtime started on port 4280 using HTTPS");

    const std::size_t built = servers.size();
    advance(1s - 1ms);
    EXPECT_EQ(servers.size(), built);
    advance(1ms);
    EXPECT_EQ(servers.size(), built + 1);
    EXPECT_EQ(server->stops, 1);
    EXPECT_EQ(current().serverState, running(4280));
    drive(runtime->stop());
  }
}

// A listener failure heard during a start that the owner then stops is
// the stop's business: no recovery follows.
TEST_F(HostRuntimeTest, AListenerFailureDuringAStartThatIsStoppedSchedulesNothing) {
  Gate gate(io);
  startHeldAtTheProbes(gate);
  ASSERT_EQ(gate.waiting(), 1);
  lastServer()->failListener("socket closed");
  settle();
  drive(runtime->stop());
  gate.open();
  settle();
  targetsGate = nullptr;
  EXPECT_EQ(current().serverState, HostRuntime::ServerState(HostRuntime::Idle{}));
  advance(60s);
  EXPECT_EQ(servers.size(), 1u);
  // The next start runs and stays running: the old failure is not carried over.
  start();
  advance(60s);
  EXPECT_EQ(servers.size(), 2u);
  EXPECT_EQ(current().serverState, running(4280));
}

// Loading the TLS identity reads or creates the host identity too: the two
// never run side by side (on a fresh data folder both would make one, and
// the second would replace the host id the first gave), and a host identity
// that cannot be had leaves the TLS identity alone.
TEST_F(HostRuntimeTest, TheHostIdentityLoadsBeforeTheTLSIdentity) {
  start();
  EXPECT_EQ(current().serverState, running(4280));
  EXPECT_EQ(identityLoads, (std::vector<std::string>{"host", "TLS"}));

  drive(runtime->stop());
  identityLoads.clear();
  identityError = "disk full";
  start();
  EXPECT_EQ(identityLoads, (std::vector<std::string>{"host"}));
}

// A stored TLS identity needs no addresses and loads beside their fetch; a
// new certificate names them and gets the start's one fetch, not one of its own.
// (The refresh once the server is up and the network loop's first round use
// that fetch too.)
TEST_F(HostRuntimeTest, ANewCertificateNamesTheStartsOneAddressFetch) {
  start();
  EXPECT_EQ(networkFetches, 1);
  EXPECT_FALSE(certificateNetwork);

  drive(runtime->stop());
  newCertificate = true;
  network.lan.push_back(testing::address("en1", "10.0.0.7"));
  start();
  EXPECT_EQ(current().serverState, running(4280));
  ASSERT_TRUE(certificateNetwork);
  EXPECT_EQ(*certificateNetwork, network);
  EXPECT_EQ(networkFetches, 2);
  EXPECT_EQ(current().networkInfo, network);
}

// An address change before a start is in what the start reads; one after
// its fetch is read again as soon as the network loop runs, not 10 s later.
TEST_F(HostRuntimeTest, AChangeAfterTheStartsFetchIsReadAtOnce) {
  runtime->networkChanged();
  settle();
  start();
  EXPECT_EQ(networkFetches, 1);
  drive(runtime->stop());

  Gate gate(io);
  listenerGate = &gate;
  asio::co_spawn(io, runtime->start(), asio::detached);
  settle();
  ASSERT_EQ(gate.waiting(), 1);
  EXPECT_EQ(networkFetches, 2);
  network.lan.push_back(testing::address("eth1", "10.0.0.5"));
  network.all.push_back(testing::address("eth1", "10.0.0.5"));
  runtime->networkChanged();
  settle();
  gate.open();
  settle();
  listenerGate = nullptr;
  EXPECT_EQ(current().serverState, running(4280));
  EXPECT_EQ(networkFetches, 3);
  EXPECT_EQ(current().networkInfo, network);
}

TEST_F(HostRuntimeTest, StopWhileTheListenerComesUpReleasesIt) {
  auto collector = subscribe();
  stopWhileTheStartIsHeldAt(&RuntimeFixture::listenerGate);

  auto server = lastServer();
  EXPECT_FALSE(server->listening);
  EXPECT_EQ(server->stops, 1);
  EXPECT_EQ(current().serverState, HostRuntime::ServerState(HostRuntime::Idle{}));
  for (const auto& snapshot : collector->seen) {
    EXPECT_FALSE(std::holds_alternative<HostRuntime::Running>(snapshot.serverState));
  }
  EXPECT_NE(startupLogMessages().back(), "host runtime started on port 4280 using HTTPS");
  EXPECT_EQ(serveCalls.back(), "disable");
  // No loop runs: nothing publishes any more.
  const std::size_t seen = collector->seen.size();
  advance(5s);
  EXPECT_EQ(collector->seen.size(), seen);
}

// A stop that comes while the start is held at any of its steps ends it
// there: whatever the start built is given back once (no listener, no
// thumbnail work, no tailnet mapping, no loop), the host is idle and the
// next start builds everything anew.
struct StopAtStepCase {
  const char* name;
  Gate* RuntimeFixture::*hook;
  std::function<void(RuntimeFixture&)> arrange;
};

class HostRuntimeStopAtEachStep : public HostRuntimeTest, public ::testing::WithParamInterface<StopAtStepCase> {};

TEST_P(HostRuntimeStopAtEachStep, LeavesNothingStarted) {
  auto collector = subscribe();
  if (GetParam().arrange) GetParam().arrange(*this);
  Gate gate(io);
  this->*GetParam().hook = &gate;
  asio::co_spawn(io, runtime->start(), asio::detached);
  settle();
  ASSERT_EQ(gate.waiting(), 1);
  // A stop may wait for the held step (a network refresh in flight).
  auto stopping = asio::co_spawn(io, runtime->stop(), asio::use_future);
  settle();
  gate.open();
  settle();
  this->*GetParam().hook = nullptr;
  ASSERT_EQ(stopping.wait_for(0s), std::future_status::ready);
  stopping.get();

  EXPECT_EQ(current().serverState, HostRuntime::ServerState(HostRuntime::Idle{}));
  for (const auto& server : servers) EXPECT_FALSE(server->listening);
  for (const auto& manager : thumbnailManagers) EXPECT_GE(manager->stopAlls, 1);
  ASSERT_FALSE(serveCalls.empty());
  EXPECT_EQ(serveCalls.back(), "disable");
  EXPECT_NE(startupLogMessages().back(), "host runtime started on port 4280 using HTTPS");
  // No loop and no recovery runs: nothing sleeps and nothing publishes.
  const std::size_t seen = collector->seen.size();
  advance(30s);
  EXPECT_EQ(collector->seen.size(), seen);
  EXPECT_EQ(sleeper.sleeping(), 0u);

  start();
  EXPECT_EQ(current().serverState, running(GetParam().hook == &RuntimeFixture::anyPortGate ? 50000 : 4280));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostRuntimeStopAtEachStep,
    ::testing::Values(StopAtStepCase{"Gathering", &RuntimeFixture::iceGate, nullptr},
                      StopAtStepCase{"PreferredPort", &RuntimeFixture::listenerGate, nullptr},
                      StopAtStepCase{"AnyPort", &RuntimeFixture::anyPortGate,
                                     [](RuntimeFixture& f) { f.failingStarts = 1; }},
                      StopAtStepCase{"Probes", &RuntimeFixture::targetsGate, nullptr},
                      StopAtStepCase{"ThumbnailRefresh", &RuntimeFixture::thumbnailsGate, nullptr},
                      StopAtStepCase{"NetworkRefresh", &RuntimeFixture::refreshGate, nullptr},
                      StopAtStepCase{"TailnetServe", &RuntimeFixture::serveGate, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A network refresh under way when the owner stops (held here while it
// updates the advertisement) asks for no tailnet mapping any more, and the
// stop takes the mapping back only once that refresh is over: the take-back
// is the last thing the serve proxy is told.
TEST_F(HostRuntimeTest, AStopTakesTheTailnetMappingBackAfterARefreshInFlight) {
  network.tailscale.push_back(testing::address("tailscale0", "100.64.0.7"));
  network.all.push_back(network.tailscale.back());
  start();
  ASSERT_EQ(serveCalls.back(), "enable 4280 tls");
  Gate gate(io);
  lastServer()->bonjourGate = &gate;
  asio::co_spawn(io, runtime->refreshNetworkInfo(), asio::detached);
  settle();
  ASSERT_EQ(gate.waiting(), 1);

  serveCalls.clear();
  auto stopping = asio::co_spawn(io, runtime->stop(), asio::use_future);
  settle();
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);  // waits for the refresh
  EXPECT_TRUE(serveCalls.empty());
  gate.open();
  settle();
  lastServer()->bonjourGate = nullptr;
  ASSERT_EQ(stopping.wait_for(0s), std::future_status::ready);
  stopping.get();
  EXPECT_EQ(serveCalls, std::vector<std::string>{"disable"});
  EXPECT_EQ(current().serverState, HostRuntime::ServerState(HostRuntime::Idle{}));
}

TEST_F(HostRuntimeTest, RestartWhileAStartIsSuspendedStartsAnew) {
  Gate gate(io);
  startHeldAtTheProbes(gate);
  asio::co_spawn(io, runtime->restart(), asio::detached);
  settle();
  gate.open();
  settle();
  EXPECT_EQ(current().serverState, running(4280));
  // The interrupted start's listener (up beside the simulator count) was
  // taken down; only the new start's listens.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_FALSE(servers[0]->listening);
  EXPECT_EQ(servers[0]->stops, 1);
  EXPECT_TRUE(servers[1]->listening);
}

TEST_F(HostRuntimeTest, StopClearsTheServersStateAndKeepsTheRest) {
  servePort = 443;
  start();
  drive(runtime->setPairingEnabled(false));
  Snapshot before = current();
  drive(runtime->stop());
  Snapshot after = current();
  EXPECT_EQ(after.serverState, HostRuntime::ServerState(HostRuntime::Idle{}));
  EXPECT_FALSE(after.pairingCode || after.serverFingerprint || after.publicScheme || after.publicPort);
  EXPECT_TRUE(after.pairedClients.empty() && after.viewerCounts.empty() && after.lockOwners.empty());
  EXPECT_EQ(after.pairingEnabled, before.pairingEnabled);
  EXPECT_EQ(after.hostID, before.hostID);
  EXPECT_EQ(after.networkInfo, before.networkInfo);
  EXPECT_EQ(after.xcodeInfo, before.xcodeInfo);
  EXPECT_EQ(after.startupHealth, before.startupHealth);
  EXPECT_EQ(after.bindMode, before.bindMode);
  EXPECT_EQ(lastServer()->stops, 1);
  EXPECT_EQ(thumbnailManagers.back()->stopAlls, 1);
}

TEST_F(HostRuntimeTest, RestartRewritesTheStartupLog) {
  start();
  drive(runtime->restart());
  EXPECT_EQ(current().serverState, running(4280));
  auto messages = startupLogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "starting host runtime"), 1);
  EXPECT_EQ(servers.size(), 2u);
}

TEST_F(HostRuntimeTest, TwoSubscribersSeeOneSequenceAndADroppedOneIsForgotten) {
  auto a = subscribe();
  auto b = subscribe();
  start();
  advance(1s);
  drive(runtime->setBindMode(HostNetworkBinding::lanOnly));
  EXPECT_GT(a->seen.size(), 4u);
  EXPECT_EQ(a->seen, b->seen);

  {
    auto dropped = drive(runtime->snapshots());
    settle();
  }
  // Publications go on without it and it leaves nothing behind.
  advance(1s);
  EXPECT_EQ(a->seen, b->seen);
}

TEST_F(HostRuntimeTest, TheLoopsKeepTheSnapshotCurrent) {
  auto collector = subscribe();
  start();
  // The loop's first round is the start's one fetch.
  EXPECT_EQ(networkFetches, 1);
  auto server = lastServer();
  // A control lock and a viewer appear; the status loop reports them within a second.
  drive(server->collaborators.controlLocks->acquire("SIM-1", "client-a"));
  drive(server->collaborators.streamRegistry->registerStream("SIM-1", "webrtc", "token"));
  advance(1s);
  Snapshot snapshot = current();
  EXPECT_EQ(snapshot.lockOwners, (std::map<std::string, std::string>{{"SIM-1", "client-a"}}));
  EXPECT_EQ(snapshot.viewerCounts, (std::map<std::string, std::size_t>{{"SIM-1", 1}}));
  // An idle lock lapses after 30 s and the next pass drops it.
  clock.advance(31s);
  advance(1s);
  EXPECT_TRUE(current().lockOwners.empty());

  // The network loop refreshes every 10 s, and at once on an address change.
  const int fetches = networkFetches;
  advance(10s);
  EXPECT_EQ(networkFetches, fetches + 1);
  network.lan.push_back(testing::address("eth1", "10.0.0.5"));
  network.all.push_back(testing::address("eth1", "10.0.0.5"));
  runtime->networkChanged();
  settle();
  EXPECT_EQ(networkFetches, fetches + 2);
  EXPECT_EQ(current().networkInfo, network);
  EXPECT_EQ(server->bonjour.back().lanHost, "192.168.1.20");
  EXPECT_EQ(current().startupHealth.checks[0].detail, "LAN: 2, Tailscale: 0.");
}

// The DNS-SD record and the tailnet serve proxy follow what the listener
// accepts; the snapshot keeps every detected address for the diagnostics.
TEST_F(HostRuntimeTest, TheRecordAndTheServeProxyFollowWhatTheListenerAccepts) {
  servePort = 443;
  addTailnet(network);
  network.all.push_back(testing::address("lo", "127.0.0.1"));
  network.lan.push_back(testing::address("lo", "127.0.0.1"));
  network.tailscaleDNSName = "box.tail1.ts.net";
  struct Case {
    const char* listen;
    std::optional<std::string> lanHost;
    std::optional<std::string> tailnetIPv4;
    std::optional<std::string> tailnetDNS;
    std::optional<std::uint16_t> publicPort;
  };
  const Case cases[] = {
      {"::", "192.168.1.20", "100.64.0.7", "box.tail1.ts.net", 443},
      // The serve proxy reaches a loopback listener: only its public name is served.
      {"127.0.0.1", std::nullopt, std::nullopt, "box.tail1.ts.net", 443},
      // It cannot reach one on a LAN address: no proxy, no tailnet at all.
      {"192.168.1.20", "192.168.1.20", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    listenAddress = c.listen;
    remakeRuntime();
    serveCalls.clear();
    start();
    const Snapshot snapshot = current();
    EXPECT_EQ(snapshot.listenAddress, c.listen);
    EXPECT_EQ(snapshot.networkInfo, network);
    EXPECT_EQ(snapshot.publicPort, c.publicPort);
    const auto& bonjour = *lastServer()->collaborators.bonjourInfo;
    EXPECT_EQ(bonjour.lanHost, c.lanHost);
    EXPECT_EQ(bonjour.tailnetIPv4, c.tailnetIPv4);
    EXPECT_EQ(bonjour.tailnetDNS, c.tailnetDNS);
    EXPECT_EQ(bonjour.publicPort, c.publicPort ? std::optional<int>(*c.publicPort) : std::nullopt);
    drive(runtime->refreshNetworkInfo());
    EXPECT_EQ(lastServer()->bonjour.back(), bonjour) << "a refresh advertises the same";
    const bool proxied = std::find(serveCalls.begin(), serveCalls.end(), "enable 4280 tls") != serveCalls.end();
    EXPECT_EQ(proxied, c.publicPort.has_value()) << ::testing::PrintToString(serveCalls);
  }
}

// A keep-alive unit that could not be written at launch shows as a warning
// after the regular checks, and goes once an update succeeds.
TEST_F(HostRuntimeTest, AKeepAliveFailureIsAHealthWarning) {
  keepAliveFailure = "keepalive update failed: the keep-alive unit cannot start a program at /srv/a'q/tessaran-host";
  start();
  auto checks = current().startupHealth.checks;
  ASSERT_EQ(checks.size(), 6u);
  EXPECT_EQ(checks[5].id, "keepalive");
  EXPECT_EQ(checks[5].level, HostRuntime::HealthLevel::warning);
  EXPECT_EQ(checks[5].detail, *keepAliveFailure);
  keepAliveFailure.reset();
  drive(runtime->refreshNetworkInfo());
  EXPECT_EQ(current().startupHealth.checks.size(), 5u);
}

// What the start met of the stored TLS identity stays in every health
// computation until a start meets nothing: a replaced identity as a warning
// in the tls check's place, a held one beside the failed start's check.
TEST_F(HostRuntimeTest, TroubleWithTheStoredIdentityStaysInTheHealthChecksUntilTheNextStart) {
  tlsTrouble = HostTLSIdentityTrouble{.cause = HostTLSIdentityTrouble::Cause::bundleDamaged,
                                      .bundleURL = "/d/tls/identity.p12",
                                      .keptAsURL = "/d/tls/identity.p12.unreadable-20261213T010000Z"};
  start();
  const auto replaced = HostRuntimeHealth::tlsIdentityTroubleCheck(*tlsTrouble);
  ASSERT_EQ(current().serverState, running(4280));
  EXPECT_EQ(current().startupHealth.checks.at(1), replaced);
  drive(runtime->refreshNetworkInfo());
  EXPECT_EQ(current().startupHealth.checks.at(1), replaced);

  drive(runtime->stop());
  tlsTrouble->cause = HostTLSIdentityTrouble::Cause::passwordDamaged;
  tlsHeld = true;
  start();
  const auto held = HostRuntimeHealth::tlsIdentityTroubleCheck(*tlsTrouble);
  const std::string failure = "TLS identity bootstrap failed: the TLS identity in /d/tls/identity.p12 is kept, but its password is damaged";
  EXPECT_EQ(current().serverState, failed(failure));
  EXPECT_EQ(current().startupHealth.checks,
            (std::vector<HostRuntime::HealthCheck>{HostRuntimeHealth::startupFailureCheck(failure), held}));
  drive(runtime->refreshNetworkInfo());
  ASSERT_EQ(current().startupHealth.checks.size(), 5u);
  EXPECT_EQ(current().startupHealth.checks[1], held) << "not read as a plain-text server";

  tlsTrouble.reset();
  start();
  EXPECT_EQ(current().serverState, running(4280));
  EXPECT_EQ(current().startupHealth.checks.at(1).detail, "TLS enabled with server identity.");
}

// Mend: a simulator whose capture could not start left the health checks
// saying all was well. The cause shows within the status loop's second, and
// goes once a capture starts again.
TEST_F(HostRuntimeTest, ACaptureThatCouldNotStartIsAHealthErrorUntilOneStarts) {
  start();
  EXPECT_EQ(current().startupHealth.checks.size(), 5u);
  {
    std::lock_guard lock(captureFailureMutex);
    captureFailure = HostRuntimeHealth::CaptureFailure{"SIM-1", "pure capture failed: iosurface failed: denied"};
  }
  advance(1s);
  auto health = current().startupHealth;
  ASSERT_EQ(health.checks.size(), 6u);
  EXPECT_EQ(health.checks[5].id, "capture");
  EXPECT_EQ(health.checks[5].level, HostRuntime::HealthLevel::error);
  EXPECT_THAT(health.checks[5].detail, ::testing::HasSubstr("SIM-1"));
  EXPECT_THAT(health.checks[5].detail, ::testing::HasSubstr("iosurface failed: denied"));
  EXPECT_EQ(health.level, HostRuntime::HealthLevel::error);
  // A recomputation (say the ICE servers reloaded) keeps it.
  drive(runtime->reloadICEServers());
  EXPECT_EQ(current().startupHealth.checks.back().id, "capture");

  {
    std::lock_guard lock(captureFailureMutex);
    captureFailure.reset();
  }
  advance(1s);
  EXPECT_EQ(current().startupHealth.checks.size(), 5u);
  EXPECT_NE(current().startupHealth.level, HostRuntime::HealthLevel::error);
}

TEST_F(HostRuntimeTest, PairingCanBeSwitchedOnlyWhileAServerRuns) {
  drive(runtime->setPairingEnabled(false));
  EXPECT_TRUE(current().pairingEnabled);

  start();
  drive(runtime->setPairingEnabled(false));
  EXPECT_FALSE(current().pairingEnabled);
  EXPECT_FALSE(current().pairingCode);
  drive(runtime->setPairingEnabled(true));
  EXPECT_TRUE(current().pairingEnabled);
  EXPECT_TRUE(current().pairingCode);
  const auto code = current().pairingCode;
  drive(runtime->regeneratePairingCode());
  EXPECT_NE(current().pairingCode, code);
}

// Repeated wrong codes pause pairing: the snapshot says until when, while
// the pause lasts.
TEST_F(HostRuntimeTest, APairingPauseReachesTheSnapshotWhileItLasts) {
  start();
  auto store = lastServer()->collaborators.pairing;
  advance(500ms);
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_THROW(drive(store->pair(PairRequest{.pairingCode = "999999", .deviceName = "Guess"}, std::nullopt)),
                 HostPairingError);
  }
  EXPECT_EQ(current().pairingPausedUntil, std::nullopt);  // not read yet
  advance(500ms);
  EXPECT_EQ(current().pairingPausedUntil, wallClock + 1s);
  advance(1s);
  EXPECT_EQ(current().pairingPausedUntil, std::nullopt);
}

// A screen that shows the code asks for it each time it opens: it must get
// the code a phone may be typing, not a new one.
TEST_F(HostRuntimeTest, EnsuringThePairingCodeKeepsAValidCode) {
  drive(runtime->ensurePairingCode());
  EXPECT_FALSE(current().pairingCode);

  start();
  const auto code = current().pairingCode;
  ASSERT_TRUE(code);
  drive(runtime->ensurePairingCode());
  drive(runtime->ensurePairingCode());
  EXPECT_EQ(current().pairingCode, code);

  drive(runtime->setPairingEnabled(false));
  drive(runtime->ensurePairingCode());
  EXPECT_FALSE(current().pairingCode);
  drive(runtime->setPairingEnabled(true));
  drive(runtime->ensurePairingCode());
  EXPECT_TRUE(current().pairingCode);
}

TEST_F(HostRuntimeTest, TheBootedSimulatorCountIsTheInventorysOrItsError) {
  start();
  EXPECT_EQ(drive(runtime->countBootedSimulators()), 2u);
  bootedTargets.reset();
  EXPECT_THROW(drive(runtime->countBootedSimulators()), std::runtime_error);
}

TEST_F(HostRuntimeTest, BeforeAStartTheCountUsesTheXcodeAStartWouldChoose) {
  // The first-run window counts as it opens, before the start has resolved
  // anything; nothing else tells the tools where Xcode is.
  EXPECT_EQ(drive(runtime->countBootedSimulators()), 2u);
  ASSERT_EQ(countedDirs.size(), 1u);
  EXPECT_EQ(countedDirs.front(), testing::kDeveloperDir);
}

TEST_F(HostRuntimeTest, OwnerOperationsDoNothingWithoutAServer) {
  drive(runtime->updateClientRole("client", HostClientRole::viewer));
  drive(runtime->revokeClient("client"));
  drive(runtime->disconnectSimulator("SIM-1"));
  // Nothing took the change: the owner's switch must not show it as made.
  EXPECT_FALSE(drive(runtime->setSimulatorAccess("SIM-1", false, false)));
  EXPECT_TRUE(drive(runtime->sessionStatsBySimulator()).empty());
  EXPECT_TRUE(drive(runtime->simulatorThumbnails({"SIM-1"})).empty());
  EXPECT_EQ(drive(runtime->simulatorAccess("SIM-1")), (HostSimulatorAccess{true, true}));
  EXPECT_THROW(drive(runtime->simulatorTargets()), std::runtime_error);

  start();
  EXPECT_EQ(drive(runtime->simulatorTargets()).size(), bootedTargets.value_or(0));
  EXPECT_TRUE(drive(runtime->setSimulatorAccess("SIM-1", true, false)));
  EXPECT_EQ(drive(runtime->simulatorAccess("SIM-1")), (HostSimulatorAccess{true, false}));
  drive(runtime->disconnectSimulator("SIM-1"));
  EXPECT_EQ(lastServer()->stoppedStreams, std::vector<std::string>{"SIM-1"});
}

TEST_F(HostRuntimeTest, StatisticsPerSimulatorHoldTheLastStreamMet) {
  start();
  auto server = lastServer();
  auto registry = server->collaborators.streamRegistry;
  auto one = drive(registry->registerStream("SIM-1", "webrtc", "a"));
  auto two = drive(registry->registerStream("SIM-1", "webrtc", "b"));
  drive(registry->registerStream("SIM-2", "webrtc", "c"));  // no statistics
  SessionStatsResponse first;
  first.sessionId = one.id;
  SessionStatsResponse second;
  second.sessionId = two.id;
  server->stats = {{one.id, first}, {two.id, second}};
  auto stats = drive(runtime->sessionStatsBySimulator());
  ASSERT_EQ(stats.size(), 1u);
  auto streams = drive(registry->allStreams());
  std::string last;
  for (const auto& stream : streams) {
    if (stream.udid == "SIM-1") last = stream.id;
  }
  EXPECT_EQ(stats.at("SIM-1").sessionId, last);
}

TEST_F(HostRuntimeTest, ThumbnailUpdatesRequestedBeforeAStartReachItsManager) {
  drive(runtime->setSimulatorThumbnailUpdatesEnabled(true));
  EXPECT_TRUE(thumbnailManagers.empty());
  start();
  ASSERT_EQ(thumbnailManagers.size(), 1u);
  EXPECT_EQ(thumbnailManagers[0]->consumers, std::set<std::string>{"host-runtime/simulators-panel"});
  drive(runtime->setSimulatorThumbnailUpdatesEnabled(false));
  EXPECT_TRUE(thumbnailManagers[0]->consumers.empty());
}

TEST_F(HostRuntimeTest, ABindModeChangeRefreshesAndRejudgesTheNetwork) {
  start();
  drive(runtime->setBindMode(HostNetworkBinding::tailscaleOnly));
  Snapshot snapshot = current();
  EXPECT_EQ(snapshot.bindMode, HostNetworkBinding::tailscaleOnly);
  EXPECT_EQ(lastServer()->bindModes, std::vector<HostNetworkBinding>{HostNetworkBinding::tailscaleOnly});
  EXPECT_EQ(snapshot.startupHealth.checks[0].detail, "Bind mode is Tailscale but no tailnet address was detected.");
  EXPECT_EQ(snapshot.startupHealth.level, HostRuntime::HealthLevel::error);
  // Without tailnet addresses the serve proxy is switched off.
  EXPECT_EQ(serveCalls.back(), "disable");
}

TEST_F(HostRuntimeTest, AfterAFailedStartARecomputationGivesTheFiveChecks) {
  identityError = "disk full";
  start();
  drive(runtime->setBindMode(HostNetworkBinding::lanOnly));
  const auto& checks = current().startupHealth.checks;
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[2].detail, "No booted simulator windows detected.");
  EXPECT_EQ(checks[1].detail, "TLS disabled (plaintext).");
}

TEST_F(HostRuntimeTest, TheDiagnosticsReportReadsTheCurrentState) {
  start();
  auto report = drive(runtime->diagnosticsReport("granted"));
  EXPECT_NE(report.find("\nServer: running HTTPS :4280\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nStartup log: " + (temp / "Tessaran" / "host-startup.log").string() + "\n"),
            std::string::npos);
  // The pairing code is for the owner's screen, never for a support text.
  EXPECT_EQ(report.find(*current().pairingCode), std::string::npos);
}

}  // namespace
}  // namespace tessaran
