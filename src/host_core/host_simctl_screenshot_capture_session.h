// host_simctl_screenshot_capture_session.h: the last-resort capture backend,
// "xcrun simctl io <udid> screenshot" at a low, fixed pace.
//
// Needs neither the simulator frameworks nor screen-capture access. Each
// round runs the tool (2 s time-out) into a PNG file in the user's private
// temporary folder, removes the file whatever happened, decodes it and scales
// it to the maximum dimension, then delivers a BGRA frame stamped with the
// uptime. At most 10 frames a second, counted from the end of the previous
// capture. A UDID that is not a simulator UDID never reaches the tool.
//
// The session's operations run on the capture strand; the tool, the decoding
// and the scaling on the blocking executor. The frame handler is called on
// the capture strand.
//
//   auto session = HostSimctlScreenshotCaptureSession::make(executors, udid,
//       {.fps = 2, .maxDimension = 1280, .developerDir = xcode}, onFrame);
//   co_await session->start();   // the first frame has arrived
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/typed_error.h"
#include "host_core/host_capture_session.h"
#include "host_core/paced_capture_loop.h"
#include "host_core/process_run_function.h"

namespace tessaran {

enum class HostSimctlScreenshotCaptureErrorCase { screenshotFailed, imageDecodingFailed };

// what() names what failed, with the tool's text for screenshotFailed.
class HostSimctlScreenshotCaptureError : public TypedError<HostSimctlScreenshotCaptureErrorCase> {
 public:
  static HostSimctlScreenshotCaptureError screenshotFailed(std::string text);
  static HostSimctlScreenshotCaptureError imageDecodingFailed();

  const std::string& text() const { return text_; }
  bool operator==(const HostSimctlScreenshotCaptureError& other) const {
    return errorCase() == other.errorCase() && text_ == other.text_;
  }

 private:
  HostSimctlScreenshotCaptureError(Case errorCase, std::string text, std::string message)
      : TypedError(errorCase, std::move(message)), text_(std::move(text)) {}
  std::string text_;
};

struct SimctlScreenshotDependencies {
  ProcessRunFunction runProcess = tessaran::runProcess;
  // Where the screenshot files go; absent: privateTemporaryFolder().
  std::optional<std::filesystem::path> temporaryFolder;
};

class HostSimctlScreenshotCaptureSession : public HostCaptureSession,
                                           public std::enable_shared_from_this<HostSimctlScreenshotCaptureSession> {
 public:
  struct Configuration {
    int fps = 1;
    std::optional<std::int64_t> maxDimension;
    std::optional<std::string> developerDir;
  };
  using Dependencies = SimctlScreenshotDependencies;

  static std::shared_ptr<HostSimctlScreenshotCaptureSession> make(HostCaptureExecutors executors, std::string udid,
                                                                  Configuration configuration, HostFrameHandler onFrame,
                                                                  Dependencies dependencies = {});
  ~HostSimctlScreenshotCaptureSession() override;

  // Fails with HostSimctlScreenshotCaptureError, HostPixelBufferConversionError,
  // or std::system_error (the tool could not be launched, the file not read).
  asio::awaitable<void> start() override;
  // Ends once a screenshot in flight has (its file removed).
  asio::awaitable<void> stop() override;
  void setFps(int fps);
  void setMaxDimension(std::optional<std::int64_t> maxDimension);

  Configuration configuration() const;
  std::chrono::nanoseconds frameInterval() const;
  static std::chrono::milliseconds frameInterval(int fps);

  // One screenshot's PNG bytes; blocks. The file is always removed.
  static std::string takeScreenshot(const std::string& udid, const std::optional<std::string>& developerDir,
                                    const Dependencies& dependencies);
  // One capture round, on the capture strand (the loop's step).
  asio::awaitable<void> captureOneFrame();

 private:
  HostSimctlScreenshotCaptureSession(HostCaptureExecutors executors, std::string udid, Configuration configuration,
                                     HostFrameHandler onFrame, Dependencies dependencies);
  asio::awaitable<void> startCapturing();
  asio::awaitable<void> stopCapturing();

  HostCaptureExecutors executors_;
  std::string udid_;
  HostFrameHandler onFrame_;
  Dependencies dependencies_;
  mutable std::mutex mutex_;  // the configuration and the interval change from any thread
  Configuration configuration_;
  std::chrono::milliseconds frameInterval_;
  // Owned by the capture strand.
  std::shared_ptr<PacedCaptureLoop> captureTask_;
  bool starting_ = false;
  std::uint64_t epoch_ = 0;
};

}  // namespace tessaran
