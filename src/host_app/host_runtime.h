// host_runtime.h: the one object that owns the server side of the host and
// publishes the host's state.
//
// start() builds the services (identity, Xcode, pairing, locks, streams,
// signaling, simctl queue, thumbnails, HTTP server) and listens; stop() and
// restart() tear them down. The port opens as soon as the host and TLS
// identities are loaded (when the dependencies can open it ahead): clients
// connect while the Xcode search and the rest run, and their requests wait
// in its queue for the server built from all of it. A start that fails or is
// stopped before the server serves closes the port again, before the failure
// is published. When the running listener fails or stops on its
// own, the runtime restarts the server after 1, 2, 4, 8, 16, then 30 s until a
// listener runs again or the owner stops it. While the server runs, three
// loops copy the services' state into the snapshot: pairing (1 s), viewers
// and control locks (1 s), network (10 s, earlier on networkChanged()).
// Nothing throws to the caller: failures end in the snapshot (serverState,
// startupHealth), the log (category "host-runtime") and host-startup.log.
//
// Actor: every field lives on the runtime's strand; every public awaitable
// runs there (call it from any executor) and the state is read again after
// each suspension. Blocking work runs on the dependencies' blocking executor.
// A stop() that arrives while a start is suspended wins: the start releases
// what it built, publishes nothing more and the state stays idle. A stop
// waits for the loops to end and for the network refreshes in flight before
// it takes the tailnet mapping back, and a refresh asks for no mapping once a stop is under way,
// so the take-back is the last word the serve proxy hears.
//
// Snapshots: snapshots() gives a subscription that yields the current
// snapshot first and then every publication, in order, with unbounded
// buffering (publication never waits for a subscriber); dropping the
// subscription unsubscribes. Snapshots hold no bearer token or TURN
// credential (clients and lock owners appear by their non-secret ids); the
// pairing code is the one secret they carry, for the owner's screen.
//
//   auto runtime = HostRuntime::create(io.get_executor(), "Build box", std::move(dependencies));
//   auto updates = co_await runtime->snapshots();
//   co_await runtime->start();
//   HostRuntime::Snapshot snapshot = co_await updates.next();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/strand_actor.h"
#include "base/async/task_scope.h"
#include "host_app/host_runtime_dependencies.h"
#include "host_app/host_runtime_values.h"
#include "host_app/host_snapshot_stream.h"
#include "host_app/host_startup_log.h"
#include "logging/log.h"

namespace tessaran {

class HostRuntime : public HostRuntimeValues, public Actor<HostRuntime> {
 public:
  // One subscriber's end of the snapshot stream (host_snapshot_stream.h).
  using Subscription = HostSnapshotStream::Subscription;

  static constexpr std::string_view kSimulatorsPanelConsumer = "host-runtime/simulators-panel";

  static std::shared_ptr<HostRuntime> create(asio::any_io_executor executor, std::string hostDisplayName,
                                             HostRuntimeDependencies dependencies);
  ~HostRuntime();

  asio::awaitable<Subscription> snapshots();
  // The current snapshot, once.
  asio::awaitable<Snapshot> snapshot();

  asio::awaitable<void> start();
  // The owner's stop: blocks recovery until the next start.
  asio::awaitable<void> stop();
  asio::awaitable<void> restart();

  // Owner operations; each does nothing (or answers the default) without the
  // service it needs.
  asio::awaitable<void> setPairingEnabled(bool enabled);
  asio::awaitable<void> updateClientRole(std::string clientID, HostClientRole role);
  asio::awaitable<void> revokeClient(std::string clientID);
  asio::awaitable<std::map<std::string, SessionStatsResponse>> sessionStatsBySimulator();
  asio::awaitable<void> regeneratePairingCode();
  // The code a screen about to show one needs: the valid current code, a new
  // one only when none is valid, so showing a screen never replaces a code a
  // phone may be typing. Published; nothing without a pairing store.
  asio::awaitable<void> ensurePairingCode();
  // The booted simulators the inventory lists (the welcome line); throws the
  // inventory's error.
  asio::awaitable<std::size_t> countBootedSimulators();
  asio::awaitable<void> setBindMode(HostNetworkBinding bindMode);
  asio::awaitable<HostSimulatorAccess> simulatorAccess(std::string udid);
  // True when a server took the change; without one nothing changes, so
  // the owner's switch must not show it as made.
  asio::awaitable<bool> setSimulatorAccess(std::string udid, bool streamAllowed, bool controlAllowed);
  asio::awaitable<void> disconnectSimulator(std::string udid);
  asio::awaitable<void> setSimulatorThumbnailUpdatesEnabled(bool enabled);
  // The thumbnail manager's cached image bytes of those simulators (the ones
  // it holds); empty without a manager.
  asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>> simulatorThumbnails(
      std::vector<std::string> udids);
  // The booted simulators of the resolved Xcode, for the simulator grid.
  // Throws the inventory's error; HostEnvironmentError-like text when no
  // Xcode has been resolved yet.
  asio::awaitable<std::vector<SimulatorTargetSummary>> simulatorTargets();

