#include "host_app/host_runtime.h"

#include <asio/co_spawn.hpp>
#include <stdexcept>
#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "base/async/run_on.h"
#include "base/crypto/crypto.h"
#include "host_app/host_info_builders.h"
#include "host_app/host_runtime_health.h"
#include "host_app/ice_server_resolution.h"
#include "host_app/truncated_message.h"
#include "host_core/host_control_lock_manager.h"
#include "host_core/host_stream_registry.h"
#include "host_services/host_signaling_hub.h"
#include "host_services/simctl_command_queue.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;

constexpr auto kControlLockTimeout = 30s;
constexpr auto kSimctlCommandTimeout = 2s;
constexpr auto kSimctlDragInterval = 16ms;
constexpr auto kSimctlKeyCoalesceWindow = 30ms;
constexpr auto kPairingPeriod = 1s;
constexpr auto kStatusPeriod = 1s;
constexpr auto kNetworkPeriod = 10s;

asio::awaitable<HostInfoV1> fixedHostInfo(HostInfoV1 info) { co_return info; }

// What a start-up step run beside the others gave: its value, or what it
// threw, kept for the moment the start looks at that step.
template <class T>
struct StepResult {
  std::optional<T> value;
  std::exception_ptr error;

  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <class T, class Body>
asio::awaitable<StepResult<T>> blockingStep(asio::any_io_executor blocking, Body body) {
  StepResult<T> result;
  try {
    result.value = co_await runOn(blocking, std::move(body));
  } catch (...) {
    result.error = std::current_exception();
  }
  co_return result;
}

asio::awaitable<StepResult<std::vector<SessionICEServer>>> iceServersStep(
    std::function<asio::awaitable<std::vector<SessionICEServer>>()> resolve) {
  StepResult<std::vector<SessionICEServer>> result;
  try {
    result.value = co_await resolve();
  } catch (...) {
    result.error = std::current_exception();
  }
  co_return result;
}

// The addresses, the host identity, then the TLS identity that names both
// (it loads or creates the host identity too, so never beside that).
struct AddressesAndIdentities {
  HostNetworkInfo network;
  StepResult<HostIdentity> identity;
  std::variant<std::string, HostTLSIdentity> tls;
};

// The Xcode search with its report, then the frameworks check of the one chosen.
struct XcodeStep {
  std::vector<std::string> report;
  HostXcodeInfo chosen;
  std::exception_ptr error;
};

// What only the start-time health needs: found while the listener comes up.
struct StartProbes {
  bool simulatorsDiscovered = false;
  bool frameworksAvailable = false;
  bool iceConfigured = false;
};

asio::awaitable<StartProbes> probeStart(std::function<asio::awaitable<std::size_t>(const std::string&)> countBootedTargets,
                                        std::function<bool()> frameworksAvailable, std::function<bool()> iceConfigured,
                                        std::string developerDir, asio::any_io_executor blocking) {
  StartProbes probes;
  try {
    const std::size_t booted = co_await countBootedTargets(developerDir);
    probes.simulatorsDiscovered = booted > 0;
  } catch (const std::exception&) {
    // Unknown counts as none.
  }
  auto probe = [frameworksAvailable, iceConfigured] {
    return std::pair<bool, bool>{frameworksAvailable(), iceConfigured()};
  };
  const std::pair<bool, bool> available = co_await runOn(blocking, std::move(probe));
  probes.frameworksAvailable = available.first;
  probes.iceConfigured = available.second;
  co_return probes;
}

// Probes a start began, awaited by it later on its strand.
struct PendingProbes {
  explicit PendingProbes(const Strand& strand) : ready(strand, asio::steady_timer::time_point::max()) {}
  asio::steady_timer ready;
  std::optional<StartProbes> probes;
};

asio::awaitable<StartProbes> awaitProbes(std::shared_ptr<PendingProbes> pending) {
  if (!pending->probes) co_await pending->ready.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return pending->probes.value_or(StartProbes{});
}

}  // namespace

std::chrono::seconds hostRecoveryDelay(std::int64_t attempt) {
  if (attempt < 1) return 1s;
  if (attempt > 5) return 30s;
  return std::chrono::seconds(std::int64_t{1} << (attempt - 1));
}

std::string hostRecoveryMessage(std::int64_t attempt, std::chrono::nanoseconds delay) {
  const double seconds = std::chrono::duration<double>(delay).count();
  char text[96];
  std::snprintf(text, sizeof text, "scheduling host recovery attempt %lld in %.1f seconds",
                static_cast<long long>(attempt), seconds);
  return text;
}

// ---- Tasks

// A loop or the pending recovery. Cancelling sets the flag and wakes a sleep
// in progress; a wake-up without cancelling cuts one sleep short.
struct HostRuntime::Task {
  explicit Task(const Strand& strand) : wake(strand, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  bool cancelled = false;
  bool woken = false;
};

// ---- What one start builds before it stores anything.

struct HostRuntime::StartBuild {
  std::shared_ptr<HostStreamRegistry> streamRegistry;
  std::shared_ptr<HostControlLockManager> controlLocks;
  HostNetworkInfo network;
  HostIdentity identity;
  HostXcodeInfo xcode;
  HostRuntimeThumbnails thumbnails;
  std::shared_ptr<HostCommandQueue> simctlQueue;
  std::optional<HostServerSecurity> security;
  std::optional<std::uint16_t> publicPort;
  std::vector<SessionICEServer> iceServers;
  std::shared_ptr<HostPairingStore> pairingStore;
  std::shared_ptr<HostRuntimeServer> server;
  bool listening = false;
  std::shared_ptr<PendingProbes> probes;
};

// ---- The runtime

template <class T>
asio::awaitable<T> HostRuntime::onStrand(asio::awaitable<T> body) {
  // GCC12-COAWAIT: the spawned operation is a named local, not a temporary of the co_await.
  auto operation = asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(operation);
  } else {
    co_return co_await std::move(operation);
  }
}

