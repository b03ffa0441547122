#include "client/client_dependencies.h"

#include <mutex>

#include "platform/secrets/secret_store.h"

namespace tessaran {

ClientDependencies ClientDependencies::live(asio::any_io_executor executor) {
  static std::once_flag once;
  static const HostAPIClient* hostAPI = nullptr;
  static const HostControlClient* hostControl = nullptr;
  static const HostSignalingClient* hostSignaling = nullptr;
  static const HostVideoClient* hostVideo = nullptr;
  std::call_once(once, [&] {
    const auto credentials = HostCredentialsStore::keychain(secrets::defaultSecretStore());
    const auto sockets = SocketClientEnvironment::live(executor);
    hostAPI = new HostAPIClient(HostAPIClient::live(HostAPIClient::kDefaultTimeout, false, credentials,
                                                    HostAPIEnvironment::live(std::move(executor))));
    hostControl = new HostControlClient(HostControlClient::live(credentials, HostControlClient::kDefaultTimeout, false, sockets));
    hostSignaling =
        new HostSignalingClient(HostSignalingClient::live(credentials, HostSignalingClient::kDefaultTimeout, false, sockets));
    hostVideo = new HostVideoClient(HostVideoClient::live(credentials, HostVideoClient::kDefaultTimeout, false, sockets));
  });
  ClientDependencies dependencies(*hostAPI);
  dependencies.setHostControl(*hostControl).setHostSignaling(*hostSignaling).setHostVideo(*hostVideo);
  return dependencies;
}

ClientDependencies ClientDependencies::preview() { return ClientDependencies(HostAPIClient::preview()); }

}  // namespace tessaran
