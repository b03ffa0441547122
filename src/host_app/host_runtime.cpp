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
#include <mutex>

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

// A step's outcome already in hand, joined with the steps still running.
template <class T>
asio::awaitable<StepResult<T>> readyStep(StepResult<T> done) {
  co_return done;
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

// The host identity, then the TLS identity (it loads or creates the host
// identity too, so never beside that).
struct Identities {
  StepResult<HostIdentity> identity;
  std::variant<std::string, HostTLSIdentity> tls;
  // What the TLS identity's load set aside or could not open.
  std::optional<HostTLSIdentityTrouble> tlsTrouble;
  // The listening port, opened once both identities are in (nothing: not opened).
  std::shared_ptr<HostHTTPServer::ListeningSocket> opened;
};

// The preferred port, else any free one, as the server's own start would
// take them; nothing when neither can be had (the server tries again, and
// fails the way a start fails without a port).
std::shared_ptr<HostHTTPServer::ListeningSocket> openPortAhead(
    const std::function<HostHTTPServer::ListeningSocket(std::optional<std::uint16_t>)>& openPort,
    std::uint16_t preferredPort) {
  const std::optional<std::uint16_t> attempts[] = {preferredPort, std::nullopt};
  for (const auto& port : attempts) {
    try {
      return std::make_shared<HostHTTPServer::ListeningSocket>(openPort(port));
    } catch (const std::exception&) {
      // The next attempt, as with the server's own start.
    }
  }
  return nullptr;
}

// A start's addresses, fetched once by whichever step asks first; the other
// waits for that fetch. A stored TLS identity needs no addresses; only a new
// certificate, which names them, fetches them, and the start's own fetch
// then takes that reading.
class StartNetwork {
 public:
  explicit StartNetwork(std::function<HostNetworkInfo()> fetch) : fetch_(std::move(fetch)) {}
  HostNetworkInfo get() {
    std::call_once(once_, [this] { network_ = fetch_(); });
    return network_;
  }

 private:
  std::function<HostNetworkInfo()> fetch_;
  std::once_flag once_;
  HostNetworkInfo network_;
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

// ---- What one start builds before it stores anything.

struct HostRuntime::StartBuild {
  std::shared_ptr<HostStreamRegistry> streamRegistry;
  std::shared_ptr<HostControlLockManager> controlLocks;
  // The outcomes of the steps run side by side, until they are looked at.
  std::optional<std::tuple<StepResult<HostNetworkInfo>, StepResult<Identities>, StepResult<XcodeStep>,
                           StepResult<std::vector<SessionICEServer>>>>
      gathered;
  // Why the start failed before its listener; the Xcode folder to probe
  // when it was found incomplete.
  std::optional<std::string> failure;
  std::optional<std::string> incompleteXcode;
  HostNetworkInfo network;
  HostIdentity identity;
  HostXcodeInfo xcode;
  HostRuntimeThumbnails thumbnails;
  std::shared_ptr<HostCommandQueue> simctlQueue;
  std::optional<HostServerSecurity> security;
  std::optional<std::uint16_t> publicPort;
  std::optional<std::string> publicScheme;
  std::vector<SessionICEServer> iceServers;
  std::shared_ptr<HostPairingStore> pairingStore;
  // What the start met of the stored TLS identity and pairings, for the health checks.
  std::optional<HostTLSIdentityTrouble> tlsTrouble;
  std::optional<HostPairingPersistence::LoadResult::Trouble> pairingTrouble;
  std::shared_ptr<HostRuntimeServer> server;
  // Opened as soon as the identities are in, until the server takes it over:
  // connections made meanwhile wait in its queue. Dropped (closed) by a
  // start that ends without serving it.
  std::shared_ptr<HostHTTPServer::ListeningSocket> openedPort;
  std::optional<std::uint16_t> port;
  std::string listenerError = std::string(kLogSafeMessageFallback);
  bool listening = false;
  std::shared_ptr<PendingProbes> probes;
  // The addresses and probes the start read, for its first network refresh.
  std::optional<NetworkReading> reading;
};

// ---- The runtime

std::shared_ptr<HostRuntime> HostRuntime::create(asio::any_io_executor executor, std::string hostDisplayName,
                                                 HostRuntimeDependencies dependencies) {
  return std::shared_ptr<HostRuntime>(new HostRuntime(std::move(executor), std::move(hostDisplayName),
                                                      std::move(dependencies)));
}

HostRuntime::HostRuntime(asio::any_io_executor executor, std::string hostDisplayName,
                         HostRuntimeDependencies dependencies)
    : Actor(asio::make_strand(executor)),
      executor_(executor),
      dependencies_(std::move(dependencies)),
      startupLog_(dependencies_.startupLogPath, dependencies_.wallNow),
      continuations_(HostSnapshotStream::create(strand_)),
      loops_(strand_),
      recovery_(strand_),
      networkWake_(strand_, asio::steady_timer::time_point::max()) {
  snapshot_.hostDisplayName = std::move(hostDisplayName);
  snapshot_.listenAddress = dependencies_.listenAddress;
  snapshot_.startupHealth.updatedAt = dependencies_.wallNow();
}

HostRuntime::~HostRuntime() = default;

asio::awaitable<HostRuntime::Subscription> HostRuntime::snapshots() {
  // The subscriber's executor, where its end of the stream is resumed.
  auto executor = co_await asio::this_coro::executor;
  // GCC12-COAWAIT: the operation is made in a statement of its own.
  auto subscribing = call(&HostRuntime::subscribe, std::move(executor));
  co_return co_await std::move(subscribing);
}

HostRuntime::Subscription HostRuntime::subscribe(asio::any_io_executor subscriber) {
  return continuations_->subscribe(snapshot_, std::move(subscriber));
}

asio::awaitable<HostRuntime::Snapshot> HostRuntime::snapshot() {
  return run([this] { return snapshot_; });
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
  return call(&HostRuntime::startServer);
}

asio::awaitable<void> HostRuntime::startServer() {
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
  if (!escaped.empty()) {
    log_.error("host start ended early: " + escaped);
    if (std::holds_alternative<Starting>(snapshot_.serverState)) {
      snapshot_.serverState = Failed{escaped};
      publishSnapshot();
    }
  }
  isStarting_ = false;
  notifyStartWaiters();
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

  // A stop that came in meanwhile wins over whatever the start reached: it
  // is looked at once a step has ended, and what the steps built so far is
  // given back in one place.
  StartStep step{&HostRuntime::gatherStart};
  while (step.run) {
    // GCC12-COAWAIT: the step's awaitable is a named local.
    auto running = (this->*step.run)(build);
    step = co_await std::move(running);
    if (manualStopRequested_) {
      co_await releaseStart(build);
      co_return;
    }
  }
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::gatherStart(StartBuild& build) {
  using namespace asio::experimental::awaitable_operators;
  const auto blocking = dependencies_.blocking;

  // On the blocking pool: first the host identity and then the TLS identity,
  // after which the port opens; then side by side the addresses, the Xcode
  // search and then its frameworks check, and the ICE servers. Their
  // outcomes are looked at in the next step in this order, so a start fails
  // and logs as one step after the other would.
  // GCC12-COAWAIT: every blocking body is a named local; a capturing lambda inside the co_await is mangled.
  // A change rung before this fetch is in what it reads; one rung after it
  // makes the network loop's first round a refresh.
  networkWoken_ = false;
  auto network = std::make_shared<StartNetwork>(dependencies_.fetchNetworkInfo);
  std::function<HostNetworkInfo()> fetchNetwork = [network] { return network->get(); };
  auto loadOrCreateIdentity = dependencies_.loadOrCreateIdentity;
  auto loadOrCreateTLSIdentity = dependencies_.loadOrCreateTLSIdentity;
  auto openPort = dependencies_.openPort;
  const std::uint16_t preferredPort = dependencies_.preferredPort;
  auto identities = [fetchNetwork, loadOrCreateIdentity, loadOrCreateTLSIdentity, openPort, preferredPort] {
    Identities result;
    try {
      result.identity.value = loadOrCreateIdentity();
    } catch (...) {
      result.identity.error = std::current_exception();
      return result;
    }
    try {
      HostTLSIdentityLoad load = loadOrCreateTLSIdentity(fetchNetwork);
      result.tls = std::move(load.identity);
      result.tlsTrouble = std::move(load.trouble);
    } catch (const HostIdentityError& error) {
      result.tls = truncatedMessage(error.what());
      result.tlsTrouble = error.trouble();
      return result;
    } catch (const std::exception& error) {
      result.tls = truncatedMessage(error.what());
      return result;
    }
    // Clients may connect from here on, while the Xcode search and the rest
    // of the start go on: what they send waits in the port's queue for the
    // server built from all of it.
    if (openPort) result.opened = openPortAhead(openPort, preferredPort);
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
  // The identities come first and alone: the port opens with them, and the
  // other steps' child processes would only hold them up on a busy machine.
  auto identitiesRun = blockingStep<Identities>(blocking, std::move(identities));
  StepResult<Identities> identitiesDone = co_await std::move(identitiesRun);
  if (dependencies_.portSettled) dependencies_.portSettled();
  auto identitiesReady = readyStep(std::move(identitiesDone));
  auto networkRun = blockingStep<HostNetworkInfo>(blocking, std::move(fetchNetwork));
  auto xcodeRun = blockingStep<XcodeStep>(blocking, std::move(findXcode));
  auto iceRun = iceServersStep(dependencies_.resolveICEServers);
  // GCC12-COAWAIT: the group is built in statements of its own; as temporaries
  // of the co_await the joined awaitables could be destroyed twice.
  auto networkAndIdentities = std::move(networkRun) && std::move(identitiesReady);
  auto withXcode = std::move(networkAndIdentities) && std::move(xcodeRun);
  auto allSteps = std::move(withXcode) && std::move(iceRun);
  build.gathered = co_await std::move(allSteps);
  co_return StartStep{&HostRuntime::applyGathered};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::applyGathered(StartBuild& build) {
  auto& steps = *build.gathered;
  try {
    build.network = std::get<0>(steps).take();
    appendStartupLog("fetched initial network info");
    Identities found = std::get<1>(steps).take();
    build.tlsTrouble = found.tlsTrouble;
    build.identity = found.identity.take();
    build.openedPort = std::move(found.opened);
    appendStartupLog("loaded host identity " + build.identity.hostID);
    // The discovery report goes to the start-up log only.
    XcodeStep xcode = std::get<2>(steps).take();
    startupLog_.append(xcode.report);
    if (xcode.error) std::rethrow_exception(xcode.error);
    build.xcode = xcode.chosen;
    const std::string developerDir = build.xcode.path;
    appendStartupLog("using xcode " + build.xcode.version + " at " + developerDir + "; loaded FBSimulatorControl");

    const auto blocking = dependencies_.blocking;
    if (dependencies_.makeThumbnails) build.thumbnails = dependencies_.makeThumbnails(developerDir, build.streamRegistry);
    build.simctlQueue = SimctlCommandQueue::create(
        executor_,
        SimctlCommandExecutor{.timeout = kSimctlCommandTimeout, .developerDir = developerDir, .blockingExecutor = blocking},
        SimctlCommandBuilder{}, dependencies_.continuousNow, kSimctlDragInterval, kSimctlKeyCoalesceWindow);

    if (auto* cause = std::get_if<std::string>(&found.tls)) throw HostServerConfigurationError::tlsBootstrapFailed(*cause);
    build.security = HostServerSecurity::tls(std::get<HostTLSIdentity>(std::move(found.tls)));

    if (tailnetProxyReachesListener()) build.publicPort = dependencies_.tailscaleServePort(snapshot_.bindMode);
    if (build.publicPort) build.publicScheme = "https";
    build.iceServers = std::get<3>(steps).take();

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
  } catch (const HostEnvironmentError& error) {
    build.failure = truncatedMessage(error.what());
    if (error.errorCase() == HostEnvironmentError::Case::xcodeIncomplete) build.incompleteXcode = error.detail();
  } catch (const std::exception& error) {
    build.failure = truncatedMessage(error.what());
  } catch (...) {
    build.failure = std::string(kLogSafeMessageFallback);
  }
  build.gathered.reset();
  if (build.failure) {
    // Closed before anyone hears of the failure: a client that connected
    // meanwhile sees its connection end, and a new one is refused.
    build.openedPort.reset();
    co_return StartStep{&HostRuntime::reportStartFailure};
  }
  co_return StartStep{&HostRuntime::openPairingStore};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::reportStartFailure(StartBuild& build) {
  appendStartupLog("host startup failed before listener creation: " + *build.failure, true);
  if (build.incompleteXcode) {
    const HostStartupLog startupLog = startupLog_;
    const std::string developerDir = *build.incompleteXcode;
    auto writeProbe = [startupLog, developerDir] { startupLog.append(xcodeToolingProbeReport(developerDir)); };
    co_await runOn(dependencies_.blocking, std::move(writeProbe));
  }
  co_return StartStep{&HostRuntime::publishStartFailure};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::publishStartFailure(StartBuild& build) {
  snapshot_.serverState = Failed{*build.failure};
  publishSnapshot();
  tlsTrouble_ = build.tlsTrouble;
  pairingTrouble_.reset();
  std::vector<HostRuntimeHealth::HealthCheck> checks{HostRuntimeHealth::startupFailureCheck(*build.failure)};
  // Why, and what the owner can do, where the stored TLS identity stopped the start.
  if (tlsTrouble_) checks.push_back(HostRuntimeHealth::tlsIdentityTroubleCheck(*tlsTrouble_));
  snapshot_.startupHealth = HostRuntimeHealth::summary(std::move(checks), dependencies_.wallNow());
  publishSnapshot();
  co_return StartStep{};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::openPairingStore(StartBuild& build) {
  auto makePairingStore = dependencies_.makePairingStore;
  auto executor = executor_;
  auto makeStore = [makePairingStore, executor, hostID = build.identity.hostID] {
    return makePairingStore(executor, hostID);
  };
  build.pairingStore = co_await runOn(dependencies_.blocking, std::move(makeStore));
  if (build.pairingStore) build.pairingTrouble = build.pairingStore->loadTrouble();
  co_return StartStep{&HostRuntime::listenOnPreferredPort};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::listenOnPreferredPort(StartBuild& build) {
  const std::string hostID = build.identity.hostID;
  const std::string displayName = snapshot_.hostDisplayName;
  HostBonjourInfo bonjour = advertisedBonjourInfo(displayName, build.network, build.publicScheme, build.publicPort);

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

  try {
    build.server = dependencies_.makeServer(std::move(collaborators), build.xcode.path);
  } catch (const std::exception& error) {
    build.listenerError = error.what();
  }
  if (!build.server) {
    build.openedPort.reset();
    co_return StartStep{&HostRuntime::publishStartHealth};
  }
  if (build.openedPort) {
    HostHTTPServer::ListeningSocket opened = std::move(*std::exchange(build.openedPort, nullptr));
    try {
      auto server = build.server;
      // GCC12-COAWAIT: the operation is made in a statement of its own.
      auto serving = server->start(std::move(opened));
      build.port = co_await std::move(serving);
    } catch (const std::exception&) {
      // The server binds a port of its own below.
    }
  }
  if (!build.port) {
    try {
      auto server = build.server;
      build.port = co_await server->start(dependencies_.preferredPort);
    } catch (const std::exception&) {
      // Any other free port will do.
    }
  }
  build.listening = build.port.has_value();
  if (build.port) co_return StartStep{&HostRuntime::publishStartHealth};
  co_return StartStep{&HostRuntime::listenOnAnyPort};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::listenOnAnyPort(StartBuild& build) {
  try {
    auto server = build.server;
    build.port = co_await server->start(std::nullopt);
  } catch (const std::exception& error) {
    build.listenerError = error.what();
  }
  build.listening = build.port.has_value();
  co_return StartStep{&HostRuntime::publishStartHealth};
}

// The start-time health from the probes, once they are in.
asio::awaitable<HostRuntime::StartStep> HostRuntime::publishStartHealth(StartBuild& build) {
  StartProbes probes = co_await awaitProbes(std::exchange(build.probes, nullptr));
  build.reading = NetworkReading{build.network, probes.frameworksAvailable, probes.iceConfigured};
  const std::vector<std::string> urls = iceServerURLs(build.iceServers);
  tlsTrouble_ = build.tlsTrouble;
  pairingTrouble_ = build.pairingTrouble;
  auto checks = HostRuntimeHealth::regularChecks({.network = build.network,
                                                  .bindMode = snapshot_.bindMode,
                                                  .tlsEnabled = true,
                                                  .simulatorsDiscovered = probes.simulatorsDiscovered,
                                                  .captureFrameworksAvailable = probes.frameworksAvailable,
                                                  .iceServerURLs = urls,
                                                  .iceConfigured = probes.iceConfigured,
                                                  .keepAliveFailure = keepAliveFailure(),
                                                  .tlsTrouble = tlsTrouble_,
                                                  .pairingTrouble = pairingTrouble_,
                                                  .captureFailure = captureFailure()});
  snapshot_.networkInfo = build.network;
  snapshot_.xcodeInfo = build.xcode;
  snapshot_.startupHealth = HostRuntimeHealth::summary(std::move(checks), dependencies_.wallNow());
  publishSnapshot();
  configuredICEServerURLs_ = urls;
  if (!build.port) co_return StartStep{&HostRuntime::releaseWithoutListener};
  co_return StartStep{&HostRuntime::adoptStart};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::releaseWithoutListener(StartBuild& build) {
  co_await releaseStart(build);
  co_return StartStep{&HostRuntime::publishListenerFailure};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::publishListenerFailure(StartBuild& build) {
  serverLifecycleID_.reset();
  configuredICEServerURLs_.clear();
  const std::string message = truncatedMessage(build.listenerError);
  appendStartupLog("host listener startup failed: " + message, true);
  snapshot_.serverState = Failed{message};
  publishSnapshot();
  co_return StartStep{};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::adoptStart(StartBuild& build) {
  server_ = build.server;
  thumbnails_ = build.thumbnails;
  pairingStore_ = build.pairingStore;
  streamRegistry_ = build.streamRegistry;
  controlLocks_ = build.controlLocks;
  recoveryAttemptCount_ = 0;
  snapshot_.hostID = build.identity.hostID;
  snapshot_.serverState = Running{*build.port, ServerTransport::https};
  snapshot_.serverFingerprint = certificateFingerprint(*build.security);
  snapshot_.publicScheme = build.publicScheme;
  snapshot_.publicPort = build.publicPort;
  publishSnapshot();
  co_return StartStep{&HostRuntime::startThumbnailRefresh};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::startThumbnailRefresh(StartBuild&) {
  if (auto startRefresh = thumbnails_.startBackgroundRefresh) co_await startRefresh();
  co_return StartStep{&HostRuntime::addThumbnailConsumer};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::addThumbnailConsumer(StartBuild&) {
  if (simulatorThumbnailUpdatesEnabled_ && thumbnails_.manager) {
    auto manager = thumbnails_.manager;
    std::string consumer(kSimulatorsPanelConsumer);
    co_await manager->addConsumer(std::move(consumer));
  }
  co_return StartStep{&HostRuntime::refreshStartNetwork};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::refreshStartNetwork(StartBuild& build) {
  // What the start read is moments old: the refresh reads nothing again.
  co_await refreshNetworkFrom(std::exchange(build.reading, std::nullopt));
  co_return StartStep{&HostRuntime::serveTailnet};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::serveTailnet(StartBuild& build) {
  if (tailnetProxyReachesListener()) {
    auto enable = dependencies_.enableTailscaleServe;
    const bool tls = snapshot_.serverFingerprint.has_value();
    const HostNetworkBinding bindMode = snapshot_.bindMode;
    co_await enable(*build.port, tls, bindMode);
  }
  co_return StartStep{&HostRuntime::finishStart};
}

asio::awaitable<HostRuntime::StartStep> HostRuntime::finishStart(StartBuild& build) {
  startLoops();
  if (dependencies_.afterListening) asio::post(dependencies_.blocking, dependencies_.afterListening);
  appendStartupLog("host runtime started on port " + std::to_string(*build.port) + " using " +
                   std::string(rawValue(ServerTransport::https)));
  // The listener opens well before the start ends: a failure it had
  // meanwhile is recovered as if it came now, or the host would say it runs
  // on a listener that is gone.
  if (auto reason = std::exchange(listenerFailedDuringStart_, std::nullopt)) scheduleServerRecovery(std::move(*reason));
  co_return StartStep{};
}

asio::awaitable<void> HostRuntime::releaseStart(StartBuild& build) {
  // The port opened ahead closes first: a stopped start serves nobody.
  build.gathered.reset();
  build.openedPort.reset();
  // Probes still under way end before the start does; their findings go nowhere.
  if (build.probes) co_await awaitProbes(std::exchange(build.probes, nullptr));
  if (build.server && build.listening && build.server != server_) {
    auto server = build.server;
    co_await server->stop();
  }
  if (build.thumbnails.stopAll && build.thumbnails.manager != thumbnails_.manager) co_await build.thumbnails.stopAll();
  auto disable = dependencies_.disableTailscaleServe;
  co_await disable();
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
  return call(&HostRuntime::stopByOwner);
}

asio::awaitable<void> HostRuntime::stopByOwner() {
  manualStopRequested_ = true;
  recovery_.cancel();
  recoveryPending_ = false;
  recoveryAttemptCount_ = 0;
  co_await stopServer(true);
}

asio::awaitable<void> HostRuntime::restart() {
  return call(&HostRuntime::stopThenStart);
}

asio::awaitable<void> HostRuntime::stopThenStart() {
  co_await stopByOwner();
  // A start that the stop interrupted ends at its next step; start anew after it.
  while (isStarting_) co_await waitForWake(startWaiters_);
  manualStopRequested_ = false;
  co_await startServer();
}

asio::awaitable<void> HostRuntime::stopServer(bool resetState) {
  isStopping_ = true;
  loops_.cancel();
  serverLifecycleID_.reset();
  auto server = server_;
  auto thumbnails = thumbnails_;
  if (server) co_await server->stop();
  if (thumbnails.stopAll) co_await thumbnails.stopAll();
  // A loop or a network refresh in flight reads the tailnet and may have
  // asked the serve proxy for its mapping: the take-back below comes after
  // all of it.
  try {
    co_await loops_.join();
  } catch (const std::exception&) {
    // A loop's fault ended that loop only; the stop goes on.
  }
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
  if (recoveryPending_) return;
  const std::int64_t attempt = ++recoveryAttemptCount_;
  const auto delay = hostRecoveryDelay(attempt);
  snapshot_.serverState = Failed{reason};
  publishSnapshot();
  log_.warning(hostRecoveryMessage(attempt, delay));
  recoveryPending_ = true;
  recovery_.spawn([self = shared_from_this(), delay] { return self->recover(delay); });
}

asio::awaitable<void> HostRuntime::recover(std::chrono::nanoseconds delay) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await dependencies_.sleep(delay);
  co_await cancellationPoint();
  recoveryPending_ = false;
  // From here the recovery restarts the server as the owner would, and a
  // stop ends that start the way it ends the owner's, between two steps.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  if (manualStopRequested_) co_return;
  co_await stopServer(false);
  if (manualStopRequested_) co_return;
  co_await startServer();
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
//
// Each loop turns throw_if_cancelled off and looks at its cancellation
// between its steps, so a stop never leaves a reading half published; a
// call the cancellation cut short is the loop's end, not a failure.

void HostRuntime::startLoops() {
  auto self = shared_from_this();
  loops_.spawn([self] { return self->pairingLoop(); });
  loops_.spawn([self] { return self->statusLoop(); });
  loops_.spawn([self] { return self->networkLoop(); });
}

asio::awaitable<void> HostRuntime::pairingLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (auto store = pairingStore_) {
      std::optional<std::string> failure;
      try {
        const bool enabled = co_await store->isPairingEnabled();
        auto code = co_await store->currentPairingCode();
        auto pausedUntil = co_await store->pairingPausedUntil();
        auto clients = co_await store->pairedClientSummaries();
        co_await cancellationPoint();
        snapshot_.pairingEnabled = enabled;
        snapshot_.pairingCode = std::move(code);
        snapshot_.pairingPausedUntil = pausedUntil;
        snapshot_.pairedClients = std::move(clients);
        publishSnapshot();
      } catch (const std::exception& error) {
        failure = truncatedMessage(error.what());
      }
      co_await cancellationPoint();
      if (failure) log_.warning("pairing state unavailable: " + *failure);
    }
    co_await dependencies_.sleep(kPairingPeriod);
    co_await cancellationPoint();
  }
}

asio::awaitable<void> HostRuntime::statusLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    std::map<std::string, std::size_t> counts;
    std::map<std::string, std::string> owners;
    if (auto registry = streamRegistry_) counts = co_await registry->viewerCounts();
    if (auto locks = controlLocks_) owners = co_await locks->lockOwners();
    co_await cancellationPoint();
    snapshot_.viewerCounts = std::move(counts);
    snapshot_.lockOwners = std::move(owners);
    // A capture that could not start for a session (or started again) shows in the checks.
    snapshot_.startupHealth =
        HostRuntimeHealth::withCaptureFailure(std::move(snapshot_.startupHealth), captureFailure(), dependencies_.wallNow());
    publishSnapshot();
    co_await dependencies_.sleep(kStatusPeriod);
    co_await cancellationPoint();
  }
}

asio::awaitable<void> HostRuntime::networkLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The start that began the loop has just refreshed from its own reading:
  // the loop's first round is a pause, and a change since that reading rang.
  for (;;) {
    co_await networkPause();
    co_await cancellationPoint();
    std::optional<std::string> failure;
    try {
      co_await refreshNetwork();
    } catch (const std::exception& error) {
      failure = truncatedMessage(error.what());
    }
    co_await cancellationPoint();
    if (failure) log_.warning("network refresh failed: " + *failure);
  }
}

asio::awaitable<void> HostRuntime::networkPause() {
  if (!networkWoken_) {
    auto waiting = waitForNetworkChange();
    co_await withDeadline(std::move(waiting), kNetworkPeriod, dependencies_.sleep);
  }
  networkWoken_ = false;
}

asio::awaitable<void> HostRuntime::waitForNetworkChange() {
  // On the strand: nothing can ring between this test and the wait.
  if (networkWoken_) co_return;
  co_await networkWake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

void HostRuntime::networkChanged() {
  asio::post(strand_, [self = shared_from_this()] {
    self->networkWoken_ = true;
    self->networkWake_.cancel();
  });
}

// ---- Network refresh and health

asio::awaitable<void> HostRuntime::refreshNetworkInfo() {
  return call(&HostRuntime::refreshNetwork);
}

asio::awaitable<void> HostRuntime::refreshNetwork() { return refreshNetworkFrom(std::nullopt); }

asio::awaitable<void> HostRuntime::refreshNetworkFrom(std::optional<NetworkReading> reading) {
  ++refreshesInFlight_;
  std::exception_ptr failure;
  try {
    co_await refreshNetworkInfoSteps(std::move(reading));
  } catch (...) {
    failure = std::current_exception();
  }
  if (--refreshesInFlight_ == 0) wakeAll(refreshWaiters_);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> HostRuntime::refreshNetworkInfoSteps(std::optional<NetworkReading> given) {
  const HostNetworkInfo previous = snapshot_.networkInfo;
  if (!given) {
    auto fetchNetworkInfo = dependencies_.fetchNetworkInfo;
    auto frameworksAvailable = dependencies_.frameworksAvailable;
    auto iceConfigured = dependencies_.iceConfigured;
    auto read = [fetchNetworkInfo, frameworksAvailable, iceConfigured] {
      return NetworkReading{fetchNetworkInfo(), frameworksAvailable(), iceConfigured()};
    };
    given = co_await runOn(dependencies_.blocking, std::move(read));
  }
  const NetworkReading reading = std::move(*given);
  const HostNetworkInfo& network = reading.network;
  snapshot_.networkInfo = network;
  publishSnapshot();
  computeHealthChecks(network, reading.frameworksAvailable, reading.iceConfigured);
  if (network != previous) {
    log_.info("network info updated lan=[" + HostRuntimeHealth::addressList(network.lan) + "] tailscale=[" +
              HostRuntimeHealth::addressList(network.tailscale) + "] dns=" + network.tailscaleDNSName.value_or("none"));
    if (network.interfaceError) log_.warning("cannot read the network interfaces: " + *network.interfaceError);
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
  return call(&HostRuntime::recheckICEServers);
}

asio::awaitable<void> HostRuntime::recheckICEServers() {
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
       .keepAliveFailure = keepAliveFailure(),
       .tlsTrouble = tlsTrouble_,
       .pairingTrouble = pairingTrouble_,
       .captureFailure = captureFailure()});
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

std::optional<HostRuntimeHealth::CaptureFailure> HostRuntime::captureFailure() const {
  if (!dependencies_.captureFailure) return std::nullopt;
  return dependencies_.captureFailure();
}

asio::awaitable<std::string> HostRuntime::diagnosticsReport(std::string screenRecording) {
  return call(&HostRuntime::writeDiagnosticsReport, std::move(screenRecording));
}

std::string HostRuntime::writeDiagnosticsReport(const std::string& screenRecording) const {
  return HostRuntimeHealth::diagnosticsReport(snapshot_, {.appVersion = dependencies_.appVersion,
                                                          .appBuild = dependencies_.appBuild,
                                                          .screenRecording = screenRecording,
                                                          .startupLogPath = startupLog_.url()});
}

// ---- Owner operations

asio::awaitable<void> HostRuntime::setPairingEnabled(bool enabled) {
  return call(&HostRuntime::storePairingEnabled, enabled);
}

asio::awaitable<void> HostRuntime::storePairingEnabled(bool enabled) {
  auto store = pairingStore_;
  if (!store) co_return;
  co_await store->setPairingEnabled(enabled);
  auto code = co_await store->currentPairingCode();
  snapshot_.pairingEnabled = enabled;
  snapshot_.pairingCode = std::move(code);
  publishSnapshot();
}

asio::awaitable<void> HostRuntime::refreshPairedClients() {
  std::vector<PairedClientSummary> clients;
  if (auto store = pairingStore_) clients = co_await store->pairedClientSummaries();
  snapshot_.pairedClients = std::move(clients);
  publishSnapshot();
}

asio::awaitable<void> HostRuntime::updateClientRole(std::string clientID, HostClientRole role) {
  return call(&HostRuntime::changeClientRole, std::move(clientID), role);
}

asio::awaitable<void> HostRuntime::changeClientRole(std::string clientID, HostClientRole role) {
  auto server = server_;
  if (!server) co_return;
  co_await server->setRole(role, clientID);
  co_await refreshPairedClients();
}

asio::awaitable<void> HostRuntime::revokeClient(std::string clientID) {
  return call(&HostRuntime::revokePairedClient, std::move(clientID));
}

asio::awaitable<void> HostRuntime::revokePairedClient(std::string clientID) {
  auto server = server_;
  if (!server) co_return;
  co_await server->revokeClient(clientID);
  co_await refreshPairedClients();
}

asio::awaitable<std::map<std::string, SessionStatsResponse>> HostRuntime::sessionStatsBySimulator() {
  return call(&HostRuntime::collectSessionStats);
}

asio::awaitable<std::map<std::string, SessionStatsResponse>> HostRuntime::collectSessionStats() {
  std::map<std::string, SessionStatsResponse> stats;
  auto server = server_;
  auto registry = streamRegistry_;
  if (!server || !registry) co_return stats;
  auto streams = co_await registry->allStreams();
  for (const auto& stream : streams) {
    auto streamStats = co_await server->sessionStats(stream.id);
    if (streamStats) stats.insert_or_assign(stream.udid, std::move(*streamStats));
  }
  co_return stats;
}

asio::awaitable<void> HostRuntime::regeneratePairingCode() {
  return call(&HostRuntime::publishPairingCode, PairingCodeChoice::newCode);
}

asio::awaitable<void> HostRuntime::ensurePairingCode() {
  return call(&HostRuntime::publishPairingCode, PairingCodeChoice::validCode);
}

asio::awaitable<void> HostRuntime::publishPairingCode(PairingCodeChoice choice) {
  auto store = pairingStore_;
  if (!store) co_return;
  std::optional<std::string> code;
  if (choice == PairingCodeChoice::newCode) {
    code = co_await store->rotatePairingCode();
  } else {
    code = co_await store->currentPairingCode();
  }
  snapshot_.pairingCode = std::move(code);
  publishSnapshot();
}

asio::awaitable<std::size_t> HostRuntime::countBootedSimulators() {
  // The Xcode the runtime resolved; before a start has resolved one (the
  // first-run window asks as it opens), the one a start would choose. The
  // count runs on the caller's executor: it blocks nothing of the runtime's.
  const auto snapshot = co_await this->snapshot();
  std::string developerDir;
  if (snapshot.xcodeInfo) {
    developerDir = snapshot.xcodeInfo->path;
  } else if (auto resolveXcode = dependencies_.resolveXcode) {
    auto resolve = [resolveXcode]() -> std::string {
      try {
        return resolveXcode().chosen().path;
      } catch (const std::exception&) {
        return {};  // no Xcode: the count fails as the tools do without one
      }
    };
    developerDir = co_await runOn(dependencies_.blocking, std::move(resolve));
  }
  auto countBootedTargets = dependencies_.countBootedTargets;
  co_return co_await countBootedTargets(developerDir);
}

asio::awaitable<void> HostRuntime::setBindMode(HostNetworkBinding bindMode) {
  return call(&HostRuntime::applyBindMode, bindMode);
}

asio::awaitable<void> HostRuntime::applyBindMode(HostNetworkBinding bindMode) {
  snapshot_.bindMode = bindMode;
  publishSnapshot();
  if (auto server = server_) co_await server->updateBindMode(bindMode);
  co_await refreshNetwork();
}

asio::awaitable<HostSimulatorAccess> HostRuntime::simulatorAccess(std::string udid) {
  return call(&HostRuntime::readSimulatorAccess, std::move(udid));
}

asio::awaitable<HostSimulatorAccess> HostRuntime::readSimulatorAccess(std::string udid) {
  auto store = pairingStore_;
  if (!store) co_return HostSimulatorAccess{};
  co_return co_await store->simulatorAccess(udid);
}

asio::awaitable<bool> HostRuntime::setSimulatorAccess(std::string udid, bool streamAllowed, bool controlAllowed) {
  return call(&HostRuntime::applySimulatorAccess, std::move(udid), streamAllowed, controlAllowed);
}

asio::awaitable<bool> HostRuntime::applySimulatorAccess(std::string udid, bool streamAllowed, bool controlAllowed) {
  auto server = server_;
  if (!server) co_return false;
  HostSimulatorAccess access;
  access.streamAllowed = streamAllowed;
  access.controlAllowed = controlAllowed;
  co_await server->setSimulatorAccess(access, udid);
  co_return true;
}

asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>> HostRuntime::simulatorThumbnails(
    std::vector<std::string> udids) {
  return call(&HostRuntime::cachedThumbnails, std::move(udids));
}

asio::awaitable<std::map<std::string, std::vector<std::uint8_t>>> HostRuntime::cachedThumbnails(
    std::vector<std::string> udids) {
  std::map<std::string, std::vector<std::uint8_t>> images;
  auto manager = thumbnails_.manager;
  if (!manager) co_return images;
  for (const auto& udid : udids) {
    auto cached = co_await manager->cachedThumbnail(udid);
    if (cached) images.emplace(udid, std::move(cached->data));
  }
  co_return images;
}

asio::awaitable<std::vector<SimulatorTargetSummary>> HostRuntime::simulatorTargets() {
  return call(&HostRuntime::fetchSimulatorTargets);
}

asio::awaitable<std::vector<SimulatorTargetSummary>> HostRuntime::fetchSimulatorTargets() {
  if (!snapshot_.xcodeInfo) {
    throw std::runtime_error("No complete Xcode has been resolved yet.");
  }
  auto fetch = dependencies_.fetchTargets;
  if (!fetch) co_return std::vector<SimulatorTargetSummary>{};
  const std::string developerDir = snapshot_.xcodeInfo->path;
  co_return co_await fetch(developerDir);
}

asio::awaitable<void> HostRuntime::disconnectSimulator(std::string udid) {
  return call(&HostRuntime::stopSimulatorStreams, std::move(udid));
}

asio::awaitable<void> HostRuntime::stopSimulatorStreams(std::string udid) {
  auto server = server_;
  if (!server) co_return;
  co_await server->stopStreams(udid);
}

asio::awaitable<void> HostRuntime::setSimulatorThumbnailUpdatesEnabled(bool enabled) {
  return call(&HostRuntime::applyThumbnailUpdates, enabled);
}

asio::awaitable<void> HostRuntime::applyThumbnailUpdates(bool enabled) {
  simulatorThumbnailUpdatesEnabled_ = enabled;
  auto manager = thumbnails_.manager;
  if (!manager) co_return;
  const std::string consumer(kSimulatorsPanelConsumer);
  if (enabled) {
    co_await manager->addConsumer(consumer);
  } else {
    co_await manager->removeConsumer(consumer);
  }
}

}  // namespace tessaran
