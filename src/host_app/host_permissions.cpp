#include "host_app/host_permissions.h"

#include <string>

#include "platform/x11/x11_display.h"

namespace tessaran {
namespace {

HostPermissionStatus status(const ScreenCaptureDisplay& display) {
  if (display.gate->ensureAccess()) return HostPermissionStatus::allowed;
  // Refused: by the owner's switch, by the display, or for want of one.
  if (!display.gate->switchedOff() && display.name.empty()) return HostPermissionStatus::unavailable;
  return HostPermissionStatus::notAllowed;
}

HostPermissionStatus verify(const ScreenCaptureDisplay& display) {
  const HostPermissionStatus granted = status(display);
  if (granted != HostPermissionStatus::allowed) return granted;
  HostPermissionStatus answer = HostPermissionStatus::notAllowed;
  display.withConnection([&](X11Display& connection) {
    // One pixel of the first window tells what a grab of it meets; the
    // owner's screens check this every second, so nothing more is read.
    for (const auto& window : connection.listWindows()) {
      auto frame = connection.frame(window.id);
      if (!frame || frame->width <= 0 || frame->height <= 0) continue;
      answer = connection.canRead(window.id) ? HostPermissionStatus::allowed : HostPermissionStatus::notAllowed;
      return;
    }
    answer = connection.failed() ? HostPermissionStatus::notAllowed : HostPermissionStatus::allowed;
  });
  return answer;
}

}  // namespace

HostPermissionsClient liveHostPermissionsClient(ScreenCaptureDisplay display) {
  auto answer = [display] { return status(display); };
  return {
      .screenRecordingStatus = answer,
      .requestScreenRecording = answer,
      .verifyScreenRecording = [display] { return verify(display); },
      .openSystemSettings = [](HostSystemSettingsPane) { return false; },
  };
}

}  // namespace tessaran
