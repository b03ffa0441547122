// The host runtime's dependencies on this machine: the data folder and the
// secret store of tessaran-host's options, the stand-in simulator toolchain
// under the tool root, and the HTTP server.

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "host_app/build_info.h"
#include "host_app/capture_frameworks.h"
#include "host_app/capture_start_failures.h"
#include "host_app/gst_peer_module.h"
#include "host_app/host_runtime_dependencies.h"
#include "host_app/host_thumbnails.h"
#include "host_app/ice_server_resolution.h"
#include "host_app/settings_defaults.h"
#include "host_app/shared_device_list.h"
#include "host_app/tailscale_serve_proxy.h"
#include "host_app/truncated_message.h"
#include "host_core/host_inventory_service.h"
#include "host_core/host_keychain.h"
#include "host_core/host_network_inspector.h"
#include "host_core/host_pairing_persistence.h"
#include "host_core/screen_capture_window_source.h"
#include "host_core/simulator_framework_loader.h"
#include "host_services/fb_simulator_hid_command_queue.h"
#include "host_services/host_http_routes.h"
#include "host_services/host_identity_store.h"
#include "host_services/host_inventory_adapter.h"
#include "host_services/host_webrtc_session_manager.h"
#include "host_services/host_webrtc_session_manager_dependencies.h"
#include "host_app/host_startup_log.h"
#include "logging/log.h"
#include "platform/bonjour/bonjour_advertiser.h"
#include "platform/defaults/user_defaults.h"
#include "platform/secrets/file_secret_store.h"
#include "webrtc/screen_content_encoder.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;

// The inventory's command time-out (thumbnails, server, target discovery).
constexpr auto kInventoryTimeout = 6s;

const Log& runtimeLog() {
  static const Log log("host-runtime");
  return log;
}

// The process environment with the developer directory given, for checks
// that read it (never written into the process's own environment).
std::map<std::string, std::string> environmentFor(const std::string& developerDir) {
  auto environment = currentEnvironment();
  environment["DEVELOPER_DIR"] = developerDir;
  return environment;
}

// Every inventory of the host lists the devices through `devices`: pollers
// that ask at the same moment share one simctl run.
std::shared_ptr<SimulatorInventory> makeInventory(const std::string& developerDir, asio::any_io_executor blocking,
                                                  const std::shared_ptr<SharedDeviceList>& devices) {
  SimctlRunner runner{.timeout = kInventoryTimeout,
                      .developerDir = developerDir,
                      .blockingExecutor = blocking,
                      .runProcess = devices->function()};
  // The frameworks check reads the developer directory from the environment
  // it is handed: the process's own holds none.
  FBSimulatorControlRuntime runtime(
      {.blockingExecutor = blocking, .environment = [developerDir] { return environmentFor(developerDir); }});
  return std::make_shared<HostInventoryAdapter>(
      HostInventoryService(std::move(runner), std::make_shared<ScreenCaptureWindowSource>(blocking), std::move(runtime)));
}

// The streaming session manager: captures and stream sessions on one capture
// strand, their peers on webrtcbin (gathering on the given addresses, or on
// every usable one when none are given), blocking capture work and logind's
// sleep inhibitor on the pool.
using SessionManagerBuilder = decltype(HostHTTPServer::Builders::makeSessionManager);

