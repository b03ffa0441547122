// host_runtime_dependencies.h: everything the host runtime reaches outside
// itself, as one record of functions, so that tests can replace the machine
// (network, Xcode, identity files, the server's listener) and the clock.
//
// HostRuntimeServer is what the runtime needs of a server it built; the live
// one wraps HostHTTPServer. liveHostRuntimeDependencies() gives the real
// functions for tessaran-host (host_runtime_live.cpp).
//
// Functions marked "blocking" run on `blocking`, never on the runtime's
// strand; the awaitable ones are awaited on the strand.
//
//   auto dependencies = liveHostRuntimeDependencies(options, io.get_executor(), blocking.get_executor());
//   auto runtime = HostRuntime::create(io.get_executor(), name, std::move(dependencies));
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/deadline.h"
#include "base/clock/clock.h"
#include "host_app/host_app_options.h"
#include "host_app/host_runtime_health.h"
#include "host_core/host_environment_validator.h"
#include "host_core/host_network.h"
#include "host_core/host_pairing_store.h"
#include "host_core/pairing_records.h"
#include "host_services/host_bonjour_info.h"
#include "host_services/host_http_server.h"
#include "host_services/host_identity.h"
#include "host_services/host_identity_store.h"
#include "host_services/host_tls_identity.h"
#include "models/session_messages.h"
#include "models/session_stats.h"

namespace tessaran {

// A server the runtime built, as the runtime drives it.
class HostRuntimeServer {
 public:
  virtual ~HostRuntimeServer() = default;
  // Listens (nothing: any free port) and returns the bound port; throws when
  // it cannot. Listener events go to the handler the server was built with.
  virtual asio::awaitable<std::uint16_t> start(std::optional<std::uint16_t> port) = 0;
  // The same on a port opened ahead (HostRuntimeDependencies::openPort),
  // whose waiting connections it serves first; a failed start closes it.
  virtual asio::awaitable<std::uint16_t> start(HostHTTPServer::ListeningSocket opened) = 0;
  virtual asio::awaitable<void> stop() = 0;
  virtual asio::awaitable<void> updateBindMode(HostNetworkBinding bindMode) = 0;
  virtual asio::awaitable<void> updateBonjourInfo(HostBonjourInfo info) = 0;
  // The owner's operations on paired clients and simulators; `clientID` is a
  // client's non-secret id.
  virtual asio::awaitable<void> setRole(HostClientRole role, std::string clientID) = 0;
  virtual asio::awaitable<void> revokeClient(std::string clientID) = 0;
  virtual asio::awaitable<void> setSimulatorAccess(HostSimulatorAccess access, std::string udid) = 0;
  virtual asio::awaitable<void> stopStreams(std::string udid) = 0;
  virtual asio::awaitable<std::optional<SessionStatsResponse>> sessionStats(std::string sessionID) = 0;
};

// The thumbnail manager of one server run, how to start its background
// refresh once the server listens, and how to stop all its work.
struct HostRuntimeThumbnails {
  std::shared_ptr<ThumbnailManager> manager;
  std::function<asio::awaitable<void>()> startBackgroundRefresh;
  std::function<asio::awaitable<void>()> stopAll;
};

struct HostRuntimeDependencies {
  // Where blocking work runs (file and keyring access, child processes).
  asio::any_io_executor blocking;
  // Sleeps of the loops and of recovery (a manual sleeper in tests).
  SleepFunction sleep;
  WallNow wallNow = [] { return std::chrono::system_clock::now(); };
  ContinuousNow continuousNow = ContinuousClock::now;

  // host-startup.log in the data folder.
  std::filesystem::path startupLogPath;
  // The port tried first; any free port when it cannot be had.
  std::uint16_t preferredPort = HostAppOptions::kDefaultPort;
  // The address the server listens on: only what it accepts is advertised.
  std::string listenAddress = "::";
  // The build's version and build number, for the diagnostics report.
  std::optional<std::string> appVersion;
  std::optional<std::string> appBuild;

