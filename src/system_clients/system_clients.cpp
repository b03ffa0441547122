/*
 * Keeps one process-wide set of host clients behind a mutex and builds preview and placeholder
 * clients. Installing replaces the whole optional under the lock, and reading returns a copy made
 * under the same lock, so a caller's copy stays as it was when a later installation replaces the
 * set. The preview lambdas capture nothing and share no state.
 */
#include "system_clients/system_clients.h"

#include <mutex>
#include <string_view>

namespace tessaran {
namespace {

std::mutex& installationMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<HostSystemClients>& installation() {
  static std::optional<HostSystemClients> clients;
  return clients;
}

}  // namespace

HostPermissionsClient HostPermissionsClient::preview() {
  return {
      .screenRecordingStatus = [] { return HostPermissionStatus::allowed; },
      .requestScreenRecording = [] { return HostPermissionStatus::allowed; },
      .verifyScreenRecording = [] { return HostPermissionStatus::allowed; },
      .openSystemSettings = [](HostSystemSettingsPane) { return true; },
  };
}

LoginItemClient LoginItemClient::preview() {
  // The two operations are not linked: after setEnabled(false) answers disabled, status() still
  // answers enabled.
  return {
      .status = [] { return LoginItemStatus::enabled; },
      .setEnabled = [](bool enabled) { return enabled ? LoginItemStatus::enabled : LoginItemStatus::disabled; },
  };
}

AppResetService AppResetService::unimplemented() {
  return {[] { throw CoreError::unimplemented("AppResetService.liveValue (host)"); }};
}

AppResetService AppResetService::preview() {
  return {[] {}};
}

BuildEnvironment liveBuildEnvironment() {
  constexpr std::string_view channel = TESSARAN_BUILD_CHANNEL;
  // Only the exact text "appStore" selects appStore; every other channel, "appstore" included,
  // becomes testFlight.
  return channel == "appStore" ? BuildEnvironment::appStore : BuildEnvironment::testFlight;
}

void installHostSystemClients(std::optional<HostSystemClients> clients) {
  std::lock_guard lock(installationMutex());
  installation() = std::move(clients);
}

std::optional<HostSystemClients> installedHostSystemClients() {
  std::lock_guard lock(installationMutex());
  return installation();
}

}  // namespace tessaran
