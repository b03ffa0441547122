/*
 * Builds the host's services, serves them and stops them again, all from one coroutine, serve(),
 * while runHeadlessHost() owns the I/O context, the blocking pool and the signal set it works
 * with. Two threads run the I/O context, so state shared between handlers needs a strand or an
 * atomic. Start-up runs in dependency order: addresses are read first because the certificate, the
 * announcement and the connect link use them, and the host identity comes before the pairing
 * store, whose file is named after it. After that serve() polls once a second until a signal or a
 * listener failure, and both leave through the same shutdown.
 */
#include "host_app/headless_host.h"

#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "host_app/build_info.h"
#include "host_app/connect_link.h"
#include "host_app/host_info_builders.h"
#include "host_app/host_thumbnails.h"
#include "host_app/ice_server_resolution.h"
#include "host_app/tailscale_serve_proxy.h"
#include "host_app/truncated_message.h"
#include "host_core/host_control_lock_manager.h"
#include "host_core/host_network_inspector.h"
#include "host_core/host_keychain.h"
#include "host_core/host_pairing_persistence.h"
#include "host_core/host_pairing_store.h"
#include "host_core/host_inventory_service.h"
#include "host_core/screen_capture_window_source.h"
#include "host_core/host_stream_registry.h"
#include "host_core/process_runner.h"
#include "host_core/simulator_framework_loader.h"
#include "host_services/fb_simulator_hid_command_queue.h"
#include "host_services/host_http_routes.h"
#include "host_services/host_http_server.h"
#include "host_services/host_identity.h"
#include "host_services/host_identity_store.h"
#include "host_services/host_inventory_adapter.h"
#include "host_services/host_webrtc_session_manager.h"
#include "webrtc/gst/gst_rtc_peer.h"
#include "webrtc/screen_content_encoder.h"
#include "host_core/simulator_log_streamer.h"
#include "host_services/simctl_command_queue.h"
#include "logging/log.h"
#include "models/pairing_input_security.h"
#include "net/host_http_server_error.h"
#include "platform/async/run_on.h"
#include "platform/bonjour/bonjour_advertiser.h"
#include "platform/defaults/user_defaults.h"
#include "platform/secrets/file_secret_store.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The longest wait between two looks at the pairing code and the listener flag, so a new code or a
// failed listener shows up to about a second late.
constexpr auto kPairingPollInterval = 1s;
constexpr auto kControlLockTimeout = 30s;
// For the inventory's simctl runs only; commands sent to a simulator start from the shorter limit
// below.
constexpr auto kSimctlTimeout = 6s;
// The simctl command fallback: a command line's default time-out, then how
// close drags and repeated keys may follow each other.
constexpr auto kSimctlCommandTimeout = 2s;
constexpr auto kSimctlDragInterval = 16ms;
constexpr auto kSimctlKeyCoalesceWindow = 30ms;
// Threads for work that blocks: simctl runs (16 at most at once elsewhere),
// the one walk over the simulator set that may be in flight, and the HID
// channel's framework futures.
constexpr std::size_t kBlockingThreads = 4;
constexpr std::string_view kFallbackDisplayName = "Tessaran Host";

// The log is made on first use, and the language guarantees that two I/O threads arriving together
// still make one.
const Log& appLog() {
  static const Log log("host-app");
  return log;
}

// Tries the option, then the machine's name, then the fixed name. An option the sanitiser turns
// down does not stop the start; it only moves on to the next source.
std::string displayName(const HostAppOptions& options) {
  if (options.displayName) {
    if (auto name = PairingInputSecurity::sanitizeDeviceName(*options.displayName)) return *name;
  }
  // gethostname may leave a cut-off name without a terminator. The buffer starts zeroed and the
  // call is told of 255 of its 256 bytes, so the last byte stays zero and the string_view below
  // always finds an end.
  char hostName[256] = {};
  if (::gethostname(hostName, sizeof hostName - 1) == 0) {
    if (auto name = PairingInputSecurity::sanitizeDeviceName(std::string_view(hostName))) return *name;
  }
  return std::string(kFallbackDisplayName);
}