  // Blocking. The host's addresses now; never fails.
  std::function<HostNetworkInfo()> fetchNetworkInfo;
  // Blocking. The Xcode search on the process environment, every candidate with its outcome.
  std::function<HostXcodeResolution()> resolveXcode;
  // Blocking. Throws HostEnvironmentError when the simulator frameworks do
  // not load from the developer directory.
  std::function<void(const std::string& developerDir)> preflightFrameworks;
  // Blocking. Whether the capture frameworks can be loaded.
  std::function<bool()> frameworksAvailable;
  // How many booted simulators there are as targets; throws when unknown.
  std::function<asio::awaitable<std::size_t>(const std::string& developerDir)> countBootedTargets;
  // The booted simulators as targets, for the owner's simulator grid; throws when unknown.
  std::function<asio::awaitable<std::vector<SimulatorTargetSummary>>(const std::string& developerDir)> fetchTargets;
  // Blocking. The host identity and the TLS identity, loaded or created in
  // the data folder; both throw when they cannot (a HostIdentityError with
  // a trouble() when the TLS identity is kept but cannot be opened).
  // `network` gives the addresses a new certificate names (it may wait for
  // their fetch): a stored identity loads without asking. The TLS load says
  // what it had to set aside, for the health checks.
  std::function<HostIdentity()> loadOrCreateIdentity;
  std::function<HostTLSIdentityLoad(const std::function<HostNetworkInfo()>& network)> loadOrCreateTLSIdentity;
  // Blocking. The pairing store of that host id, its state loaded.
  std::function<std::shared_ptr<HostPairingStore>(asio::any_io_executor executor, const std::string& hostID)>
      makePairingStore;
  // The thumbnail manager for a developer directory; absent members: none.
  std::function<HostRuntimeThumbnails(const std::string& developerDir, std::shared_ptr<HostStreamRegistry> streams)>
      makeThumbnails;
  // Blocking. Opens the listening port (nothing: any free port) before the
  // server is built, so clients connect while the rest of the start runs;
  // their requests wait for the server. Throws std::system_error when it
  // cannot. Absent: the server opens its port itself once it is built.
  std::function<HostHTTPServer::ListeningSocket(std::optional<std::uint16_t> port)> openPort;
  // The server from what start built (collaborators.inventory left to the
  // builder) for a developer directory. Throws when it cannot be made.
  std::function<std::shared_ptr<HostRuntimeServer>(HostHTTPServer::Collaborators collaborators,
                                                   const std::string& developerDir)>
      makeServer;

  // The tailnet serve proxy: the public port when serving is on for that
  // bind mode (nothing: no public scheme or port).
  std::function<std::optional<std::uint16_t>(HostNetworkBinding bindMode)> tailscaleServePort;
  std::function<asio::awaitable<void>(std::uint16_t localPort, bool tls, HostNetworkBinding bindMode)>
      enableTailscaleServe;
  std::function<asio::awaitable<void>()> disableTailscaleServe;
  // The ICE servers sessions get (never fails; may be empty), and whether the
  // owner's ICE settings are complete.
  std::function<asio::awaitable<std::vector<SessionICEServer>>()> resolveICEServers;
  std::function<bool()> iceConfigured;
  // Why the keep-alive unit could not be updated at launch (health checks);
  // quick, any thread. Absent: never.
  std::function<std::optional<std::string>()> keepAliveFailure;
  // The simulator whose capture last could not start for a session, and why
  // (the "capture" health check, read once a second while the server runs);
  // quick, any thread. Absent: never.
  std::function<std::optional<HostRuntimeHealth::CaptureFailure>()> captureFailure;
  // Blocking. What a start leaves until its port is open, posted once the
  // start has ended (loading the streams' peer layer). Absent: nothing.
  std::function<void()> afterListening;
  // Quick, on the runtime's strand. Called at every start once its first
  // step has ended, whether the port opened or the start fails without it,
  // and before the steps beside each other begin (the threads for those
  // start here, so the port does not wait for theirs). Absent: nothing.
  std::function<void()> portSettled;
};

// The runtime's view of a real HTTP server.
std::shared_ptr<HostRuntimeServer> makeHostRuntimeServer(std::shared_ptr<HostHTTPServer> server);

// The functions of this machine for tessaran-host's options: the data and
// secrets folders, listen address and announcement of `options`.
// Services run on `executor`, blocking work on `blocking`; the server's
// connections on `connectionLoops` (HostHTTPServer::Settings::connectionExecutors).
HostRuntimeDependencies liveHostRuntimeDependencies(const HostAppOptions& options, asio::any_io_executor executor,
                                                    asio::any_io_executor blocking,
                                                    std::vector<asio::any_io_executor> connectionLoops = {});

}  // namespace tessaran
