// host_permissions.h: the screen-capture permission as the capture backends
// meet it: the answer of their gate (screen_capture_access_gate.h), so the
// owner's switch (TESSARAN_SCREEN_CAPTURE_DENY=1) and a display that refuses
// the host both read notAllowed, as capture itself is refused; without a
// display the answer is unavailable. On X every client that reaches the
// display may read every window, so the gate's yes is allowed. Verification
// also reads a window's pixels. There is no settings page to open:
// openSystemSettings answers false.
//
// Each answer may wait for one probe of the display: call it where a short
// block is fine (the control handler, a worker, or the main thread as the
// settings pane does).
//
//   auto permissions = liveHostPermissionsClient();   // DISPLAY and the shared gate
//   permissions.screenRecordingStatus();              // notAllowed once capture is switched off
#pragma once

#include "host_core/screen_capture_access_gate.h"
#include "system_clients/system_clients.h"

namespace tessaran {

HostPermissionsClient liveHostPermissionsClient(ScreenCaptureDisplay display = ScreenCaptureDisplay::fromEnvironment());

}  // namespace tessaran