// The host a phone on the network would use: the address the host listens
// on when it is one, else its first LAN address, else its first tailnet one.
std::string connectHost(const HostAppOptions& options, const HostNetworkInfo& network) {
  // The two wildcards mean every interface and are nothing a phone could connect to; a specific
  // address is used as it stands, even when the network lists are empty.
  if (options.listenAddress != "::" && options.listenAddress != "0.0.0.0") return options.listenAddress;
  // The lists have already been through reachableAddresses(), so the first entry is neither
  // loopback nor tied to an interface of this machine.
  if (!network.lan.empty()) return network.lan.front().address;
  if (!network.tailscale.empty()) return network.tailscale.front().address;
  // With no usable address the link works only on this machine.
  return "localhost";
}

// What the owner reads on standard output. Only the serving coroutine
// writes, one line group at a time, and flushes each so that a reader on a
// pipe sees it at once.
class Console {
 public:
  Console(std::ostream& out, std::string scheme, std::string host, std::uint16_t port, std::string name,
          std::optional<std::string> fingerprint)
      : out_(out),
        scheme_(std::move(scheme)),
        host_(std::move(host)),
        port_(port),
        name_(std::move(name)),
        fingerprint_(std::move(fingerprint)) {}

  void printStart(std::string_view version) {
    out_ << "Tessaran host " << version << " is running as \"" << name_ << "\".\n"
         << "  Port:          " << port_ << " (" << (scheme_ == "https" ? "HTTPS" : "HTTP") << ")\n"
         << "  Fingerprint:   " << fingerprint_.value_or("none (no TLS)") << "\n";
    out_.flush();
  }

  // Prints the code and its link when they differ from the last ones printed.
  void printPairingCode(const std::optional<std::string>& code, bool pairingEnabled) {
    // printedOnce_ forces the first print. Without it, a first call with no code and pairing on
    // would match the initial values of lastCode_ and lastEnabled_, and the owner would see
    // nothing.
    if (printedOnce_ && code == lastCode_ && pairingEnabled == lastEnabled_) return;
    lastCode_ = code;
    lastEnabled_ = pairingEnabled;
    std::optional<std::string> link;
    // Both conditions are needed: a code that exists while pairing is off gets no link, and the
    // line below then says "none".
    if (code && pairingEnabled) link = connectLink(scheme_, host_, port_, *code, name_, fingerprint_);
    if (!pairingEnabled) {
      out_ << "  Pairing code:  none (pairing of new devices is off)\n";
    } else if (!code) {
      out_ << "  Pairing code:  none (no code could be made; see the log)\n";
    } else {
      out_ << "  Pairing code:  " << *code << (printedOnce_ ? " (new)" : "") << "\n";
    }
    out_ << "  Connect link:  " << link.value_or("none") << "\n";
    if (!printedOnce_) out_ << "Stop the host with Ctrl-C.\n";
    out_.flush();
    // Set last because the "(new)" mark and the Ctrl-C hint above both test whether this call is
    // the first. The first print therefore has the hint and no mark, later ones the mark and no
    // hint.
    printedOnce_ = true;
  }

 private:
  // Not owned: the stream must outlive the console.
  std::ostream& out_;
  std::string scheme_;
  std::string host_;
  std::uint16_t port_;
  std::string name_;
  std::optional<std::string> fingerprint_;
  std::optional<std::string> lastCode_;
  bool lastEnabled_ = true;
  bool printedOnce_ = false;
};

// Takes its argument by value so that the coroutine frame holds its own copy; with a reference,
// the awaitable would depend on the provider's captured object still being there when it runs.
asio::awaitable<HostInfoV1> currentHostInfo(HostInfoV1 info) { co_return info; }

// ---- Network wiring, until the host runtime owns it: the addresses, the
// sessions' ICE servers and the Tailscale serve proxy. Everything here
// blocks on the pool kept for blocking work, never on the I/O threads.
class InterimNetworkWiring {
 public:
  InterimNetworkWiring(asio::any_io_executor blocking, secrets::SecretStore& secretStore)
      : blocking_(std::move(blocking)),
        defaults_(FileUserDefaults::standard()),
        ice_{HostICEPreferencesStore(*defaults_, HostKeychain(std::string(HostICEPreferencesStore::kKeychainService), secretStore)),
             CloudflareTurnSettings::fromEnvironment(currentEnvironment())},
        serveProxy_(std::make_shared<TailscaleServeProxy>(TailscaleServeProxy::Dependencies{.defaults = defaults_})) {}

