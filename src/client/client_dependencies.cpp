/*
 * Assembles the client records an application looks up, in live, preview and test form. live()
 * builds the long-lived clients once per process, copies them into a new value and layers the rest
 * on top: fallback system clients, then the installed host system clients, and last the function
 * given to installProcessWide(), so the later layer wins. That function is process-wide state
 * behind a reader-writer lock.
 */
#include "client/client_dependencies.h"

#include <mutex>
#include <shared_mutex>

#include "platform/secrets/secret_store.h"

namespace tessaran {
namespace {

// A function-local static exists from its first use, so even another file's static initialiser
// could install safely ordered.
std::shared_mutex& installationMutex() {
  static std::shared_mutex mutex;
  return mutex;
}

std::function<void(ClientDependencies&)>& installation() {
  static std::function<void(ClientDependencies&)> install;
  return install;
}

}  // namespace

ClientDependencies ClientDependencies::live(asio::any_io_executor executor) {
  // One caller builds while concurrent ones wait; if the build throws, the flag stays unset and
  // the next call tries again. The clients are held by plain pointers and not deleted, so static
  // destruction at exit leaves them alone.
  static std::once_flag once;
  static const HostAPIClient* hostAPI = nullptr;
  static const HostDiscoveryClient* hostDiscovery = nullptr;
  static const AppPermissionsClient* appPermissions = nullptr;
  static const ThumbnailCacheClient* thumbnailCache = nullptr;
  static const HostControlClient* hostControl = nullptr;
  static const HostSignalingClient* hostSignaling = nullptr;
  static const HostVideoClient* hostVideo = nullptr;
  std::call_once(once, [&] {
    // Discovery and the local-network probe share the one browsing layer.
    auto browsing = makeAvahiBrowsing();
    hostDiscovery = new HostDiscoveryClient(HostDiscoveryClient::live(executor, browsing));
    appPermissions = new AppPermissionsClient(AppPermissionsClient::live(executor, browsing));
    thumbnailCache = new ThumbnailCacheClient(ThumbnailCacheClient::live(ThumbnailDiskCache::make(executor)));
    const auto credentials = HostCredentialsStore::keychain(secrets::defaultSecretStore());
    const auto sockets = SocketClientEnvironment::live(executor);
    // This moves live()'s own parameter, captured by reference, so every other use of the executor
    // has to come earlier.
    hostAPI = new HostAPIClient(HostAPIClient::live(HostAPIClient::kDefaultTimeout, false, credentials,
                                                    HostAPIEnvironment::live(std::move(executor))));
    hostControl = new HostControlClient(HostControlClient::live(credentials, HostControlClient::kDefaultTimeout, false, sockets));
    hostSignaling =
        new HostSignalingClient(HostSignalingClient::live(credentials, HostSignalingClient::kDefaultTimeout, false, sockets));
    hostVideo = new HostVideoClient(HostVideoClient::live(credentials, HostVideoClient::kDefaultTimeout, false, sockets));
  });
  // The other members start at their defaults. The feature flags are the one key not set below,
  // and their default is already the live service.
  ClientDependencies dependencies(*hostAPI);
  dependencies.setHostDiscovery(*hostDiscovery)
      .setAppPermissions(*appPermissions)
      .setThumbnailCache(*thumbnailCache)
      .setPinnedSimulators(PinnedSimulatorClient::live());
  dependencies.setHostControl(*hostControl).setHostSignaling(*hostSignaling).setHostVideo(*hostVideo);
  // Without an installation only the client's own live values: nothing
  // here can enable a login item or judge a display's permission.
  dependencies.hostPermissions_ = {
      .screenRecordingStatus = [] { return HostPermissionStatus::unavailable; },
      .requestScreenRecording = [] { return HostPermissionStatus::unavailable; },
      .verifyScreenRecording = [] { return HostPermissionStatus::unavailable; },
      .openSystemSettings = [](HostSystemSettingsPane) { return false; },
  };
  dependencies.loginItem_ = {
      .status = [] { return LoginItemStatus::unsupported; },
      .setEnabled = [](bool) -> LoginItemStatus { throw CoreError::unimplemented("LoginItemClient.liveValue"); },
  };
  dependencies.buildEnvironment_ = {[] { return liveBuildEnvironment(); }};
  dependencies.appReset_ = AppResetService::unimplemented();
  if (auto host = installedHostSystemClients()) {
    dependencies.setHostPermissions(std::move(host->hostPermissions))
        .setLoginItem(std::move(host->loginItem))
        .setAppReset(std::move(host->appReset));
  }
  // The function runs under the shared lock, possibly on several threads at once, while
  // installProcessWide() waits. It must not call live() or installProcessWide(): locking this
  // mutex again on the same thread is undefined.
  std::shared_lock lock(installationMutex());
  if (installation()) installation()(dependencies);
  return dependencies;
}

void ClientDependencies::installProcessWide(std::function<void(ClientDependencies&)> install) {
  std::unique_lock lock(installationMutex());
  // An empty function removes the installation, since live() tests it before calling.
  installation() = std::move(install);
}

ClientDependencies ClientDependencies::preview() { return ClientDependencies(HostAPIClient::preview()); }

ClientDependencies ClientDependencies::test() {
  auto dependencies = preview();
  dependencies.buildEnvironment_ = BuildEnvironmentClient::test();
  return dependencies;
}

}  // namespace tessaran
