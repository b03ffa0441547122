// discovery_end_to_end_driver: the client library against a real
// tessaran-host found on the network. discovery_end_to_end.sh runs it inside
// private network and mount namespaces with a daemon of their own, where the
// host has the LAN address 10.77.0.1; it then
//   1. finds the host by browsing "local.", with its port, fingerprint,
//      TLS, LAN address and bind mode from the TXT record;
//   2. pairs over https://10.77.0.1:<port>, pinned to the discovered
//      fingerprint, and keeps the credentials in the secret store (the
//      file store under $XDG_DATA_HOME, as no Secret Service answers);
//   3. lists the booted device and locks it;
//   4. (sends a tap over the control socket: needs the control client);
//   5. fetches the device's thumbnail and keeps it in the thumbnail cache;
//   6. probes local-network access, then stops the host and sees it go.
// Every client is the live value the application gets from
// ClientDependencies. Prints one line per step; exits 0 when every step
// passed, 1 otherwise.
//
//   TESSARAN_E2E_WORK=/tmp/x XDG_CACHE_HOME=/tmp/x/cache XDG_DATA_HOME=/tmp/x/data discovery_end_to_end_driver
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/crypto/crypto.h"
#include "client/client_dependencies.h"
#include "client/host_credentials_store.h"
#include "client/pinned_session_delegate.h"
#include "models/command_envelope.h"
#include "platform/secrets/secret_store.h"
#include "support/host_process.h"

namespace tessaran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostProcess;

constexpr auto kStepLimit = 60s;  // far beyond an idle machine's few seconds
const std::string kLANHost = "10.77.0.1";

