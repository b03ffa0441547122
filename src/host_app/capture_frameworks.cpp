/*
 * Passes the question on to the capture session class, caching nothing here.
 */
#include "host_app/capture_frameworks.h"

#include "host_core/host_iosurface_capture_session.h"

namespace tessaran {

bool captureFrameworksAvailable() { return HostIOSurfaceCaptureSession::frameworksAvailable(); }

}  // namespace tessaran