  // The addresses a phone could reach: loopback and scoped (zoned) addresses are left out.
  asio::awaitable<HostNetworkInfo> reachableAddresses() {
    const HostNetworkInspector inspector;
    HostNetworkInfo info = co_await inspector.fetchInfo(blocking_);
    // A '%' introduces the name of an interface on this machine, which means nothing to another
    // device, so such an address would be useless in a link or an announcement.
    auto unreachable = [](const HostNetworkAddress& address) {
      return HostNetworkFilter::isLoopbackAddress(address.address) || address.address.find('%') != std::string::npos;
    };
    std::erase_if(info.lan, unreachable);
    std::erase_if(info.tailscale, unreachable);
    co_return info;
  }

  asio::awaitable<std::vector<SessionICEServer>> iceServers() { return resolveICEServers(ice_, blocking_); }

  // After the server listens; serving needs a tailnet address.
  asio::awaitable<void> startServing(const HostNetworkInfo& network, std::uint16_t port, HostNetworkBinding binding) {
    // stopServing() is still called after this early return; the proxy itself decides whether
    // there is anything to take back.
    if (network.tailscale.empty()) co_return;
    // The job holds the proxy by shared pointer and the rest by value, so it uses nothing of this
    // object while it runs on the pool.
    auto enable = [proxy = serveProxy_, port, binding] { proxy->enableIfNeeded(port, true, binding); };
    co_await runOn(blocking_, std::move(enable));
  }

  // Before the server stops: takes back only the mapping this host set up.
  asio::awaitable<void> stopServing() {
    auto disable = [proxy = serveProxy_] { proxy->disableIfNeeded(); };
    co_await runOn(blocking_, std::move(disable));
  }

 private:
  asio::any_io_executor blocking_;
  // Must stay declared before ice_ and serveProxy_: members are initialised in declaration order,
  // and both initialisers use it.
  std::shared_ptr<FileUserDefaults> defaults_;
  ICEServerResolver ice_;
  std::shared_ptr<TailscaleServeProxy> serveProxy_;
};
// ---- end of the interim network wiring


bool portIsTaken(const std::exception& error) {
  if (auto* serverError = dynamic_cast<const HostHTTPServerError*>(&error)) {
    return serverError->errorCase() == HostHTTPServerError::Case::listenerUnavailable;
  }
  if (auto* systemError = dynamic_cast<const std::system_error*>(&error)) {
    // A refused permission counts as taken too, since another port helps there as well: an
    // ordinary user asking for port 443 is commonly refused, then gets a free high port.
    return systemError->code() == std::errc::address_in_use || systemError->code() == std::errc::permission_denied;
  }
  return false;
}

// Listens on the port asked for, or on any free port when it is taken.
asio::awaitable<std::uint16_t> startServer(std::shared_ptr<HostHTTPServer> server, std::uint16_t port) {
  try {
    co_return co_await server->start(port);
  } catch (const std::exception& error) {
    // Port 0 already asked for any free port, so a second try would be the same request. Errors
    // that another port cannot cure go on to serve(), which reports them.
    if (port == 0 || !portIsTaken(error)) throw;
    appLog().warning("port taken; listening on any free port", LogMetadata{{"port", static_cast<std::int64_t>(port)}});
  }
  // The retry stands outside the handler because co_await is not allowed inside a catch block. It
  // happens once, and a failure here reaches the caller. The result is the port really bound:
  // asked for 8443 while that is taken, this might return 49731.
  co_return co_await server->start(std::uint16_t{0});
}

// The simctl runner, the window source and the simulator runtime all get the same blocking
// executor, so they share its few threads with the other blocking work.
std::shared_ptr<SimulatorInventory> makeInventory(const std::string& developerDir, asio::any_io_executor blocking) {
  SimctlRunner runner{.timeout = kSimctlTimeout, .developerDir = developerDir, .blockingExecutor = blocking};
  FBSimulatorControlRuntime runtime({.blockingExecutor = blocking});
  return std::make_shared<HostInventoryAdapter>(
      HostInventoryService(std::move(runner), std::make_shared<ScreenCaptureWindowSource>(blocking), std::move(runtime)));
}