SessionManagerBuilder makeSessionManagerBuilder(asio::any_io_executor executor, asio::any_io_executor blocking,
                                                std::vector<std::string> iceLocalAddresses, GstRtcPeerModule peerLayer,
                                                std::string developerDir,
                                                std::shared_ptr<CaptureStartFailures> captureFailures) {
  // The tools a capture runs (simctl's screenshots) use the start's
  // developer folder; nothing puts it in the process environment.
  EnvironmentLookup environment = [developerDir](std::string_view name) -> std::optional<std::string> {
    if (name == "DEVELOPER_DIR") return developerDir;
    return processEnvironment(name);
  };
  return [executor, blocking, iceLocalAddresses, peerLayer, environment, captureFailures](
             std::shared_ptr<SimulatorInventory> inventory, std::shared_ptr<HostCommandQueue> simctl,
             std::shared_ptr<HostCommandQueue> hid, std::shared_ptr<HostControlLockManager> locks,
             std::shared_ptr<SimulatorLogStreamer> logStreamer) -> std::shared_ptr<StreamingSessionManager> {
    HostCaptureExecutors captureExecutors{asio::make_strand(executor), blocking};
    return HostWebRTCSessionManager::create(
        executor,
        {.inventory = std::move(inventory),
         .simctlQueue = std::move(simctl),
         .hidQueue = std::move(hid),
         .controlLocks = std::move(locks),
         .logStreamer = std::move(logStreamer)},
        {.mainStrand = captureExecutors.strand,
         .captures = makeHostStreamCaptureFactory(captureExecutors),
         .makePeerFactory = peerLayer.peerFactory({.iceLocalAddresses = iceLocalAddresses}),
         .makeScreenContentEncoderFactory = []() -> std::shared_ptr<IVideoEncoderFactory> {
           return std::make_shared<ScreenContentEncoderFactory>(nullptr);
         },
         .activity = makeLogindStreamingActivityProvider(),
         .blocking = blocking,
         .environment = environment,
         .captureStarts = [captureFailures](const std::string& udid, const std::optional<std::string>& failure) {
           captureFailures->note(udid, failure);
         }});
  };
}

// The runtime's view of an HTTP server.
class LiveRuntimeServer final : public HostRuntimeServer {
 public:
  explicit LiveRuntimeServer(std::shared_ptr<HostHTTPServer> server) : server_(std::move(server)) {}

  asio::awaitable<std::uint16_t> start(std::optional<std::uint16_t> port) override { return server_->start(port); }
  asio::awaitable<std::uint16_t> start(HostHTTPServer::ListeningSocket opened) override {
    return server_->start(std::move(opened));
  }
  asio::awaitable<void> stop() override { return server_->stop(); }
  asio::awaitable<void> updateBindMode(HostNetworkBinding bindMode) override {
    return server_->updateBindMode(bindMode);
  }
  asio::awaitable<void> updateBonjourInfo(HostBonjourInfo info) override {
    return server_->updateBonjourInfo(std::move(info));
  }
  asio::awaitable<void> setRole(HostClientRole role, std::string clientID) override {
    co_await server_->setRole(role, std::move(clientID));
  }
  asio::awaitable<void> revokeClient(std::string clientID) override {
    return server_->revokeClient(std::move(clientID));
  }
  asio::awaitable<void> setSimulatorAccess(HostSimulatorAccess access, std::string udid) override {
    return server_->setSimulatorAccess(access, std::move(udid));
  }
  asio::awaitable<void> stopStreams(std::string udid) override { return server_->stopStreams(std::move(udid)); }
  asio::awaitable<std::optional<SessionStatsResponse>> sessionStats(std::string sessionID) override {
    return server_->sessionStats(std::move(sessionID));
  }

 private:
  std::shared_ptr<HostHTTPServer> server_;
};

}  // namespace

std::shared_ptr<HostRuntimeServer> makeHostRuntimeServer(std::shared_ptr<HostHTTPServer> server) {
  return std::make_shared<LiveRuntimeServer>(std::move(server));
}