std::shared_ptr<HostRuntime> HostRuntime::create(asio::any_io_executor executor, std::string hostDisplayName,
                                                 HostRuntimeDependencies dependencies) {
  return std::shared_ptr<HostRuntime>(new HostRuntime(std::move(executor), std::move(hostDisplayName),
                                                      std::move(dependencies)));
}

HostRuntime::HostRuntime(asio::any_io_executor executor, std::string hostDisplayName,
                         HostRuntimeDependencies dependencies)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      dependencies_(std::move(dependencies)),
      startupLog_(dependencies_.startupLogPath, dependencies_.wallNow),
      continuations_(HostSnapshotStream::create(strand_)) {
  snapshot_.hostDisplayName = std::move(hostDisplayName);
  snapshot_.listenAddress = dependencies_.listenAddress;
  snapshot_.startupHealth.updatedAt = dependencies_.wallNow();
}

HostRuntime::~HostRuntime() = default;

asio::awaitable<HostRuntime::Subscription> HostRuntime::snapshots() {
  auto executor = co_await asio::this_coro::executor;
  // GCC12-COAWAIT: a capturing lambda inside the co_await is mangled.
  auto subscribe = [self = shared_from_this(), executor] {
    return self->continuations_->subscribe(self->snapshot_, executor);
  };
  co_return co_await runOnStrand(strand_, std::move(subscribe));
}

asio::awaitable<HostRuntime::Snapshot> HostRuntime::snapshot() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->snapshot_; });
}

void HostRuntime::publishSnapshot() { continuations_->publish(snapshot_); }

void HostRuntime::appendStartupLog(std::string_view message, bool isError) {
  if (isError) {
    log_.error(std::string(message));
  } else {
    log_.info(std::string(message));
  }
  startupLog_.append(message);
}

// ---- Start

asio::awaitable<void> HostRuntime::start() {
  auto self = shared_from_this();
  co_await onStrand(self->startOnStrand());
}

asio::awaitable<void> HostRuntime::startOnStrand() {
  if (server_ || isStarting_) co_return;
  manualStopRequested_ = false;
  isStarting_ = true;
  std::string escaped;
  try {
    co_await runStart();
  } catch (const std::exception& error) {
    escaped = truncatedMessage(error.what());
  }
  // Only a fault of a collaborator gets here; the start must still end, or
  // no later start could begin.
  if (!escaped.empty() && isStarting_) {
    log_.error("host start ended early: " + escaped);
    if (std::holds_alternative<Starting>(snapshot_.serverState)) {
      snapshot_.serverState = Failed{escaped};
      publishSnapshot();
    }
    isStarting_ = false;
    notifyStartWaiters();
  }
}

