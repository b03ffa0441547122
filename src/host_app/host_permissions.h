// host_permissions.h: the screen-capture permission as the X display grants
// it: every client that reaches $DISPLAY may read every window, so the
// answer is allowed when the display answers, notAllowed when it refuses,
// unavailable without a display. Verification also reads a window's pixels.
// There is no settings page to open: openSystemSettings answers false.
#pragma once

#include "client/system_clients.h"

namespace tessaran {

HostPermissionsClient liveHostPermissionsClient();

}  // namespace tessaran
