/*
 * Supplies clients with canned answers that never touch the system: the previews report success,
 * while the unimplemented reset service throws only when invoked, not when created.
 */
#include "client/system_clients.h"

namespace tessaran {

HostPermissionsClient HostPermissionsClient::preview() {
  return {
      .screenRecordingStatus = [] { return HostPermissionStatus::allowed; },
      .requestScreenRecording = [] { return HostPermissionStatus::allowed; },
      .verifyScreenRecording = [] { return HostPermissionStatus::allowed; },
      .openSystemSettings = [](HostSystemSettingsPane) { return true; },
  };
}

LoginItemClient LoginItemClient::preview() {
  // Echoes the request without remembering it, so status still reports enabled after
  // setEnabled(false).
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

}  // namespace tessaran