asio::awaitable<void> HostRuntime::runStart() {
  listenerFailedDuringStart_.reset();
  startupLog_.truncate();
  appendStartupLog("starting host runtime");
  snapshot_.serverState = Starting{};
  publishSnapshot();

  StartBuild build;
  build.streamRegistry = HostStreamRegistry::create(executor_);
  build.controlLocks = HostControlLockManager::create(executor_, dependencies_.continuousNow, kControlLockTimeout);

  std::exception_ptr failure;
  bool prepared = false;
  try {
    prepared = co_await prepareStart(build);
  } catch (...) {
    failure = std::current_exception();
  }
  // A stop that came in meanwhile wins over whatever the start reached.
  if (manualStopRequested_ || (!prepared && !failure)) {
    co_await releaseStart(build);
    co_return;
  }
  if (failure) {
    co_await failBeforeListener(failure);
    co_return;
  }

  const std::string hostID = build.identity.hostID;
  const std::string displayName = snapshot_.hostDisplayName;
  // GCC12-COAWAIT: no ?: in this coroutine.
  std::optional<std::string> publicScheme;
  if (build.publicPort) publicScheme = "https";
  HostBonjourInfo bonjour = advertisedBonjourInfo(displayName, build.network, publicScheme, build.publicPort);

  auto makePairingStore = dependencies_.makePairingStore;
  auto executor = executor_;
  auto makeStore = [makePairingStore, executor, hostID] { return makePairingStore(executor, hostID); };
  build.pairingStore = co_await runOn(dependencies_.blocking, std::move(makeStore));
  if (manualStopRequested_) {
    co_await releaseStart(build);
    co_return;
  }

  const std::string lifecycleID = crypto::randomUUID();
  serverLifecycleID_ = lifecycleID;

  HostHTTPServer::Collaborators collaborators;
  collaborators.thumbnails = build.thumbnails.manager;
  collaborators.commandQueue = build.simctlQueue;
  collaborators.pairing = build.pairingStore;
  collaborators.security = *build.security;
  collaborators.serviceName = displayName;
  collaborators.hostInfoProvider = [info = makeHostInfo(hostID, displayName, build.xcode.path, build.xcode.version)] {
    return fixedHostInfo(info);
  };
  collaborators.signalingHub = HostSignalingHub::create(executor_);
  collaborators.streamRegistry = build.streamRegistry;
  collaborators.controlLocks = build.controlLocks;
  collaborators.iceServers = build.iceServers;
  collaborators.lifecycleEventHandler = [weak = weak_from_this(), lifecycleID](const HostHTTPServer::LifecycleEvent& event) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [self, lifecycleID, event] { self->handleLifecycleEvent(lifecycleID, event); });
  };
  collaborators.bonjourInfo = bonjour;
  collaborators.bindMode = snapshot_.bindMode;

  std::optional<std::uint16_t> port;
  std::string listenerError = std::string(kLogSafeMessageFallback);
  try {
    build.server = dependencies_.makeServer(std::move(collaborators), build.xcode.path);
  } catch (const std::exception& error) {
    listenerError = error.what();
  }
  if (build.server) {
    try {
      port = co_await build.server->start(dependencies_.preferredPort);
    } catch (const std::exception&) {
      // Any other free port will do.
    }
    if (!port && !manualStopRequested_) {
      try {
        port = co_await build.server->start(std::nullopt);
      } catch (const std::exception& error) {
        listenerError = error.what();
      }
    }
  }
  build.listening = port.has_value();
  if (manualStopRequested_) {
    co_await releaseStart(build);
    co_return;
  }
  co_await publishStartHealth(build);
  if (manualStopRequested_) {
    co_await releaseStart(build);
    co_return;
  }

  if (!port) {
    if (build.thumbnails.stopAll) co_await build.thumbnails.stopAll();
    auto disable = dependencies_.disableTailscaleServe;
    co_await disable();
    if (manualStopRequested_) {
      co_await releaseStart(build);
      co_return;
    }
    serverLifecycleID_.reset();
    configuredICEServerURLs_.clear();
    const std::string message = truncatedMessage(listenerError);
    appendStartupLog("host listener startup failed: " + message, true);
    snapshot_.serverState = Failed{message};
    publishSnapshot();
    isStarting_ = false;
    notifyStartWaiters();
    co_return;
  }

  server_ = build.server;
  thumbnails_ = build.thumbnails;
  pairingStore_ = build.pairingStore;
  streamRegistry_ = build.streamRegistry;
  controlLocks_ = build.controlLocks;
  recoveryAttemptCount_ = 0;
  snapshot_.hostID = hostID;
  snapshot_.serverState = Running{*port, ServerTransport::https};
  snapshot_.serverFingerprint = certificateFingerprint(*build.security);
  snapshot_.publicScheme = publicScheme;
  snapshot_.publicPort = build.publicPort;
  publishSnapshot();
  if (thumbnails_.startBackgroundRefresh) {
    auto startRefresh = thumbnails_.startBackgroundRefresh;
    co_await startRefresh();
    if (manualStopRequested_) {
      co_await releaseStart(build);
      co_return;
    }
  }
  if (simulatorThumbnailUpdatesEnabled_ && thumbnails_.manager) {
    auto manager = thumbnails_.manager;
    std::string consumer(kSimulatorsPanelConsumer);
    co_await manager->addConsumer(std::move(consumer));
    if (manualStopRequested_) {
      co_await releaseStart(build);
      co_return;
    }
  }

  co_await refreshNetworkInfoOnStrand();
  if (manualStopRequested_) {
    co_await releaseStart(build);
    co_return;
  }
  if (tailnetProxyReachesListener()) {
    auto enable = dependencies_.enableTailscaleServe;
    const bool tls = snapshot_.serverFingerprint.has_value();
    const HostNetworkBinding bindMode = snapshot_.bindMode;
    co_await enable(*port, tls, bindMode);
  }
  if (manualStopRequested_) {
    co_await releaseStart(build);
    co_return;
  }

  cancel(pairingTask_);
  pairingTask_ = spawnLoop(&HostRuntime::pairingLoop);
  cancel(statusTask_);
  statusTask_ = spawnLoop(&HostRuntime::statusLoop);
  cancel(networkTask_);
  networkTask_ = spawnLoop(&HostRuntime::networkLoop);

  appendStartupLog("host runtime started on port " + std::to_string(*port) + " using " +
                   std::string(rawValue(ServerTransport::https)));
  isStarting_ = false;
  notifyStartWaiters();
  // The listener opens well before the start ends: a failure it had
  // meanwhile is recovered as if it came now, or the host would say it runs
  // on a listener that is gone.
  if (auto reason = std::exchange(listenerFailedDuringStart_, std::nullopt)) scheduleServerRecovery(std::move(*reason));
}

