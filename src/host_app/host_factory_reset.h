// host_factory_reset.h: the host back to its first run, then it quits.
//
// The reset first makes sure the secret store answers (else it throws and
// nothing is touched), deletes every item of the host's four secret
// services (a failure throws; the settings are still whole then), then
// purges the settings ("tessaran." keys and "lanDiscoveryEnabled"), deletes
// the data folder, stores the ICE defaults again, unloads and deletes the
// keep-alive unit and the marker, switches the login item off, logs
// "factory reset invoked, env=<build environment>" and, after
// `terminateDelay`, calls the terminator. Later failures are logged (category
// "app-reset", warning) and the reset goes on.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "host_app/host_launch_agent.h"
#include "system_clients/system_clients.h"

namespace tessaran {

class UserDefaultsBacking;
namespace secrets {
class SecretStore;
}

struct HostFactoryResetDependencies {
  LoginItemClient loginItem;
  HostLaunchAgentManager launchAgentManager;
  std::shared_ptr<UserDefaultsBacking> defaults;
  secrets::SecretStore* secretStore = nullptr;
  std::function<std::filesystem::path()> baseDirectoryProvider;
  std::function<BuildEnvironment()> buildEnvironment;
  std::chrono::milliseconds terminateDelay{500};
  // Blocks for the given time.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void()> terminator;
};

// The four services whose items the reset deletes.
inline constexpr std::array<std::string_view, 4> kFactoryResetSecretServices{
    "com.tessaran.host-tls-identity", "com.tessaran.host-credentials", "com.tessaran.host-ice-credentials",
    "com.tessaran.host-pairing-state"};

// Removes every "tessaran." key and "lanDiscoveryEnabled". Never fails.
void purgeUserDefaults(UserDefaultsBacking& defaults);

// The reset as the host's appReset value. reset() blocks; it returns once the terminator was called.
AppResetService hostAppResetService(HostFactoryResetDependencies dependencies);

}  // namespace tessaran