// Where commands go: the simctl queue always, the HID queue (built by the
// server) when the simulator frameworks pass their preflight.
struct CommandBackends {
  std::shared_ptr<HostCommandQueue> simctl;
  std::function<std::shared_ptr<HostCommandQueue>()> makeHIDQueue;
};

// The simctl queue exists on return, while for HID only a builder is returned, which the server is
// given later.
CommandBackends makeCommandBackends(asio::any_io_executor executor, const std::string& developerDir,
                                    asio::any_io_executor blocking) {
  auto simctl = SimctlCommandQueue::create(
      executor,
      SimctlCommandExecutor{.timeout = kSimctlCommandTimeout, .developerDir = developerDir, .blockingExecutor = blocking},
      SimctlCommandBuilder{}, ContinuousClock::now, kSimctlDragInterval, kSimctlKeyCoalesceWindow);
  // Reads the environment when it is called, not here, so it sees the variables as they are at
  // that time.
  auto preflight = [] { HostFBSimulatorControlFrameworks::preflight(currentEnvironment()); };
  return {std::move(simctl), makeHIDCommandQueueBuilder(executor, blocking, std::move(preflight))};
}

// The streaming session manager: captures and stream sessions on one capture
// strand, their peers on webrtcbin, blocking capture work and logind's sleep
// inhibitor on the pool.
using SessionManagerBuilder = decltype(HostHTTPServer::Builders::makeSessionManager);

// The returned builder keeps copies of both executors, so it can be called after this function has
// returned.
SessionManagerBuilder makeSessionManagerBuilder(asio::any_io_executor executor, asio::any_io_executor blocking) {
  return [executor, blocking](std::shared_ptr<SimulatorInventory> inventory, std::shared_ptr<HostCommandQueue> simctl,
                              std::shared_ptr<HostCommandQueue> hid, std::shared_ptr<HostControlLockManager> locks,
                              std::shared_ptr<SimulatorLogStreamer> logStreamer) -> std::shared_ptr<StreamingSessionManager> {
    // One strand serves both as the captures' executor and as the manager's main strand, so their
    // handlers never overlap although two threads run the context. Giving each its own strand
    // would lose that.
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
         .makePeerFactory = makeGstRtcPeerFactory(),
         .makeScreenContentEncoderFactory =
             []() -> std::shared_ptr<IVideoEncoderFactory> {
           return std::make_shared<ScreenContentEncoderFactory>(nullptr);
         },
         .activity = makeLogindStreamingActivityProvider(),
         .blocking = blocking});
  };
}