asio::awaitable<bool> HostRuntime::prepareStart(StartBuild& build) {
  using namespace asio::experimental::awaitable_operators;
  const auto blocking = dependencies_.blocking;

  // Side by side, each on the blocking pool: the addresses, the host
  // identity and then the TLS identity; the Xcode search and then its
  // frameworks check; the ICE servers. Their outcomes are looked at below in
  // this order, so a start fails and logs as one step after the other would.
  // GCC12-COAWAIT: every blocking body is a named local; a capturing lambda inside the co_await is mangled.
  auto fetchNetworkInfo = dependencies_.fetchNetworkInfo;
  auto loadOrCreateIdentity = dependencies_.loadOrCreateIdentity;
  auto loadOrCreateTLSIdentity = dependencies_.loadOrCreateTLSIdentity;
  auto identities = [fetchNetworkInfo, loadOrCreateIdentity, loadOrCreateTLSIdentity] {
    AddressesAndIdentities result;
    result.network = fetchNetworkInfo();
    try {
      result.identity.value = loadOrCreateIdentity();
    } catch (...) {
      result.identity.error = std::current_exception();
      return result;
    }
    try {
      result.tls = loadOrCreateTLSIdentity(result.network);
    } catch (const std::exception& error) {
      result.tls = truncatedMessage(error.what());
    }
    return result;
  };
  // The folder travels as a value: the process environment is never written
  // here, other threads read it.
  auto resolveXcode = dependencies_.resolveXcode;
  auto preflight = dependencies_.preflightFrameworks;
  auto findXcode = [resolveXcode, preflight] {
    XcodeStep step;
    HostXcodeResolution resolution = resolveXcode();
    step.report = xcodeDiscoveryReport(resolution);
    try {
      step.chosen = resolution.chosen();
      preflight(step.chosen.path);
    } catch (...) {
      step.error = std::current_exception();
    }
    return step;
  };
  auto identitiesRun = blockingStep<AddressesAndIdentities>(blocking, std::move(identities));
  auto xcodeRun = blockingStep<XcodeStep>(blocking, std::move(findXcode));
  auto iceRun = iceServersStep(dependencies_.resolveICEServers);
  // GCC12-COAWAIT: the group is built in statements of its own; as temporaries
  // of the co_await the joined awaitables could be destroyed twice.
  auto identitiesAndXcode = std::move(identitiesRun) && std::move(xcodeRun);
  auto allSteps = std::move(identitiesAndXcode) && std::move(iceRun);
  auto steps = co_await std::move(allSteps);
  if (manualStopRequested_) co_return false;

  AddressesAndIdentities found = std::get<0>(steps).take();
  build.network = found.network;
  appendStartupLog("fetched initial network info");
  build.identity = found.identity.take();
  appendStartupLog("loaded host identity " + build.identity.hostID);
  // The discovery report goes to the start-up log only.
  XcodeStep xcode = std::get<1>(steps).take();
  startupLog_.append(xcode.report);
  if (xcode.error) std::rethrow_exception(xcode.error);
  build.xcode = xcode.chosen;
  const std::string developerDir = build.xcode.path;
  appendStartupLog("using xcode " + build.xcode.version + " at " + developerDir + "; loaded FBSimulatorControl");

  if (dependencies_.makeThumbnails) build.thumbnails = dependencies_.makeThumbnails(developerDir, build.streamRegistry);
  build.simctlQueue = SimctlCommandQueue::create(
      executor_,
      SimctlCommandExecutor{.timeout = kSimctlCommandTimeout, .developerDir = developerDir, .blockingExecutor = blocking},
      SimctlCommandBuilder{}, dependencies_.continuousNow, kSimctlDragInterval, kSimctlKeyCoalesceWindow);

  if (auto* cause = std::get_if<std::string>(&found.tls)) throw HostServerConfigurationError::tlsBootstrapFailed(*cause);
  build.security = HostServerSecurity::tls(std::get<HostTLSIdentity>(std::move(found.tls)));

  if (tailnetProxyReachesListener()) build.publicPort = dependencies_.tailscaleServePort(snapshot_.bindMode);
  build.iceServers = std::get<2>(steps).take();

  // The simulator count and the capture and ICE probes only feed the
  // start-time health: they run while the listener comes up, and the start
  // waits for them before it says it runs.
  build.probes = std::make_shared<PendingProbes>(strand_);
  auto probes = build.probes;
  asio::co_spawn(strand_,
                 probeStart(dependencies_.countBootedTargets, dependencies_.frameworksAvailable,
                            dependencies_.iceConfigured, developerDir, blocking),
                 asio::bind_executor(strand_, [probes](std::exception_ptr, StartProbes found) {
                   probes->probes = found;
                   probes->ready.cancel();
                 }));
  co_return true;
}

// The start-time health from the probes, once they are in.
asio::awaitable<void> HostRuntime::publishStartHealth(StartBuild& build) {
  if (!build.probes) co_return;
  StartProbes probes = co_await awaitProbes(build.probes);
  build.probes.reset();
  const std::vector<std::string> urls = iceServerURLs(build.iceServers);
  auto checks = HostRuntimeHealth::regularChecks({.network = build.network,
                                                  .bindMode = snapshot_.bindMode,
                                                  .tlsEnabled = true,
                                                  .simulatorsDiscovered = probes.simulatorsDiscovered,
                                                  .captureFrameworksAvailable = probes.frameworksAvailable,
                                                  .iceServerURLs = urls,
                                                  .iceConfigured = probes.iceConfigured,
                                                  .keepAliveFailure = keepAliveFailure()});
  snapshot_.networkInfo = build.network;
  snapshot_.xcodeInfo = build.xcode;
  snapshot_.startupHealth = HostRuntimeHealth::summary(std::move(checks), dependencies_.wallNow());
  publishSnapshot();
  configuredICEServerURLs_ = urls;
}

asio::awaitable<void> HostRuntime::failBeforeListener(std::exception_ptr failure) {
  std::string message = std::string(kLogSafeMessageFallback);
  std::optional<std::string> incompleteXcode;
  try {
    std::rethrow_exception(failure);
  } catch (const HostEnvironmentError& error) {
    message = truncatedMessage(error.what());
    if (error.errorCase() == HostEnvironmentError::Case::xcodeIncomplete) incompleteXcode = error.detail();
  } catch (const std::exception& error) {
    message = truncatedMessage(error.what());
  } catch (...) {
  }
  appendStartupLog("host startup failed before listener creation: " + message, true);
  if (incompleteXcode) {
    const HostStartupLog startupLog = startupLog_;
    const std::string developerDir = *incompleteXcode;
    auto writeProbe = [startupLog, developerDir] { startupLog.append(xcodeToolingProbeReport(developerDir)); };
    co_await runOn(dependencies_.blocking, std::move(writeProbe));
  }
  if (!manualStopRequested_) {
    snapshot_.serverState = Failed{message};
    publishSnapshot();
    snapshot_.startupHealth =
        HostRuntimeHealth::summary({HostRuntimeHealth::startupFailureCheck(message)}, dependencies_.wallNow());
    publishSnapshot();
  }
  isStarting_ = false;
  notifyStartWaiters();
}

