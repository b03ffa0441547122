// host_polling_window_capture_session.h: one window captured by taking a
// screenshot of it at a fixed pace (no stream kept running).
//
// start() looks the window up (behind the screen-capture gate), takes the
// first screenshot and delivers it before it returns, then a loop takes one
// screenshot every frame interval (1000 / fps ms, fps 1…60), counted from
// the end of the previous one, skipping failures. Each screenshot is scaled
// to the size rule's output, cut to the content aspect ratio and delivered
// in BGRA, stamped with the uptime. The loop ends with stop() or when the
// session is dropped.
//
// Operations run on the capture strand; the grabs on the blocking executor.
// The frame handler is called on the capture strand.
//
//   auto session = HostPollingWindowCaptureSession::make(executors, windowID, {.fps = 15}, onFrame);
//   co_await session->start();
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "host_core/host_capture_session.h"
#include "host_core/paced_capture_loop.h"
#include "host_core/screen_capture_access_gate.h"
#include "models/simulator_window_matcher.h"

namespace tessaran {

class X11Display;

enum class HostPollingWindowCaptureErrorCase { windowNotFound, screenshotFailed };

struct HostPollingWindowCaptureError : std::exception {
  explicit HostPollingWindowCaptureError(HostPollingWindowCaptureErrorCase errorCase) : errorCase(errorCase) {}
  HostPollingWindowCaptureErrorCase errorCase;
  const char* what() const noexcept override {
    return errorCase == HostPollingWindowCaptureErrorCase::windowNotFound ? "The window was not found."
                                                                          : "The window screenshot failed.";
  }
  bool operator==(const HostPollingWindowCaptureError& other) const { return errorCase == other.errorCase; }
};

class HostPollingWindowCaptureSession : public HostCaptureSession,
                                        public std::enable_shared_from_this<HostPollingWindowCaptureSession> {
 public:
  struct Configuration {
    int fps = 15;
    std::optional<std::int64_t> maxDimension;
    std::optional<double> contentAspectRatio;
  };

  static std::shared_ptr<HostPollingWindowCaptureSession> make(
      HostCaptureExecutors executors, std::uint32_t windowID, Configuration configuration, HostFrameHandler onFrame,
      ScreenCaptureDisplay display = ScreenCaptureDisplay::fromEnvironment());
  ~HostPollingWindowCaptureSession() override;

  // Fails with HostThumbnailError (no access), HostPollingWindowCaptureError
  // or std::runtime_error (the display failed).
  asio::awaitable<void> start() override;
  // Ends once a grab in flight has.
  asio::awaitable<void> stop() override;
  void setFps(int fps);
  // Prepares the capture again with the new size, running or not.
  asio::awaitable<void> setMaxDimension(std::optional<std::int64_t> maxDimension);

  Configuration configuration() const;
  std::chrono::nanoseconds frameInterval() const;
  static std::chrono::milliseconds frameInterval(int fps);
  // The output size prepared for the screenshots (before the cut), if any;
  // each screenshot applies the size rule to the window as it is then.
  std::optional<PixelDimensions> preparedSize() const;

  // One capture round, on the capture strand (the loop's step).
  asio::awaitable<void> captureOneFrame();

 private:
  HostPollingWindowCaptureSession(HostCaptureExecutors executors, std::uint32_t windowID, Configuration configuration,
                                  HostFrameHandler onFrame, ScreenCaptureDisplay display);
  asio::awaitable<void> startCapturing();
  asio::awaitable<void> stopCapturing();
  asio::awaitable<void> prepare(std::optional<std::int64_t> maxDimension);
  asio::awaitable<void> applyMaxDimension(std::optional<std::int64_t> maxDimension);

  HostCaptureExecutors executors_;
  std::uint32_t windowID_;
  HostFrameHandler onFrame_;
  ScreenCaptureDisplay display_;
  mutable std::mutex mutex_;  // the configuration, interval and prepared size
  Configuration configuration_;
  std::chrono::milliseconds frameInterval_;
  std::optional<PixelDimensions> preparedSize_;
  std::optional<std::int64_t> preparedMaxDimension_;
  // Owned by the capture strand; the display is used by one grab at a time.
  std::shared_ptr<X11Display> connection_;
  std::shared_ptr<PacedCaptureLoop> captureTask_;
  bool starting_ = false;
  std::uint64_t epoch_ = 0;
};

}  // namespace tessaran
