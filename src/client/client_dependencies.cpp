#include "client/client_dependencies.h"

#include <mutex>

#include "platform/secrets/secret_store.h"

namespace tessaran {

ClientDependencies ClientDependencies::live(asio::any_io_executor executor) {
  static std::once_flag once;
  static const HostAPIClient* hostAPI = nullptr;
  static const HostDiscoveryClient* hostDiscovery = nullptr;
  static const AppPermissionsClient* appPermissions = nullptr;
  static const ThumbnailCacheClient* thumbnailCache = nullptr;
  std::call_once(once, [&] {
    // Discovery and the local-network probe share the one browsing layer.
    auto browsing = makeAvahiBrowsing();
    hostDiscovery = new HostDiscoveryClient(HostDiscoveryClient::live(executor, browsing));
    appPermissions = new AppPermissionsClient(AppPermissionsClient::live(executor, browsing));
    thumbnailCache = new ThumbnailCacheClient(ThumbnailCacheClient::live(ThumbnailDiskCache::make(executor)));
    hostAPI = new HostAPIClient(HostAPIClient::live(HostAPIClient::kDefaultTimeout, false,
                                                    HostCredentialsStore::keychain(secrets::defaultSecretStore()),
                                                    HostAPIEnvironment::live(std::move(executor))));
  });
  ClientDependencies dependencies(*hostAPI);
  dependencies.setHostDiscovery(*hostDiscovery)
      .setAppPermissions(*appPermissions)
      .setThumbnailCache(*thumbnailCache)
      .setPinnedSimulators(PinnedSimulatorClient::live());
  return dependencies;
}

ClientDependencies ClientDependencies::preview() { return ClientDependencies(HostAPIClient::preview()); }

}  // namespace tessaran