// Returns the exit status: 1 when the start or the listener fails, 0 after a signal. Exceptions
// from outside the try block reach the completion handler in runHeadlessHost(). signals, out and
// err are references, which hold because that function blocks until this coroutine has ended.
asio::awaitable<int> serve(HostAppOptions options, std::shared_ptr<SimulatorInventory> inventory,
                           CommandBackends commands, asio::any_io_executor blocking,
                           SessionManagerBuilder makeSessionManager, asio::signal_set& signals, std::ostream& out,
                           std::ostream& err) {
  auto executor = co_await asio::this_coro::executor;
  // Declared before the locals that are built on the store, so that it is destroyed after them.
  std::unique_ptr<secrets::FileSecretStore> fileSecrets;
  secrets::SecretStore* secretStore = &secrets::defaultSecretStore();
  if (options.secretsDirectory) {
    fileSecrets = std::make_unique<secrets::FileSecretStore>(*options.secretsDirectory);
    secretStore = fileSecrets.get();
  }

  const std::string name = displayName(options);
  InterimNetworkWiring networkWiring(blocking, *secretStore);
  // Read once. The certificate names, the announcement, the serve decision and the link all use
  // this snapshot, so they agree with each other but do not follow a later network change.
  const HostNetworkInfo network = co_await networkWiring.reachableAddresses();
  const HostNetworkBinding bindMode = HostNetworkBinding::all;
  std::shared_ptr<HostHTTPServer> server;
  std::shared_ptr<HostPairingStore> pairing;
  // One registry for the thumbnails and the server, so both work from the same set of streams.
  auto streams = HostStreamRegistry::create(executor);
  auto thumbnails = makeHostThumbnailManager(executor, blocking, inventory, streams);
  std::optional<std::string> fingerprint;
  std::uint16_t port = 0;
  // Atomic because the server may report the failure on the other I/O thread, and shared because
  // the event handler keeps its own hold on it.
  auto listenerFailed = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> startFailure;
  bool keyringLocked = false;
  try {
    HostIdentityStore identityStore(
        options.dataDirectory,
        HostSecretDataStore::keychain(std::string(HostIdentityStore::kTLSPasswordService), *secretStore),
        std::string(HostIdentityStore::kTLSPasswordAccount));
    const HostIdentity identity = identityStore.loadOrCreateIdentity();
    const HostTLSIdentity tls = identityStore.loadOrCreateTLSIdentity([&] {
      HostIdentityStore::CertificateNetworkNames names;
      // The names come from the filtered snapshot, so loopback and zoned addresses are not offered
      // for the certificate.
      for (const auto& address : network.lan) names.lanAddresses.push_back(address.address);
      for (const auto& address : network.tailscale) names.tailscaleAddresses.push_back(address.address);
      return names;
    });
    const HostServerSecurity security = HostServerSecurity::tls(tls);
    std::vector<SessionICEServer> iceServers = co_await networkWiring.iceServers();
    fingerprint = certificateFingerprint(security);

    // The file name carries the host ID, so a host with a new identity starts with a pairing file
    // of its own instead of reading the state of the previous one.
    pairing = HostPairingStore::create(
        executor, {.hostID = identity.hostID,
                   .persistence = HostPairingPersistence::file(
                       options.dataDirectory / ("pairing-state-" + identity.hostID + ".json"), identity.hostID,
                       HostSecretDataStore::keychain(std::string(HostPairingPersistence::kKeyService), *secretStore))});
    if (co_await pairing->persistenceStatus() == HostPairingStore::PersistenceStatus::unavailable) {
      err << "tessaran-host: warning: the pairing state cannot be read now; devices paired in this run are not saved"
          << std::endl;
    }

    HostHTTPServer::Collaborators collaborators{
        .inventory = inventory,
        .thumbnails = thumbnails,
        .commandQueue = commands.simctl,
        .pairing = pairing,
        .security = security,
        .serviceName = name,
        .hostInfoProvider = [info = makeHostInfo(identity.hostID, name, "", "")] { return currentHostInfo(info); },
        .bindMode = bindMode,
        .bonjourInfo = makeBonjourInfo(name, network.lan, network.tailscale, network.tailscaleDNSName, std::nullopt,
                                       std::nullopt),
        .signalingHub = HostSignalingHub::create(executor),
        .streamRegistry = streams,
        .controlLocks = HostControlLockManager::create(executor, ContinuousClock::now, kControlLockTimeout),
        .iceServers = std::move(iceServers),
        .lifecycleEventHandler =
            [listenerFailed](const HostHTTPServer::LifecycleEvent& event) {
              // Only raises the flag. The serving loop sees it on its next pass and does the
              // printing and stopping, which keeps all output in one coroutine.
              if (std::holds_alternative<HostHTTPServer::ListenerFailed>(event)) listenerFailed->store(true);
            },
    };
    HostHTTPServer::Settings settings;
    settings.listenAddress = options.listenAddress;
    settings.routes = HostRoutes::standardRoutes();
    settings.channelRoutes = HostRoutes::standardChannels();
    if (options.advertise) {
      settings.advertiser = makeAvahiAdvertiser([](std::string_view line) {
        appLog().warning("network announcement", LogMetadata{{"detail", truncatedMessage(line)}});
      });
    }
    HostHTTPServer::Builders builders{
        .makeHIDQueue = commands.makeHIDQueue,
        .makeSessionManager = std::move(makeSessionManager),
    };
    server = HostHTTPServer::create(executor, std::move(collaborators), std::move(settings), std::move(builders));
    port = co_await startServer(server, options.port);
  } catch (const std::exception& error) {
    // Only recorded here: stopping the server needs co_await, which a catch block does not allow,
    // so the handling follows after it.
    startFailure = truncatedMessage(error.what());
    auto* identityError = dynamic_cast<const HostIdentityError*>(&error);
    // The keyring hint fits this one case; any other failure leaves the flag false and prints the
    // error alone.
    keyringLocked = identityError && identityError->errorCase() == HostIdentityError::Case::tlsPasswordUnavailable;
  }
  if (startFailure) {
    appLog().error("host start failed", LogMetadata{{"error", *startFailure}});
    err << "tessaran-host: could not start: " << *startFailure << std::endl;
    if (keyringLocked) {
      err << "tessaran-host: unlock the desktop's keyring, or keep the host's secrets in files with --secrets-dir"
          << std::endl;
    }
    // Null when the failure came before the server was created. The thumbnails need no stop here,
    // as their refresh starts only after a successful start.
    if (server) co_await server->stop();
    co_return 1;
  }

  co_await thumbnails->startBackgroundRefresh();
  appLog().notice("host started", LogMetadata{{"port", static_cast<std::int64_t>(port)}, {"transport", "https"}});
  // Given the bound port, which differs from the requested one after a fallback.
  co_await networkWiring.startServing(network, port, bindMode);
  Console console(out, "https", connectHost(options, network), port, name, fingerprint);
  console.printStart(buildAppVersion().value_or(std::string(kFallbackAppVersion)));

  int status = 0;
  // Each pass prints a changed code, checks the listener, then waits. The first pass prints at
  // once, without waiting for a tick.
  for (;;) {
    console.printPairingCode(co_await pairing->currentPairingCode(), co_await pairing->isPairingEnabled());
    if (listenerFailed->load()) {
      err << "tessaran-host: the listener failed; stopping" << std::endl;
      status = 1;
      break;
    }
    asio::steady_timer tick(executor, kPairingPollInterval);
    // Whichever wait ends first cancels the other; index 0 is the signal. A signal that arrives
    // between two waits is not lost: the signal set queues it, and the next async_wait completes
    // with it.
    auto woken = co_await (signals.async_wait(asio::use_awaitable) || tick.async_wait(asio::use_awaitable));
    if (woken.index() == 0) {
      appLog().notice("stop requested", LogMetadata{{"signal", static_cast<std::int64_t>(std::get<0>(woken))}});
      break;
    }
  }
  // The mapping goes while the server still listens, so the tailnet is not left pointing at a
  // closed port. The thumbnails stop last because the server uses them.
  co_await networkWiring.stopServing();
  co_await server->stop();
  co_await thumbnails->stopAll();
  appLog().notice("host stopped");
  out << "Tessaran host stopped." << std::endl;
  co_return status;
}

}  // namespace

