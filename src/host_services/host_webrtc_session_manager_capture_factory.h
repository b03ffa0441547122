// host_webrtc_session_manager_capture_factory.h: the product's capture
// factory with the capture sessions' own dependencies set (the stand-in
// frameworks and device set, the simctl runner, the X display), for tests
// and tools that run against another toolchain than the process's.
//
//   auto captures = makeHostStreamCaptureFactory(executors, {.iosurface = {.deviceSetPath = set}});
#pragma once

#include <optional>

#include "host_core/host_iosurface_capture_session.h"
#include "host_core/host_simctl_screenshot_capture_session.h"
#include "host_core/host_window_capture_session.h"
#include "host_services/host_webrtc_session_manager_dependencies.h"

namespace tessaran {

struct HostStreamCaptureFactoryOptions {
  HostIOSurfaceCaptureSession::Dependencies iosurface;
  HostSimctlScreenshotCaptureSession::Dependencies simctlScreenshot;
  // Absent: ScreenCaptureDisplay::fromEnvironment() at each window capture.
  std::optional<ScreenCaptureDisplay> display;
};

std::shared_ptr<HostStreamCaptureFactory> makeHostStreamCaptureFactory(HostCaptureExecutors executors,
                                                                       HostStreamCaptureFactoryOptions options);

}  // namespace tessaran