asio::awaitable<void> HostRuntime::releaseStart(StartBuild& build) {
  // Probes still under way end before the start does; their findings go nowhere.
  if (build.probes) co_await awaitProbes(std::exchange(build.probes, nullptr));
  if (build.server && build.listening && build.server != server_) {
    auto server = build.server;
    co_await server->stop();
  }
  if (build.thumbnails.stopAll && build.thumbnails.manager != thumbnails_.manager) co_await build.thumbnails.stopAll();
  auto disable = dependencies_.disableTailscaleServe;
  co_await disable();
  isStarting_ = false;
  notifyStartWaiters();
}

void HostRuntime::notifyStartWaiters() { wakeAll(startWaiters_); }

asio::awaitable<void> HostRuntime::waitForWake(std::vector<std::shared_ptr<asio::steady_timer>>& waiters) {
  auto waiter = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  waiters.push_back(waiter);
  co_await waiter->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

void HostRuntime::wakeAll(std::vector<std::shared_ptr<asio::steady_timer>>& waiters) {
  for (auto& waiter : waiters) waiter->cancel();
  waiters.clear();
}

// ---- Stop and recovery

asio::awaitable<void> HostRuntime::stop() {
  auto self = shared_from_this();
  co_await onStrand(self->stopOnStrand());
}

asio::awaitable<void> HostRuntime::stopOnStrand() {
  manualStopRequested_ = true;
  cancel(restartTask_);
  recoveryAttemptCount_ = 0;
  co_await stopServer(true);
}

asio::awaitable<void> HostRuntime::restart() {
  auto self = shared_from_this();
  co_await onStrand(self->restartOnStrand());
}

asio::awaitable<void> HostRuntime::restartOnStrand() {
  co_await stopOnStrand();
  // A start that the stop interrupted ends at its next step; start anew after it.
  while (isStarting_) co_await waitForWake(startWaiters_);
  manualStopRequested_ = false;
  co_await startOnStrand();
}

asio::awaitable<void> HostRuntime::stopServer(bool resetState) {
  isStopping_ = true;
  cancel(pairingTask_);
  cancel(statusTask_);
  cancel(networkTask_);
  serverLifecycleID_.reset();
  auto server = server_;
  auto thumbnails = thumbnails_;
  if (server) co_await server->stop();
  if (thumbnails.stopAll) co_await thumbnails.stopAll();
  // A network refresh in flight reads the tailnet and may have asked the
  // serve proxy for its mapping: the take-back below comes after all of it.
  while (refreshesInFlight_ > 0) co_await waitForWake(refreshWaiters_);
  auto disable = dependencies_.disableTailscaleServe;
  co_await disable();
  server_.reset();
  thumbnails_ = {};
  pairingStore_.reset();
  streamRegistry_.reset();
  controlLocks_.reset();
  configuredICEServerURLs_.clear();
  if (resetState) {
    snapshot_.serverState = Idle{};
    snapshot_.pairingCode.reset();
    snapshot_.pairingPausedUntil.reset();
    snapshot_.pairedClients.clear();
    snapshot_.viewerCounts.clear();
    snapshot_.lockOwners.clear();
    snapshot_.serverFingerprint.reset();
    snapshot_.publicScheme.reset();
    snapshot_.publicPort.reset();
    publishSnapshot();
  }
  isStopping_ = false;
}

void HostRuntime::handleLifecycleEvent(const std::string& lifecycleID, const HostHTTPServer::LifecycleEvent& event) {
  if (!serverLifecycleID_ || *serverLifecycleID_ != lifecycleID) return;
  if (std::holds_alternative<HostHTTPServer::ListenerReady>(event)) {
    recoveryAttemptCount_ = 0;
    return;
  }
  if (manualStopRequested_ || isStopping_) return;
  std::string reason = "listener stopped unexpectedly";
  if (const auto* failed = std::get_if<HostHTTPServer::ListenerFailed>(&event)) reason = failed->message;
  if (isStarting_) {
    // The first reason wins, as with a recovery already pending.
    if (!listenerFailedDuringStart_) listenerFailedDuringStart_ = std::move(reason);
    return;
  }
  scheduleServerRecovery(std::move(reason));
}

void HostRuntime::scheduleServerRecovery(std::string reason) {
  if (restartTask_) return;
  const std::int64_t attempt = ++recoveryAttemptCount_;
  const auto delay = hostRecoveryDelay(attempt);
  snapshot_.serverState = Failed{reason};
  publishSnapshot();
  log_.warning(hostRecoveryMessage(attempt, delay));
  restartTask_ = std::make_shared<Task>(strand_);
  asio::co_spawn(strand_, recover(restartTask_, delay), [self = shared_from_this()](std::exception_ptr) {});
}

asio::awaitable<void> HostRuntime::recover(std::shared_ptr<Task> task, std::chrono::nanoseconds delay) {
  const bool slept = co_await pause(task, delay);
  if (!slept) co_return;
  if (restartTask_ == task) restartTask_.reset();
  if (manualStopRequested_) co_return;
  co_await stopServer(false);
  if (manualStopRequested_) co_return;
  co_await startOnStrand();
  if (manualStopRequested_) co_return;
  if (const auto* failed = std::get_if<Failed>(&snapshot_.serverState)) {
    scheduleServerRecovery(failed->message);
  } else if (std::holds_alternative<Running>(snapshot_.serverState)) {
    recoveryAttemptCount_ = 0;
  } else {
    scheduleServerRecovery("host recovery did not complete");
  }
}

// ---- Loops

void HostRuntime::cancel(std::shared_ptr<Task>& task) {
  if (!task) return;
  task->cancelled = true;
  task->wake.cancel();
  task.reset();
}

std::shared_ptr<HostRuntime::Task> HostRuntime::spawnLoop(
    asio::awaitable<void> (HostRuntime::*loop)(std::shared_ptr<Task>)) {
  auto task = std::make_shared<Task>(strand_);
  asio::co_spawn(strand_, (this->*loop)(task), [self = shared_from_this()](std::exception_ptr) {});
  return task;
}

asio::awaitable<bool> HostRuntime::pause(std::shared_ptr<Task> task, std::chrono::nanoseconds duration) {
  if (!task->cancelled && !task->woken) {
    co_await withDeadline(waitUntilWoken(task), duration, dependencies_.sleep);
  }
  task->woken = false;
  co_return !task->cancelled;
}

asio::awaitable<void> HostRuntime::waitUntilWoken(std::shared_ptr<Task> task) {
  // On the strand: nothing can cancel or wake between this test and the wait.
  if (task->cancelled || task->woken) co_return;
  co_await task->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> HostRuntime::pairingLoop(std::shared_ptr<Task> task) {
  for (;;) {
    if (task->cancelled) co_return;
    if (auto store = pairingStore_) {
      try {
        const bool enabled = co_await store->isPairingEnabled();
        auto code = co_await store->currentPairingCode();
        auto pausedUntil = co_await store->pairingPausedUntil();
        auto clients = co_await store->pairedClientSummaries();
        if (task->cancelled) co_return;
        snapshot_.pairingEnabled = enabled;
        snapshot_.pairingCode = std::move(code);
        snapshot_.pairingPausedUntil = pausedUntil;
        snapshot_.pairedClients = std::move(clients);
        publishSnapshot();
      } catch (const std::exception& error) {
        log_.warning("pairing state unavailable: " + truncatedMessage(error.what()));
      }
    }
    const bool goOn = co_await pause(task, kPairingPeriod);
    if (!goOn) co_return;
  }
}

asio::awaitable<void> HostRuntime::statusLoop(std::shared_ptr<Task> task) {
  for (;;) {
    if (task->cancelled) co_return;
    std::map<std::string, std::size_t> counts;
    std::map<std::string, std::string> owners;
    if (auto registry = streamRegistry_) counts = co_await registry->viewerCounts();
    if (auto locks = controlLocks_) owners = co_await locks->lockOwners();
    if (task->cancelled) co_return;
    snapshot_.viewerCounts = std::move(counts);
    snapshot_.lockOwners = std::move(owners);
    publishSnapshot();
    const bool goOn = co_await pause(task, kStatusPeriod);
    if (!goOn) co_return;
  }
}

asio::awaitable<void> HostRuntime::networkLoop(std::shared_ptr<Task> task) {
  for (;;) {
    if (task->cancelled) co_return;
    try {
      co_await refreshNetworkInfoOnStrand();
    } catch (const std::exception& error) {
      log_.warning("network refresh failed: " + truncatedMessage(error.what()));
    }
    const bool goOn = co_await pause(task, kNetworkPeriod);
    if (!goOn) co_return;
  }
}

void HostRuntime::networkChanged() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->networkTask_) return;
    self->networkTask_->woken = true;
    self->networkTask_->wake.cancel();
  });
}

