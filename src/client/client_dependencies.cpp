#include "client/client_dependencies.h"

#include <mutex>

#include "platform/secrets/secret_store.h"

namespace tessaran {

ClientDependencies ClientDependencies::live(asio::any_io_executor executor) {
  static std::once_flag once;
  static const HostAPIClient* hostAPI = nullptr;
  std::call_once(once, [&] {
    hostAPI = new HostAPIClient(HostAPIClient::live(HostAPIClient::kDefaultTimeout, false,
                                                    HostCredentialsStore::keychain(secrets::defaultSecretStore()),
                                                    HostAPIEnvironment::live(std::move(executor))));
  });
  return ClientDependencies(*hostAPI);
}

ClientDependencies ClientDependencies::preview() { return ClientDependencies(HostAPIClient::preview()); }

}  // namespace tessaran