  // New addresses, publication, health recomputation, the advertisement and
  // the serve proxy brought up to date.
  asio::awaitable<void> refreshNetworkInfo();
  // The host's addresses changed: the network loop refreshes now rather than
  // at its next period. Any thread.
  void networkChanged();

  // The ICE servers resolved again from the stored preferences, for the
  // health checks only: a running server keeps the list it started with.
  // Publishes nothing; the new health goes out with the next publication.
  asio::awaitable<void> reloadICEServers();

  // The support text; `screenRecording` describes that permission's state.
  asio::awaitable<std::string> diagnosticsReport(std::string screenRecording);

  const std::filesystem::path& startupLogURL() const { return startupLog_.url(); }

 private:
  struct StartBuild;
  // One step of a start: it does its part and names the step after it
  // (none: the start has ended).
  struct StartStep {
    asio::awaitable<StartStep> (HostRuntime::*run)(StartBuild&) = nullptr;
  };

  HostRuntime(asio::any_io_executor executor, std::string hostDisplayName, HostRuntimeDependencies dependencies);

  // strand_ only, below.
  void publishSnapshot();
  // start(): runs a start unless a server runs or a start is under way.
  asio::awaitable<void> startServer();
  // The steps of a start after its guard, one after the other; a stop that
  // came in meanwhile is looked at between two steps, and only there.
  asio::awaitable<void> runStart();
  // The steps, in the order a start that runs takes them.
  asio::awaitable<StartStep> gatherStart(StartBuild& build);
  asio::awaitable<StartStep> applyGathered(StartBuild& build);
  asio::awaitable<StartStep> reportStartFailure(StartBuild& build);
  asio::awaitable<StartStep> publishStartFailure(StartBuild& build);
  asio::awaitable<StartStep> openPairingStore(StartBuild& build);
  asio::awaitable<StartStep> listenOnPreferredPort(StartBuild& build);
  asio::awaitable<StartStep> listenOnAnyPort(StartBuild& build);
  // Waits for the start-time probes and publishes the health they give.
  asio::awaitable<StartStep> publishStartHealth(StartBuild& build);
  asio::awaitable<StartStep> releaseWithoutListener(StartBuild& build);
  asio::awaitable<StartStep> publishListenerFailure(StartBuild& build);
  asio::awaitable<StartStep> adoptStart(StartBuild& build);
  asio::awaitable<StartStep> startThumbnailRefresh(StartBuild& build);
  asio::awaitable<StartStep> addThumbnailConsumer(StartBuild& build);
  asio::awaitable<StartStep> refreshStartNetwork(StartBuild& build);
  asio::awaitable<StartStep> serveTailnet(StartBuild& build);
  asio::awaitable<StartStep> finishStart(StartBuild& build);
  // Gives back what a start built and no running server took over: for a
  // start that a stop ended, and for one that got no listener.
  asio::awaitable<void> releaseStart(StartBuild& build);
  void notifyStartWaiters();
  // Waits until wakeAll() on `waiters`.
  asio::awaitable<void> waitForWake(std::vector<std::shared_ptr<asio::steady_timer>>& waiters);
  static void wakeAll(std::vector<std::shared_ptr<asio::steady_timer>>& waiters);
  // stop(): the owner's stop, which also ends a pending recovery.
  asio::awaitable<void> stopByOwner();
  // restart(): the owner's stop, then a start once an interrupted one has ended.
  asio::awaitable<void> stopThenStart();
  asio::awaitable<void> stopServer(bool resetState);
  void scheduleServerRecovery(std::string reason);
  asio::awaitable<void> recover(std::chrono::nanoseconds delay);
  void handleLifecycleEvent(const std::string& lifecycleID, const HostHTTPServer::LifecycleEvent& event);
  // What a network refresh reads on the blocking pool. A start reads it once
  // (its addresses and its probes) and that reading serves its first refresh.
  struct NetworkReading {
    HostNetworkInfo network;
    bool frameworksAvailable = false;
    bool iceConfigured = false;
  };
  // A refresh that reads anew. Counted in refreshesInFlight_, which a stop
  // waits to see at zero, as is one from a reading already made.
  asio::awaitable<void> refreshNetwork();
  asio::awaitable<void> refreshNetworkFrom(std::optional<NetworkReading> reading);
  asio::awaitable<void> refreshNetworkInfoSteps(std::optional<NetworkReading> reading);
  // reloadICEServers(): the ICE servers resolved again and the health checks computed anew.
  asio::awaitable<void> recheckICEServers();
  void computeHealthChecks(const HostNetworkInfo& network, bool frameworksAvailable, bool iceConfigured);
  std::optional<std::string> keepAliveFailure() const;
  std::optional<HostRuntimeHealth::CaptureFailure> captureFailure() const;
  // Whether the tailnet serve proxy, which connects from loopback, reaches the listener.
  bool tailnetProxyReachesListener() const;
  // The DNS-SD values of what the listener serves (advertisedNetworkInfo()).
  HostBonjourInfo advertisedBonjourInfo(const std::string& displayName, const HostNetworkInfo& network,
                                        std::optional<std::string> publicScheme,
                                        std::optional<std::uint16_t> publicPort) const;
  void startLoops();
  // The loops end at their next step once cancelled (loops_).
  asio::awaitable<void> pairingLoop();
  asio::awaitable<void> statusLoop();
  asio::awaitable<void> networkLoop();
  // The network loop's sleep: its period, or less after networkChanged().
  asio::awaitable<void> networkPause();
  asio::awaitable<void> waitForNetworkChange();
  asio::awaitable<void> refreshPairedClients();
  void appendStartupLog(std::string_view message, bool isError = false);
  // The public operations' implementations, run by call().
  Subscription subscribe(asio::any_io_executor subscriber);
  std::string writeDiagnosticsReport(const std::string& screenRecording) const;
  asio::awaitable<void> storePairingEnabled(bool enabled);
  asio::awaitable<void> changeClientRole(std::string clientID, HostClientRole role);
  asio::awaitable<void> revokePairedClient(std::string clientID);
  asio::awaitable<std::map<std::string, SessionStatsResponse>> collectSessionStats();
  // A new code (the owner asked for one), or the valid current one.
  enum class PairingCodeChoice { newCode, validCode };
  asio::awaitable<void> publishPairingCode(PairingCodeChoice choice);
  asio::awaitable<void> applyBindMode(HostNetworkBinding bindMode);
  asio::awaitable<HostSimulatorAccess> readSimulatorAccess(std::string udid);
  asio::awaitable<bool> applySimulatorAccess(std::string udid, bool streamAllowed, bool controlAllowed);
  asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>> cachedThumbnails(std::vector<std::string> udids);
  asio::awaitable<std::vector<SimulatorTargetSummary>> fetchSimulatorTargets();
  asio::awaitable<void> stopSimulatorStreams(std::string udid);
  asio::awaitable<void> applyThumbnailUpdates(bool enabled);

