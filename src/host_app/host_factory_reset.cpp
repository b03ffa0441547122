/*
 * Wipes the host's stored state in one blocking pass and then ends the program. The returned
 * service runs runReset, which goes from the steps that may throw to the ones that merely log.
 * Secrets go first because a failure there must still leave the settings whole. The ICE defaults
 * are stored after the purge, which therefore cannot take them away again.
 */
#include "host_app/host_factory_reset.h"

#include <system_error>

#include "host_app/host_ice_preferences_store.h"
#include "host_core/host_keychain.h"
#include "logging/log.h"
#include "platform/defaults/user_defaults.h"
#include "platform/secrets/secret_store.h"

namespace tessaran {
namespace {

// The dot belongs to the prefix: "tessaran.port" matches, "tessaranport" does not.
constexpr std::string_view kSettingsPrefix = "tessaran.";

const Log& resetLog() {
  static const Log log("app-reset");
  return log;
}

void runReset(const HostFactoryResetDependencies& dependencies) {
  // Nothing is touched unless the secrets can go too: a host without
  // settings but with its identity and pairings is no first run.
  secrets::SecretStore& store = *dependencies.secretStore;
  store.checkAvailable();
  // A throw here is not caught: if the third service fails, the first two are already emptied and
  // nothing below has run.
  for (auto service : kFactoryResetSecretServices) store.removeAll(service);

  purgeUserDefaults(*dependencies.defaults);

  const std::filesystem::path base = dependencies.baseDirectoryProvider();
  // The error_code overloads report instead of throwing, so a folder that cannot be deleted does
  // not stop the later steps.
  std::error_code error;
  if (std::filesystem::exists(base, error)) {
    std::filesystem::remove_all(base, error);
    if (error) resetLog().warning("failed to remove " + base.string() + ": " + error.message());
  }

  // The ICE secrets went with their service above; what this adds is provider none and the default
  // TTL in the defaults store.
  HostICEPreferencesStore(*dependencies.defaults, HostKeychain(std::string(HostICEPreferencesStore::kKeychainService), store))
      .reset();

  // One try covers the whole unit: a throw in an early call skips the rest of this block, and the
  // login item still gets its turn.
  try {
    // As provided: resolving could copy the executable back into the folder just deleted.
    HostLaunchAgentSpec spec = dependencies.launchAgentManager.providedSpec();
    HostLaunchAgentManager::clearExpectedExitMarker(spec);
    dependencies.launchAgentManager.bootoutAgent(spec);
    HostLaunchAgentManager::removeUnitFile(spec);
  } catch (const std::exception& failure) {
    resetLog().warning(std::string("launch agent unregister failed: ") + failure.what());
  }

  try {
    dependencies.loginItem.setEnabled(false);
  } catch (const std::exception& failure) {
    resetLog().warning(std::string("login item disable failed: ") + failure.what());
  }

  resetLog().warning("factory reset invoked, env=" + std::string(rawValue(dependencies.buildEnvironment())));
  dependencies.sleep(dependencies.terminateDelay);
  dependencies.terminator();
}

}  // namespace

void purgeUserDefaults(UserDefaultsBacking& defaults) {
  for (const auto& key : defaults.storedKeys()) {
    if (key.starts_with(kSettingsPrefix)) defaults.removeObject(key);
  }
  // Has no "tessaran." prefix, so the loop above passes it by.
  defaults.removeObject("lanDiscoveryEnabled");
}

AppResetService hostAppResetService(HostFactoryResetDependencies dependencies) {
  // The callable shares ownership of the dependencies, but secretStore inside them is a plain
  // pointer: that store must outlive the service.
  auto shared = std::make_shared<const HostFactoryResetDependencies>(std::move(dependencies));
  return {[shared] { runReset(*shared); }};
}

}  // namespace tessaran
