// capture_frameworks.h: whether the capture path can load the simulator
// frameworks (the "WebRTC Capture" health check). Blocking; any thread.
#pragma once

namespace tessaran {

bool captureFrameworksAvailable();

}  // namespace tessaran