int runHeadlessHost(const HostAppOptions& options, const std::string& developerDir, std::ostream& out, std::ostream& err) {
  // A reader that goes away (a closed terminal, a pipe) must not kill the host.
  ::signal(SIGPIPE, SIG_IGN);
  // Declared before io so that it is destroyed after it: handlers and coroutines still held by the
  // context may keep the pool's executor.
  asio::thread_pool blocking(kBlockingThreads);
  asio::io_context io;
  // Registered before anything runs. From here Ctrl-C no longer ends the process directly; a
  // signal during the start waits in the set until serve() reaches its loop.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  int status = 1;
  auto inventory = makeInventory(developerDir, blocking.get_executor());
  auto commands = makeCommandBackends(io.get_executor(), developerDir, blocking.get_executor());
  auto makeSessionManager = makeSessionManagerBuilder(io.get_executor(), blocking.get_executor());
  asio::co_spawn(io,
                 serve(options, inventory, std::move(commands), blocking.get_executor(), std::move(makeSessionManager),
                       signals, out, err),
                 [&](std::exception_ptr failure, int result) {
    // When serve() threw, result is just a default 0, so the failure branch has to replace it with
    // 1.
    status = result;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        err << "tessaran-host: " << truncatedMessage(error.what()) << std::endl;
      }
      status = 1;
    }
    // Stopping the server closed every connection; what else is queued can go.
    io.stop();
  });
  // The second of the two threads that run the context; the calling thread is the other.
  std::thread helper([&io] { io.run(); });
  io.run();
  // The completion handler may have run on the helper, so status is read only after this join,
  // which makes its write visible here.
  helper.join();
  // What runs on the pool ends by itself (every child process has a time-out).
  blocking.join();
  return status;
}

}  // namespace tessaran