HostRuntimeDependencies liveHostRuntimeDependencies(const HostAppOptions& options, asio::any_io_executor executor,
                                                    asio::any_io_executor blocking,
                                                    std::vector<asio::any_io_executor> connectionLoops) {
  std::shared_ptr<secrets::SecretStore> secretStore;
  if (options.secretsDirectory) {
    secretStore = std::make_shared<secrets::FileSecretStore>(*options.secretsDirectory);
  } else {
    secretStore = std::shared_ptr<secrets::SecretStore>(&secrets::defaultSecretStore(), [](secrets::SecretStore*) {});
  }
  const std::filesystem::path dataDirectory = options.dataDirectory;
  auto identityStore = [dataDirectory, secretStore] {
    return HostIdentityStore(
        dataDirectory, HostSecretDataStore::keychain(std::string(HostIdentityStore::kTLSPasswordService), *secretStore),
        std::string(HostIdentityStore::kTLSPasswordAccount));
  };

  const auto devices = std::make_shared<SharedDeviceList>();
  // Kept across the servers of the run: what the health checks say of captures.
  const auto captureFailures = std::make_shared<CaptureStartFailures>();
  // Loaded in the background once the port is open, or by the first stream
  // if that comes sooner.
  const GstRtcPeerModule peerLayer(gstRtcPeerModulePath());
  HostRuntimeDependencies dependencies;
  dependencies.afterListening = [peerLayer] { peerLayer.preload(); };
  dependencies.blocking = blocking;
  dependencies.sleep = steadySleep();
  dependencies.startupLogPath = dataDirectory / HostStartupLog::kFileName;
  dependencies.preferredPort = options.port;
  dependencies.appVersion = buildAppVersion();

  dependencies.listenAddress = options.listenAddress;
  dependencies.fetchNetworkInfo = [] { return HostNetworkInspector{}.fetchInfoNow(); };
  dependencies.resolveXcode = [] { return HostEnvironmentValidator::live().resolveXcode(currentEnvironment()); };
  dependencies.preflightFrameworks = [](const std::string& developerDir) {
    HostFBSimulatorControlFrameworks::preflight(environmentFor(developerDir));
  };
  dependencies.frameworksAvailable = captureFrameworksAvailable;
  dependencies.captureFailure = [captureFailures] { return captureFailures->latest(); };
  dependencies.countBootedTargets = [blocking, devices](std::string developerDir) -> asio::awaitable<std::size_t> {
    auto inventory = makeInventory(developerDir, blocking, devices);
    auto targets = co_await inventory->fetchTargets(false);
    co_return targets.size();
  };
  dependencies.fetchTargets =
      [blocking, devices](std::string developerDir) -> asio::awaitable<std::vector<SimulatorTargetSummary>> {
    auto inventory = makeInventory(developerDir, blocking, devices);
    co_return co_await inventory->fetchTargets(false);
  };
  dependencies.loadOrCreateIdentity = [identityStore] { return identityStore().loadOrCreateIdentityForOwner(); };
  dependencies.loadOrCreateTLSIdentity = [identityStore](const std::function<HostNetworkInfo()>& fetchNetwork) {
    return identityStore().loadTLSIdentity([&fetchNetwork] {
      const HostNetworkInfo network = fetchNetwork();
      HostIdentityStore::CertificateNetworkNames names;
      for (const auto& address : network.lan) names.lanAddresses.push_back(address.address);
      for (const auto& address : network.tailscale) names.tailscaleAddresses.push_back(address.address);
      return names;
    });
  };
  dependencies.makePairingStore = [dataDirectory, secretStore](asio::any_io_executor executor,
                                                               const std::string& hostID) {
    return HostPairingStore::create(
        executor,
        {.hostID = hostID,
         .persistence = HostPairingPersistence::file(
             dataDirectory / ("pairing-state-" + hostID + ".json"), hostID,
             HostSecretDataStore::keychain(std::string(HostPairingPersistence::kKeyService), *secretStore))});
  };

  dependencies.makeThumbnails = [executor, blocking, devices](const std::string& developerDir,
                                                     std::shared_ptr<HostStreamRegistry> streams) {
    // The refresh's two device lists are one even when they do not overlap;
    // the other inventories still get a list no older than their request.
    auto refreshDevices = std::make_shared<SharedDeviceList>(devices->function(), kHostThumbnailDeviceListReuse,
                                                             [] { return ContinuousClock::now(); });
    auto manager = makeHostThumbnailManager(executor, blocking, makeInventory(developerDir, blocking, refreshDevices),
                                            std::move(streams));
    return HostRuntimeThumbnails{
        .manager = manager,
        .startBackgroundRefresh = [manager] { return manager->startBackgroundRefresh(); },
        .stopAll = [manager] { return manager->stopAll(); },
    };
  };

  const std::string listenAddress = options.listenAddress;
  const bool advertise = options.advertise;
  const std::vector<std::string> iceLocalAddresses = options.iceLocalAddresses;
  dependencies.makeServer = [executor, blocking, devices, listenAddress, advertise, iceLocalAddresses, peerLayer,
                              connectionLoops, captureFailures](HostHTTPServer::Collaborators collaborators,
                                               const std::string& developerDir) -> std::shared_ptr<HostRuntimeServer> {
    collaborators.inventory = makeInventory(developerDir, blocking, devices);
    HostHTTPServer::Settings settings;
    settings.listenAddress = listenAddress;
    settings.connectionExecutors = connectionLoops;
    settings.logStreamer.developerDir = developerDir;
    settings.routes = HostRoutes::standardRoutes();
    settings.channelRoutes = HostRoutes::standardChannels();
    if (advertise) {
      settings.advertiser = makeAvahiAdvertiser([](std::string_view line) {
        runtimeLog().warning("network announcement", LogMetadata{{"detail", truncatedMessage(line)}});
      });
    }
    auto preflight = [developerDir] { HostFBSimulatorControlFrameworks::preflight(environmentFor(developerDir)); };
    HostHTTPServer::Builders builders{
        .makeHIDQueue = makeHIDCommandQueueBuilder(executor, blocking, preflight),
        .makeSessionManager =
            makeSessionManagerBuilder(executor, blocking, iceLocalAddresses, peerLayer, developerDir, captureFailures)};
    return makeHostRuntimeServer(
        HostHTTPServer::create(executor, std::move(collaborators), std::move(settings), std::move(builders)));
  };
  // One socket for each loop the server listens on: the port is asked
  // about once, with all of them open.
  dependencies.openPort = [listenAddress, sockets = connectionLoops.size()](std::optional<std::uint16_t> port) {
    return HostHTTPServer::ListeningSocket::open(listenAddress, port, sockets);
  };

  // The tailnet serve proxy, by the owner's settings; never under lanOnly,
  // whose filter its localhost connections would bypass.
  std::shared_ptr<UserDefaultsBacking> defaults = FileUserDefaults::standard();
  TailscaleServeProxy proxy({.defaults = defaults, .blockingExecutor = blocking});
  dependencies.tailscaleServePort = [defaults](HostNetworkBinding bindMode) -> std::optional<std::uint16_t> {
    if (bindMode == HostNetworkBinding::lanOnly || !tailscaleServeEnabledSetting(*defaults)) return std::nullopt;
    return tailscaleServePortSetting(*defaults);
  };
  // The proxy runs them in the order the runtime asks: a stop's take-back
  // comes after any serve asked for before it.
  dependencies.enableTailscaleServe = [proxy](std::uint16_t localPort, bool tls, HostNetworkBinding bindMode) {
    return proxy.enable(localPort, tls, bindMode);
  };
  dependencies.disableTailscaleServe = [proxy] { return proxy.disable(); };

  // The sessions' ICE servers from the owner's ICE settings.
  ICEServerResolver resolver{
      HostICEPreferencesStore(*defaults, HostKeychain(std::string(HostICEPreferencesStore::kKeychainService), *secretStore)),
      CloudflareTurnSettings::fromEnvironment(currentEnvironment())};
  dependencies.resolveICEServers = [resolver, blocking, defaults, secretStore] {
    return resolveICEServers(resolver, blocking);
  };
  dependencies.iceConfigured = [resolver, defaults, secretStore] { return resolver.store.isConfigured(); };
  return dependencies;
}

}  // namespace tessaran
