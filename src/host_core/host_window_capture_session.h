// host_window_capture_session.h: a stream of one window's frames (X11).
//
// After start() a capture thread (a CaptureQueue labelled "tessaran.host.capture."
// + the window id) grabs the window at most once per frame interval, and only
// after it changed (DAMAGE; without it every interval), scales each grab to
// the size rule's output and delivers it stamped with the uptime at the grab:
// in BGRA cropped to the content aspect ratio when one is set, else in NV12.
// Its output pool holds `queueDepth` (1…8) buffers: while the consumers hold
// all of them, grabs are skipped. A window that vanishes ends the stream (no
// more frames; the owner's watchdog notices).
//
// Operations run on the capture strand; the window lookups and the capture
// thread's set-up on the blocking executor. The frame handler runs on the
// capture thread.
//
//   auto session = HostWindowCaptureSession::make(executors, window.windowID,
//       {.fps = 60, .maxDimension = 1280, .queueDepth = 3, .contentAspectRatio = 0.4613}, telemetry, onFrame);
//   co_await session->start();
//   co_await session->setFps(30);
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "host_core/host_capture_session.h"
#include "host_core/screen_capture_access_gate.h"
#include "models/simulator_window_matcher.h"
#include "telemetry/telemetry_engine.h"

namespace tessaran {

enum class HostWindowCaptureErrorCase { screenCaptureUnavailable, windowNotFound };

struct HostWindowCaptureError : std::exception {
  explicit HostWindowCaptureError(HostWindowCaptureErrorCase errorCase) : errorCase(errorCase) {}
  HostWindowCaptureErrorCase errorCase;
  const char* what() const noexcept override {
    return errorCase == HostWindowCaptureErrorCase::screenCaptureUnavailable ? "Screen capture is not available."
                                                                             : "The window was not found.";
  }
  bool operator==(const HostWindowCaptureError& other) const { return errorCase == other.errorCase; }
};

// The pixel size a window is captured at: its frame times `pointPixelScale`
// (1 on X), scaled down so the longer side is at most `maxDimension` when
// that is positive and smaller. Sides at least 1, not rounded to even.
PixelDimensions screenshotPixelSize(const WindowInfo& window, double pointPixelScale,
                                    std::optional<std::int64_t> maxDimension);

// The windows on screen, behind the gate: nothing when the gate refuses;
// std::runtime_error when the display cannot be read. Blocks.
std::optional<std::vector<WindowInfo>> fetchShareableWindows(const ScreenCaptureDisplay& display);

class HostWindowCaptureSession : public HostCaptureSession,
                                 public std::enable_shared_from_this<HostWindowCaptureSession> {
 public:
  struct Configuration {
    int fps = 60;
    std::optional<std::int64_t> maxDimension;
    int queueDepth = 3;
    std::optional<double> contentAspectRatio;
  };

  static std::shared_ptr<HostWindowCaptureSession> make(HostCaptureExecutors executors, std::uint32_t windowID,
                                                        Configuration configuration,
                                                        std::shared_ptr<TelemetryEngine> telemetry,
                                                        HostFrameHandler onFrame,
                                                        ScreenCaptureDisplay display = ScreenCaptureDisplay::fromEnvironment());
  ~HostWindowCaptureSession() override;

  // Fails with HostWindowCaptureError or std::runtime_error (the display failed).
  asio::awaitable<void> start() override;
  asio::awaitable<void> stop() override;
  // 1…120 frames a second; only while running and when it changes.
  asio::awaitable<void> setFps(int fps);
  // Only while running and when it changes; looks the window up again.
  asio::awaitable<void> setMaxDimension(std::optional<std::int64_t> maxDimension);
  asio::awaitable<std::vector<WindowInfo>> fetchShareableContent();

  std::uint32_t windowID() const { return windowID_; }
  bool isRunning();
  // The frame rate the running stream uses (0 when idle).
  int liveSourceFps();

  class Stream;

 private:
  HostWindowCaptureSession(HostCaptureExecutors executors, std::uint32_t windowID, Configuration configuration,
                           std::shared_ptr<TelemetryEngine> telemetry, HostFrameHandler onFrame,
                           ScreenCaptureDisplay display);
  asio::awaitable<void> startCapturing();
  asio::awaitable<void> applyFps(int fps);
  asio::awaitable<void> applyMaxDimension(std::optional<std::int64_t> maxDimension);
  asio::awaitable<WindowInfo> findWindow();
  void stopNow();

  HostCaptureExecutors executors_;
  std::uint32_t windowID_;
  Configuration configuration_;
  std::shared_ptr<TelemetryEngine> telemetry_;
  HostFrameHandler onFrame_;
  ScreenCaptureDisplay display_;
  std::mutex mutex_;  // guards the fields below for the queries
  std::shared_ptr<Stream> stream_;
  int liveSourceFps_ = 0;
  std::optional<std::int64_t> liveMaxDimension_;
  bool starting_ = false;
  std::uint64_t epoch_ = 0;
};

}  // namespace tessaran
