#include "host_app/host_permissions.h"

#include <cstdlib>
#include <string>

#include "platform/imaging/pixel_buffer.h"
#include "platform/x11/x11_display.h"

namespace tessaran {
namespace {

std::unique_ptr<X11Display> connectDisplay(HostPermissionStatus& status) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    status = HostPermissionStatus::unavailable;
    return nullptr;
  }
  auto display = X11Display::connect(name, nullptr, false);
  status = display ? HostPermissionStatus::allowed : HostPermissionStatus::notAllowed;
  return display;
}

HostPermissionStatus status() {
  HostPermissionStatus result = HostPermissionStatus::unavailable;
  connectDisplay(result);
  return result;
}

HostPermissionStatus verify() {
  HostPermissionStatus result = HostPermissionStatus::unavailable;
  auto display = connectDisplay(result);
  if (!display) return result;
  for (const auto& window : display->listWindows()) {
    auto frame = display->frame(window.id);
    if (!frame || frame->width <= 0 || frame->height <= 0) continue;
    auto pool = PixelBufferPool::create({frame->width, frame->height}, PixelFormat::bgra, 1);
    return display->grab(window.id, *pool) ? HostPermissionStatus::allowed : HostPermissionStatus::notAllowed;
  }
  return display->failed() ? HostPermissionStatus::notAllowed : HostPermissionStatus::allowed;
}

}  // namespace

HostPermissionsClient liveHostPermissionsClient() {
  return {
      .screenRecordingStatus = status,
      .requestScreenRecording = status,
      .verifyScreenRecording = verify,
      .openSystemSettings = [](HostSystemSettingsPane) { return false; },
  };
}

}  // namespace tessaran