  asio::any_io_executor executor_;
  const HostRuntimeDependencies dependencies_;
  const HostStartupLog startupLog_;
  const Log log_{"host-runtime"};

  Snapshot snapshot_;
  std::shared_ptr<HostSnapshotStream> continuations_;
  std::shared_ptr<HostRuntimeServer> server_;
  HostRuntimeThumbnails thumbnails_;
  std::shared_ptr<HostPairingStore> pairingStore_;
  std::shared_ptr<HostStreamRegistry> streamRegistry_;
  std::shared_ptr<HostControlLockManager> controlLocks_;
  // The pairing, status and network loops of the running server.
  TaskScope loops_;
  // The recovery, while it waits out its delay and then while it restarts.
  TaskScope recovery_;
  bool recoveryPending_ = false;  // a recovery waits out its delay
  // Rung by networkChanged(); the flag keeps a ring that comes while the
  // network loop is not waiting.
  asio::steady_timer networkWake_;
  bool networkWoken_ = false;
  std::vector<std::string> configuredICEServerURLs_;
  // What the last start met of the stored TLS identity and pairings: every
  // health computation until the next start says so.
  std::optional<HostTLSIdentityTrouble> tlsTrouble_;
  std::optional<HostPairingPersistence::LoadResult::Trouble> pairingTrouble_;
  bool simulatorThumbnailUpdatesEnabled_ = false;
  std::optional<std::string> serverLifecycleID_;
  std::int64_t recoveryAttemptCount_ = 0;
  bool manualStopRequested_ = false;
  bool isStarting_ = false;
  bool isStopping_ = false;
  // The reason of a failure of this start's own listener, heard while the
  // start still ran: recovery is scheduled for it once the start has ended.
  std::optional<std::string> listenerFailedDuringStart_;
  // Resumed when a start ends; restart() waits for a start it interrupted.
  std::vector<std::shared_ptr<asio::steady_timer>> startWaiters_;
  int refreshesInFlight_ = 0;
  // Resumed when the last refresh in flight ends; a stop waits for it.
  std::vector<std::shared_ptr<asio::steady_timer>> refreshWaiters_;
};

// 1 s below attempt 1, 2^(n-1) s for attempts 1 to 5, 30 s after.
std::chrono::seconds hostRecoveryDelay(std::int64_t attempt);
// "scheduling host recovery attempt 3 in 4.0 seconds"
std::string hostRecoveryMessage(std::int64_t attempt, std::chrono::nanoseconds delay);

}  // namespace tessaran
