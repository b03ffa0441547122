// host_thumbnail_captures.h: exactly one image of a simulator, for the
// thumbnail service.
//
// Three ways: one frame of the simulator's framebuffer, one screenshot of
// its window, or one frame of a short-lived window stream. The streaming
// ways start an ordinary capture session at 1 fps, keep the first frame,
// stop the session and return; a time-out (3 s on the continuous clock)
// bounds the wait. Exactly one of first frame, time-out and failed start
// wins (CaptureGate); the caller resumes only after the session that was
// made has been stopped, so no session outlives its capture.
//
// Everything but the frame handler runs on the capture strand; the frame
// handler runs on the session's delivery thread and encodes the frame there.
//
// The live service reads a simulator's framebuffer straight, through the
// mappings it keeps between refreshes (thumbnail_framebuffers.h), and starts
// a session only when that gives no frame: a refresh of a changing screen
// then costs one scaled read and one encoding, no session, thread or mapping.
//
//   auto captures = HostThumbnailCaptures::make(executors, HostThumbnailCaptures::liveDependencies(executors));
//   HostThumbnailService service = captures->service();
#pragma once

#include <asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/deadline.h"
#include "host_core/host_capture_session.h"
#include "host_core/host_inventory_service.h"
#include "host_core/host_iosurface_capture_session.h"
#include "host_core/host_thumbnail_service.h"
#include "host_core/host_window_capture_session.h"

namespace tessaran {

// The one-shot latch of one capture: the first claim wins.
class CaptureGate {
 public:
  bool claim();

 private:
  std::mutex lock_;
  bool didResume_ = false;
};

// The time-out and start-up tasks of one capture; capture strand only.
class CaptureTaskRefs {
 public:
  std::shared_ptr<asio::cancellation_signal> startupTask;
  std::shared_ptr<asio::cancellation_signal> timeoutTask;
  // Cancels each task that is present and forgets both.
  void cancelAll();
};

// The session of one capture until the finishing step takes it out.
struct ThumbnailCaptureSessionRef {
  std::shared_ptr<HostCaptureSession> session;
};

class HostThumbnailCaptures : public std::enable_shared_from_this<HostThumbnailCaptures> {
 public:
  using MakeIOSurfaceSession = std::function<std::shared_ptr<HostCaptureSession>(
      std::string udid, HostIOSurfaceCaptureSession::Configuration configuration, HostIOSurfaceFrameHandler onFrame)>;
  using MakeWindowSession = std::function<std::shared_ptr<HostCaptureSession>(
      std::uint32_t windowID, HostWindowCaptureSession::Configuration configuration, HostFrameHandler onFrame)>;
  // One still of a window by the size rule; nullptr when it cannot be taken. Blocks.
  using GrabWindow = std::function<PixelBufferRef(std::uint32_t windowID, std::optional<std::int64_t> maxDimension)>;

  struct Dependencies {
    MakeIOSurfaceSession makeIOSurfaceSession;
    MakeWindowSession makeWindowSession;
    // The windows on screen behind the access gate: nothing when refused. Blocks.
    std::function<std::optional<std::vector<WindowInfo>>()> shareableWindows;
    GrabWindow grabWindow;
    // The simulator's screen stamp from its framebuffer; nothing when it has
    // none to read. Blocks (briefly: no pixels are read).
    std::function<std::optional<ScreenStamp>(const std::string& udid)> readScreenStamp;
    // The simulator's screen from its framebuffer, scaled by the sessions'
    // size rule; null when there is none to read. Absent: sessions only. Blocks.
    std::function<PixelBufferRef(const std::string& udid, std::optional<std::int64_t> maxDimension)> readFramebuffer;
    SleepFunction sleep = continuousSleep();
    std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  };

  // The real sessions, the display in `display` and the stand-in frameworks.
  static Dependencies liveDependencies(HostCaptureExecutors executors,
                                       ScreenCaptureDisplay display = ScreenCaptureDisplay::fromEnvironment(),
                                       IOSurfaceCaptureDependencies frameworks = {});
  static std::shared_ptr<HostThumbnailCaptures> make(HostCaptureExecutors executors, Dependencies dependencies);

  // The maximum dimension a capture session gets: the floor of a positive
  // maximum pixel size (saturated to the integer range), else none.
  static std::optional<std::int64_t> maximumDimension(std::optional<double> maxPixelSize);

  asio::awaitable<JPEGData> captureWithIOSurface(std::string udid, std::optional<double> maxPixelSize);
  // One frame read from the framebuffer without a session; fails with
  // HostThumbnailError(captureFailed) when there is none to read.
  asio::awaitable<JPEGData> captureFramebuffer(std::string udid, std::optional<double> maxPixelSize);
  asio::awaitable<JPEGData> captureWithScreenCaptureKit(std::uint32_t windowID, std::optional<double> maxPixelSize);
  asio::awaitable<JPEGData> captureWithScreenshotManager(std::uint32_t windowID, std::optional<double> maxPixelSize);
  // Fails with HostThumbnailError(captureFailed) when screen capture is refused.
  asio::awaitable<std::vector<WindowInfo>> fetchShareableContent();
  // Nothing when there is no way to read it or no framebuffer to read.
  asio::awaitable<std::optional<ScreenStamp>> screenStamp(std::string udid);

  // The live thumbnail service: the framebuffer read straight, then (when
  // that fails) through a session, and for windows the screenshot, then
  // (when that fails) the window stream; the screen stamp from the framebuffer.
  HostThumbnailService service();

 private:
  HostThumbnailCaptures(HostCaptureExecutors executors, Dependencies dependencies)
      : executors_(std::move(executors)), dependencies_(std::move(dependencies)) {}
  using SessionFactory = std::function<std::shared_ptr<HostCaptureSession>(HostFrameHandler onFrame)>;
  asio::awaitable<JPEGData> captureOneFrame(SessionFactory makeSession, std::optional<double> maxPixelSize);

  HostCaptureExecutors executors_;
  Dependencies dependencies_;
};

}  // namespace tessaran