// ---- Network refresh and health

asio::awaitable<void> HostRuntime::refreshNetworkInfo() {
  auto self = shared_from_this();
  co_await onStrand(self->refreshNetworkInfoOnStrand());
}

asio::awaitable<void> HostRuntime::refreshNetworkInfoOnStrand() {
  ++refreshesInFlight_;
  std::exception_ptr failure;
  try {
    co_await refreshNetworkInfoSteps();
  } catch (...) {
    failure = std::current_exception();
  }
  if (--refreshesInFlight_ == 0) wakeAll(refreshWaiters_);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> HostRuntime::refreshNetworkInfoSteps() {
  const HostNetworkInfo previous = snapshot_.networkInfo;
  auto fetchNetworkInfo = dependencies_.fetchNetworkInfo;
  auto frameworksAvailable = dependencies_.frameworksAvailable;
  auto iceConfigured = dependencies_.iceConfigured;
  struct Reading {
    HostNetworkInfo network;
    bool frameworksAvailable = false;
    bool iceConfigured = false;
  };
  auto read = [fetchNetworkInfo, frameworksAvailable, iceConfigured] {
    return Reading{fetchNetworkInfo(), frameworksAvailable(), iceConfigured()};
  };
  Reading reading = co_await runOn(dependencies_.blocking, std::move(read));
  const HostNetworkInfo& network = reading.network;
  snapshot_.networkInfo = network;
  publishSnapshot();
  computeHealthChecks(network, reading.frameworksAvailable, reading.iceConfigured);
  if (network != previous) {
    log_.info("network info updated lan=[" + HostRuntimeHealth::addressList(network.lan) + "] tailscale=[" +
              HostRuntimeHealth::addressList(network.tailscale) + "] dns=" + network.tailscaleDNSName.value_or("none"));
    if (network.tailscale.empty()) log_.warning("tailscale addresses not detected; remote pairing may fall back to LAN");
  }
  if (auto server = server_) {
    HostBonjourInfo bonjour =
        advertisedBonjourInfo(snapshot_.hostDisplayName, network, snapshot_.publicScheme, snapshot_.publicPort);
    co_await server->updateBonjourInfo(std::move(bonjour));
  }
  // A stop under way takes the mapping back: a refresh that reaches this
  // point meanwhile must not ask for it again.
  const auto* running = std::get_if<Running>(&snapshot_.serverState);
  if (running && !isStopping_ && !manualStopRequested_) {
    const std::uint16_t port = running->port;
    if (!network.tailscale.empty() && tailnetProxyReachesListener()) {
      auto enable = dependencies_.enableTailscaleServe;
      const bool tls = snapshot_.serverFingerprint.has_value();
      const HostNetworkBinding bindMode = snapshot_.bindMode;
      co_await enable(port, tls, bindMode);
    } else {
      auto disable = dependencies_.disableTailscaleServe;
      co_await disable();
    }
  }
}

asio::awaitable<void> HostRuntime::reloadICEServers() {
  auto self = shared_from_this();
  co_await onStrand(self->reloadICEServersOnStrand());
}

asio::awaitable<void> HostRuntime::reloadICEServersOnStrand() {
  auto resolveICEServers = dependencies_.resolveICEServers;
  const std::vector<SessionICEServer> servers = co_await resolveICEServers();
  configuredICEServerURLs_ = iceServerURLs(servers);
  auto frameworksAvailable = dependencies_.frameworksAvailable;
  auto iceConfigured = dependencies_.iceConfigured;
  auto probe = [frameworksAvailable, iceConfigured] { return std::make_pair(frameworksAvailable(), iceConfigured()); };
  const std::pair<bool, bool> probes = co_await runOn(dependencies_.blocking, std::move(probe));
  computeHealthChecks(snapshot_.networkInfo, probes.first, probes.second);
}

void HostRuntime::computeHealthChecks(const HostNetworkInfo& network, bool frameworksAvailable, bool iceConfigured) {
  auto checks = HostRuntimeHealth::regularChecks(
      {.network = network,
       .bindMode = snapshot_.bindMode,
       .tlsEnabled = snapshot_.serverFingerprint.has_value(),
       .simulatorsDiscovered = HostRuntimeHealth::simulatorsDiscovered(snapshot_.startupHealth),
       .captureFrameworksAvailable = frameworksAvailable,
       .iceServerURLs = configuredICEServerURLs_,
       .iceConfigured = iceConfigured,
       .keepAliveFailure = keepAliveFailure()});
  snapshot_.startupHealth = HostRuntimeHealth::summary(std::move(checks), dependencies_.wallNow());
}

bool HostRuntime::tailnetProxyReachesListener() const {
  // The proxy connects to localhost.
  return HostNetworkFilter::listenerAcceptsLoopback(dependencies_.listenAddress);
}

HostBonjourInfo HostRuntime::advertisedBonjourInfo(const std::string& displayName, const HostNetworkInfo& network,
                                                   std::optional<std::string> publicScheme,
                                                   std::optional<std::uint16_t> publicPort) const {
  const HostNetworkInfo advertised =
      advertisedNetworkInfo(network, dependencies_.listenAddress, publicPort.has_value());
  return makeBonjourInfo(displayName, advertised.lan, advertised.tailscale, advertised.tailscaleDNSName,
                         std::move(publicScheme), publicPort);
}

std::optional<std::string> HostRuntime::keepAliveFailure() const {
  if (!dependencies_.keepAliveFailure) return std::nullopt;
  return dependencies_.keepAliveFailure();
}

asio::awaitable<std::string> HostRuntime::diagnosticsReport(std::string screenRecording) {
  return runOnStrand(strand_, [self = shared_from_this(), screenRecording = std::move(screenRecording)] {
    return HostRuntimeHealth::diagnosticsReport(self->snapshot_, {.appVersion = self->dependencies_.appVersion,
                                                                  .appBuild = self->dependencies_.appBuild,
                                                                  .screenRecording = screenRecording,
                                                                  .startupLogPath = self->startupLog_.url()});
  });
}

// ---- Owner operations

asio::awaitable<void> HostRuntime::setPairingEnabled(bool enabled) {
  auto self = shared_from_this();
  auto body = [self, enabled]() -> asio::awaitable<void> {
    auto store = self->pairingStore_;
    if (!store) co_return;
    co_await store->setPairingEnabled(enabled);
    auto code = co_await store->currentPairingCode();
    self->snapshot_.pairingEnabled = enabled;
    self->snapshot_.pairingCode = std::move(code);
    self->publishSnapshot();
  };
  co_await onStrand(body());
}

asio::awaitable<void> HostRuntime::refreshPairedClients() {
  std::vector<PairedClientSummary> clients;
  if (auto store = pairingStore_) clients = co_await store->pairedClientSummaries();
  snapshot_.pairedClients = std::move(clients);
  publishSnapshot();
}

asio::awaitable<void> HostRuntime::updateClientRole(std::string clientID, HostClientRole role) {
  auto self = shared_from_this();
  auto body = [self, clientID = std::move(clientID), role]() -> asio::awaitable<void> {
    auto server = self->server_;
    if (!server) co_return;
    co_await server->setRole(role, clientID);
    co_await self->refreshPairedClients();
  };
  co_await onStrand(body());
}

asio::awaitable<void> HostRuntime::revokeClient(std::string clientID) {
  auto self = shared_from_this();
  auto body = [self, clientID = std::move(clientID)]() -> asio::awaitable<void> {
    auto server = self->server_;
    if (!server) co_return;
    co_await server->revokeClient(clientID);
    co_await self->refreshPairedClients();
  };
  co_await onStrand(body());
}

asio::awaitable<std::map<std::string, SessionStatsResponse>> HostRuntime::sessionStatsBySimulator() {
  auto self = shared_from_this();
  auto body = [self]() -> asio::awaitable<std::map<std::string, SessionStatsResponse>> {
    std::map<std::string, SessionStatsResponse> stats;
    auto server = self->server_;
    auto registry = self->streamRegistry_;
    if (!server || !registry) co_return stats;
    auto streams = co_await registry->allStreams();
    for (const auto& stream : streams) {
      auto streamStats = co_await server->sessionStats(stream.id);
      if (streamStats) stats.insert_or_assign(stream.udid, std::move(*streamStats));
    }
    co_return stats;
  };
  co_return co_await onStrand(body());
}

asio::awaitable<void> HostRuntime::regeneratePairingCode() {
  auto self = shared_from_this();
  auto body = [self]() -> asio::awaitable<void> {
    auto store = self->pairingStore_;
    if (!store) co_return;
    auto code = co_await store->rotatePairingCode();
    self->snapshot_.pairingCode = std::move(code);
    self->publishSnapshot();
  };
  co_await onStrand(body());
}

asio::awaitable<void> HostRuntime::ensurePairingCode() {
  auto self = shared_from_this();
  auto body = [self]() -> asio::awaitable<void> {
    auto store = self->pairingStore_;
    if (!store) co_return;
    auto code = co_await store->currentPairingCode();
    self->snapshot_.pairingCode = std::move(code);
    self->publishSnapshot();
  };
  co_await onStrand(body());
}

asio::awaitable<std::size_t> HostRuntime::countBootedSimulators() {
  // The Xcode the runtime resolved, else the one start-up exported.
  const auto snapshot = co_await this->snapshot();
  std::string developerDir;
  if (snapshot.xcodeInfo) {
    developerDir = snapshot.xcodeInfo->path;
  } else if (const char* exported = ::getenv("DEVELOPER_DIR")) {
    developerDir = exported;
  }
  auto countBootedTargets = dependencies_.countBootedTargets;
  co_return co_await countBootedTargets(developerDir);
}

asio::awaitable<void> HostRuntime::setBindMode(HostNetworkBinding bindMode) {
  auto self = shared_from_this();
  auto body = [self, bindMode]() -> asio::awaitable<void> {
    self->snapshot_.bindMode = bindMode;
    self->publishSnapshot();
    if (auto server = self->server_) co_await server->updateBindMode(bindMode);
    co_await self->refreshNetworkInfoOnStrand();
  };
  co_await onStrand(body());
}

asio::awaitable<HostSimulatorAccess> HostRuntime::simulatorAccess(std::string udid) {
  auto self = shared_from_this();
  auto body = [self, udid = std::move(udid)]() -> asio::awaitable<HostSimulatorAccess> {
    auto store = self->pairingStore_;
    if (!store) co_return HostSimulatorAccess{};
    co_return co_await store->simulatorAccess(udid);
  };
  co_return co_await onStrand(body());
}

asio::awaitable<bool> HostRuntime::setSimulatorAccess(std::string udid, bool streamAllowed, bool controlAllowed) {
  auto self = shared_from_this();
  auto body = [self, udid = std::move(udid), streamAllowed, controlAllowed]() -> asio::awaitable<bool> {
    auto server = self->server_;
    if (!server) co_return false;
    HostSimulatorAccess access;
    access.streamAllowed = streamAllowed;
    access.controlAllowed = controlAllowed;
    co_await server->setSimulatorAccess(access, udid);
    co_return true;
  };
  co_return co_await onStrand(body());
}

asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>> HostRuntime::simulatorThumbnails(
    std::vector<std::string> udids) {
  auto self = shared_from_this();
  auto body = [self, udids = std::move(udids)]() -> asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>> {
    std::map<std::string, std::vector<std::uint8_t>> images;
    auto manager = self->thumbnails_.manager;
    if (!manager) co_return images;
    for (const auto& udid : udids) {
      auto cached = co_await manager->cachedThumbnail(udid);
      if (cached) images.emplace(udid, std::move(cached->data));
    }
    co_return images;
  };
  co_return co_await onStrand(body());
}

asio::awaitable<std::vector<SimulatorTargetSummary>> HostRuntime::simulatorTargets() {
  auto self = shared_from_this();
  auto body = [self]() -> asio::awaitable<std::vector<SimulatorTargetSummary>> {
    if (!self->snapshot_.xcodeInfo) {
      throw std::runtime_error("No complete Xcode has been resolved yet.");
    }
    auto fetch = self->dependencies_.fetchTargets;
    if (!fetch) co_return std::vector<SimulatorTargetSummary>{};
    const std::string developerDir = self->snapshot_.xcodeInfo->path;
    co_return co_await fetch(developerDir);
  };
  co_return co_await onStrand(body());
}

asio::awaitable<void> HostRuntime::disconnectSimulator(std::string udid) {
  auto self = shared_from_this();
  auto body = [self, udid = std::move(udid)]() -> asio::awaitable<void> {
    auto server = self->server_;
    if (!server) co_return;
    co_await server->stopStreams(udid);
  };
  co_await onStrand(body());
}

asio::awaitable<void> HostRuntime::setSimulatorThumbnailUpdatesEnabled(bool enabled) {
  auto self = shared_from_this();
  auto body = [self, enabled]() -> asio::awaitable<void> {
    self->simulatorThumbnailUpdatesEnabled_ = enabled;
    auto manager = self->thumbnails_.manager;
    if (!manager) co_return;
    const std::string consumer(kSimulatorsPanelConsumer);
    if (enabled) {
      co_await manager->addConsumer(consumer);
    } else {
      co_await manager->removeConsumer(consumer);
    }
  };
  co_await onStrand(body());
}

}  // namespace tessaran
