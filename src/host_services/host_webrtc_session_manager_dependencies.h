// host_webrtc_session_manager_dependencies.h: what the streaming session
// manager builds its captures with and how it keeps the machine awake.
//
// HostStreamCaptureFactory makes the four capture sessions; the product's
// (makeHostStreamCaptureFactory) builds the host_core sessions on the capture
// strand, tests hand in fakes. A capture whose frame rate and size cap can be
// changed while it runs (window stream, window polling, simctl screenshots)
// also offers HostStreamCaptureLiveSettings; the framebuffer capture offers
// HostInteractiveCaptureSession instead.
//
// StreamingActivityProvider holds the host awake while viewers watch: the
// product's takes a systemd-logind "idle:sleep" inhibitor (mode "block")
// whose descriptor is the token; dropping the token closes it.
//
//   auto captures = makeHostStreamCaptureFactory(executors, {});
//   auto session = captures->makeSimctlScreenshot(udid, {.fps = 2}, onFrame);
//   co_await session->start();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host_core/host_capture_session.h"

namespace tessaran {

class TelemetryEngine;

// In-place changes of a running capture; errors of the capture are passed on.
class HostStreamCaptureLiveSettings {
 public:
  virtual ~HostStreamCaptureLiveSettings() = default;
  virtual asio::awaitable<void> setFps(int fps) = 0;
  virtual asio::awaitable<void> setMaxDimension(std::optional<std::int64_t> maxDimension) = 0;
};

// What a capture is built with; each backend takes the fields it knows
// (the framebuffer: fps and size cap; the window stream: all but developerDir;
// window polling: fps, size cap and aspect ratio; simctl: fps, size cap, developerDir).
struct HostStreamCaptureSettings {
  int fps = 30;
  std::optional<std::int64_t> maxDimension;
  int queueDepth = 3;
  std::optional<double> contentAspectRatio;
  std::optional<std::string> developerDir;
  bool operator==(const HostStreamCaptureSettings&) const = default;
};

class HostStreamCaptureFactory {
 public:
  virtual ~HostStreamCaptureFactory() = default;
  // Whether the simulator frameworks load; false means no framebuffer capture.
  virtual bool iosurfaceFrameworksAvailable() = 0;
  virtual std::shared_ptr<HostCaptureSession> makeIOSurface(std::string udid, HostStreamCaptureSettings settings,
                                                            HostIOSurfaceFrameHandler onFrame) = 0;
  virtual std::shared_ptr<HostCaptureSession> makeWindow(std::uint32_t windowID, HostStreamCaptureSettings settings,
                                                         std::shared_ptr<TelemetryEngine> telemetry,
                                                         HostFrameHandler onFrame) = 0;
  virtual std::shared_ptr<HostCaptureSession> makeWindowPolling(std::uint32_t windowID,
                                                                HostStreamCaptureSettings settings,
                                                                HostFrameHandler onFrame) = 0;
  virtual std::shared_ptr<HostCaptureSession> makeSimctlScreenshot(std::string udid, HostStreamCaptureSettings settings,
                                                                   HostFrameHandler onFrame) = 0;
};

// The host_core capture sessions with their default dependencies
// (host_webrtc_session_manager_capture_factory.h takes others).
std::shared_ptr<HostStreamCaptureFactory> makeHostStreamCaptureFactory(HostCaptureExecutors executors);

// Held while the activity lasts; destroying it ends the activity.
class StreamingActivityToken {
 public:
  virtual ~StreamingActivityToken() = default;
};

class StreamingActivityProvider {
 public:
  virtual ~StreamingActivityProvider() = default;
  // Never fails: without logind, or refused, a token that holds nothing.
  // May block for a bus round trip; the manager calls it on its blocking executor.
  virtual std::unique_ptr<StreamingActivityToken> begin(const std::string& reason) = 0;
};

// systemd-logind over the system bus: Inhibit("idle:sleep", "Tessaran", reason, "block").
std::shared_ptr<StreamingActivityProvider> makeLogindStreamingActivityProvider();

}  // namespace tessaran