void check(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

class Driver {
 public:
  Driver() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~Driver() {
    work_.reset();
    context_.stop();
    thread_.join();
  }

  template <class T>
  T run(asio::awaitable<T> awaitable) {
    return asio::co_spawn(context_, std::move(awaitable), asio::use_future).get();
  }

  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The first update that satisfies `wanted`, or nothing after kStepLimit.
asio::awaitable<std::optional<HostDiscoveryUpdate>> awaitUpdate(
    UpdateStream<HostDiscoveryUpdate>& updates, std::function<bool(const HostDiscoveryUpdate&)> wanted) {
  auto reader = [](UpdateStream<HostDiscoveryUpdate>& stream,
                   std::function<bool(const HostDiscoveryUpdate&)> predicate) -> asio::awaitable<HostDiscoveryUpdate> {
    for (;;) {
      auto update = co_await stream.next();
      if (!update) throw std::runtime_error("the discovery stream ended");
      if (predicate(*update)) co_return std::move(*update);
    }
  };
  auto reading = reader(updates, std::move(wanted));
  co_return co_await withDeadline(std::move(reading), kStepLimit, steadySleep());
}

std::string bootedDevice(const fs::path& home) {
  auto created = HostProcess::simctl(home, {"create", "Discovery Phone", "Tessaran Test Phone"});
  check(created.status == 0, "simctl create failed: " + created.stderr);
  std::string udid = created.stdout;
  while (!udid.empty() && udid.back() == '\n') udid.pop_back();
  auto booted = HostProcess::simctl(home, {"boot", udid});
  check(booted.status == 0, "simctl boot failed: " + booted.stderr);
  return udid;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

void step(int number, const std::string& line) { std::cout << "step " << number << ": " << line << std::endl; }

int drive() {
  const char* workVariable = std::getenv("TESSARAN_E2E_WORK");
  const char* cacheVariable = std::getenv("XDG_CACHE_HOME");
  check(workVariable && cacheVariable, "TESSARAN_E2E_WORK and XDG_CACHE_HOME must be set");
  const fs::path work = workVariable;
  const HostProcess::Folders folders{work / "host-home", work / "host-data", work / "host-secrets"};
  const std::string udid = bootedDevice(folders.home);
  HostProcess host = HostProcess::start(folders, {"--name", "Discovery Host", "--listen", "0.0.0.0", "--bind", "all"});

  Driver driver;
  const auto dependencies = ClientDependencies::live(driver.executor());

  // 1. Discovery.
  auto updates = dependencies.hostDiscovery().browse({"local."});
  const auto port = static_cast<std::int64_t>(host.port());
  auto found = driver.run(awaitUpdate(updates, [port](const HostDiscoveryUpdate& update) {
    return std::any_of(update.hosts.begin(), update.hosts.end(), [port](const auto& host) { return host.port == port; });
  }));
  check(found.has_value(), "the host was not discovered in time");
  const DiscoveredHost discovered = *std::find_if(found->hosts.begin(), found->hosts.end(),
                                                  [port](const auto& candidate) { return candidate.port == port; });
  check(discovered.fingerprint == host.fingerprint(), "discovered fingerprint " +
                                                          discovered.fingerprint.value_or("<none>") +
                                                          " is not the printed " + host.fingerprint());
  check(discovered.tlsEnabled == true, "TLS is not advertised");
  check(discovered.lanHost == kLANHost, "lanHost is " + discovered.lanHost.value_or("<none>"));
  check(discovered.bindMode == "all", "bindMode is " + discovered.bindMode.value_or("<none>"));
  check(discovered.displayName == "Discovery Host", "displayName is " + discovered.displayName.value_or("<none>"));
  step(1, "discovered " + discovered.serviceName + " on port " + std::to_string(port));

  // 2. Pairing, pinned to what discovery found.
  // The store the live host API reads its credentials from.
  auto credentials = HostCredentialsStore::keychain(secrets::defaultSecretStore());
  const auto& api = dependencies.hostAPI();
  const HostEndpoint endpoint{kLANHost, port, HostEndpoint::Scheme::https};
  const PairRequest request{.pairingCode = host.pairingCode(), .deviceName = "Discovery driver", .model = "iPhone"};
  const PairResponse paired = driver.run(api.pair(endpoint, request, discovered.fingerprint));
  check(!paired.deviceToken.empty(), "no device token");
  check(normalizedFingerprint(paired.serverCertificateFingerprint) == discovered.fingerprint,
        "the pairing answer announces another fingerprint");
  const HostRef ref{.id = discovered.id, .displayName = *discovered.displayName, .host = kLANHost, .port = port};
  credentials.save(ref.id, {.deviceToken = paired.deviceToken,
                            .certificateFingerprint = discovered.fingerprint,
                            .scheme = HostEndpoint::Scheme::https});
  check(credentials.load(ref.id).has_value(), "the credentials were not kept");
  const char* dataVariable = std::getenv("XDG_DATA_HOME");
  check(dataVariable && fs::exists(fs::path(dataVariable) / "tessaran-secrets"), "no file secret store in the test home");
  step(2, "paired over https://" + kLANHost + ":" + std::to_string(port));

  // 3. The device, and its lock.
  const auto simulators = driver.run(api.fetchSimulators(ref));
  const auto simulator = std::find_if(simulators.begin(), simulators.end(),
                                      [&](const SimulatorInfo& candidate) { return candidate.udid == udid; });
  check(simulator != simulators.end(), "the booted device is not listed");
  const ControlLockResponse lock = driver.run(api.lockSimulator(ref, udid));
  check(!lock.token.empty(), "no lock token");
  step(3, "listed and locked " + udid);

  // 4. A tap over the control socket, acknowledged.
  HostControlSession control = driver.run(dependencies.hostControl().connect(ref, udid));
  const CommandEnvelope tap{
      .ts = 1, .udid = udid, .payload = CommandPayload::tap({.x = 0.5, .y = 0.5}), .lockToken = lock.token};
  const CommandAck ack = driver.run(control.send(tap));
  check(ack.ok, "the tap was refused: " + ack.error.value_or("") + " " + ack.message.value_or(""));
  driver.run(control.close());
  step(4, "tap acknowledged over the control socket");

  // 5. The thumbnail, through the cache.
  check(simulator->thumbnailURL.has_value(), "the device has no thumbnail URL");
  std::optional<std::vector<std::uint8_t>> jpeg;
  const auto giveUp = std::chrono::steady_clock::now() + kStepLimit;
  while (!jpeg) {
    try {
      jpeg = driver.run(api.fetchThumbnail(ref, *simulator->thumbnailURL));
    } catch (const std::exception& error) {
      // The host captures its first thumbnail shortly after it starts.
      check(std::chrono::steady_clock::now() < giveUp, std::string("no thumbnail: ") + error.what());
      std::this_thread::sleep_for(200ms);
    }
  }
  check(jpeg->size() > 4 && (*jpeg)[0] == 0xFF && (*jpeg)[1] == 0xD8, "the thumbnail is not a JPEG");
  const auto& cache = dependencies.thumbnailCache();
  driver.run(cache.store(*simulator->thumbnailURL, *jpeg));
  check(driver.run(cache.load(*simulator->thumbnailURL, 60)) == jpeg, "the cache gave other bytes");
  const fs::path folder = fs::path(cacheVariable) / "tessaran-thumbnails";
  const fs::path file = folder / (crypto::toHex(crypto::sha256(*simulator->thumbnailURL)) + ".jpg");
  check(modeOf(file) == 0600, "the cached file is not 0600");
  check(modeOf(folder) == 0700, "the cache folder is not 0700");
  check(fs::is_regular_file(folder / "CACHEDIR.TAG"), "the cache folder is not tagged");
  step(5, "cached a " + std::to_string(jpeg->size()) + "-byte thumbnail");

  // 6. The probe, and the host going away.
  const auto status = driver.run(dependencies.appPermissions().probeLocalNetwork());
  check(status == LocalNetworkPermissionStatus::allowed(), "the probe answered " + status.text());
  check(host.stop() == 0, "the host did not stop cleanly");
  auto gone = driver.run(awaitUpdate(updates, [](const HostDiscoveryUpdate& update) { return update.hosts.empty(); }));
  check(gone.has_value(), "the stopped host is still listed");
  step(6, "local network allowed; the stopped host is gone");
  return 0;
}

}  // namespace
}  // namespace tessaran

int main() {
  try {
    return tessaran::drive();
  } catch (const std::exception& error) {
    std::cout << "FAIL: " << error.what() << std::endl;
    return 1;
  }
}
