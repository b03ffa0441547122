/*
 * Turns screenshots taken by a child process into a paced series of frames. start() and stop()
 * move to the capture strand, where captureTask_, starting_ and epoch_ are used without a lock;
 * the configuration and the interval sit behind mutex_ instead. startCapturing takes one frame
 * itself through captureOneFrame and then hands the session to a PacedCaptureLoop. stopCapturing
 * raises epoch_, which tells a start still waiting for its first frame not to create that loop.
 */
#include "host_core/host_simctl_screenshot_capture_session.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/async/run_on.h"
#include "base/crypto/crypto.h"
#include "host_core/host_data_folder.h"
#include "host_core/host_pixel_buffer_cropper.h"
#include "host_core/host_services_error.h"
#include "host_core/simctl_runner.h"
#include "platform/files/private_files.h"
#include "platform/imaging/png_decoder.h"

namespace tessaran {

HostSimctlScreenshotCaptureError HostSimctlScreenshotCaptureError::screenshotFailed(std::string text) {
  std::string message = "The simctl screenshot failed: " + text;
  return {HostSimctlScreenshotCaptureErrorCase::screenshotFailed, std::move(text), std::move(message)};
}

HostSimctlScreenshotCaptureError HostSimctlScreenshotCaptureError::imageDecodingFailed() {
  return {HostSimctlScreenshotCaptureErrorCase::imageDecodingFailed, {}, "The simctl screenshot could not be decoded."};
}

std::shared_ptr<HostSimctlScreenshotCaptureSession> HostSimctlScreenshotCaptureSession::make(
    HostCaptureExecutors executors, std::string udid, Configuration configuration, HostFrameHandler onFrame,
    Dependencies dependencies) {
  return std::shared_ptr<HostSimctlScreenshotCaptureSession>(new HostSimctlScreenshotCaptureSession(
      std::move(executors), std::move(udid), std::move(configuration), std::move(onFrame), std::move(dependencies)));
}

// Members initialise in the order the class declares them, so configuration_ is already filled
// when frameInterval_ reads its fps. Moving frameInterval_ above it in the class would read an
// unset value.
HostSimctlScreenshotCaptureSession::HostSimctlScreenshotCaptureSession(HostCaptureExecutors executors, std::string udid,
                                                                       Configuration configuration,
                                                                       HostFrameHandler onFrame,
                                                                       Dependencies dependencies)
    : executors_(std::move(executors)),
      udid_(std::move(udid)),
      onFrame_(std::move(onFrame)),
      dependencies_(std::move(dependencies)),
      configuration_(std::move(configuration)),
      frameInterval_(frameInterval(configuration_.fps)) {}

HostSimctlScreenshotCaptureSession::~HostSimctlScreenshotCaptureSession() {
  // The loop was started with a weak reference, so the session can go away while it is set. A
  // destructor cannot co_await, so this cancels without waiting for the loop's end as
  // stopCapturing does.
  if (captureTask_) captureTask_->cancel();
}

std::chrono::milliseconds HostSimctlScreenshotCaptureSession::frameInterval(int fps) {
  // The clamp keeps the divisor off zero and the result between 100 and 1000 ms. The division
  // drops the fraction: 3 gives 333, 0 gives 1000 and 60 gives 100.
  return std::chrono::milliseconds(1000 / std::clamp(fps, 1, 10));
}

std::chrono::nanoseconds HostSimctlScreenshotCaptureSession::frameInterval() const {
  std::lock_guard lock(mutex_);
  return frameInterval_;
}

HostSimctlScreenshotCaptureSession::Configuration HostSimctlScreenshotCaptureSession::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void HostSimctlScreenshotCaptureSession::setFps(int fps) {
  int clamped = std::clamp(fps, 1, 10);
  // Both fields change under one lock, so a reader on another thread sees neither half written.
  std::lock_guard lock(mutex_);
  configuration_.fps = clamped;
  frameInterval_ = frameInterval(clamped);
}

void HostSimctlScreenshotCaptureSession::setMaxDimension(std::optional<std::int64_t> maxDimension) {
  // Zero and negative limits become 1; an absent limit stays absent.
  if (maxDimension) maxDimension = std::max<std::int64_t>(1, *maxDimension);
  std::lock_guard lock(mutex_);
  configuration_.maxDimension = maxDimension;
}

std::string HostSimctlScreenshotCaptureSession::takeScreenshot(const std::string& udid,
                                                               const std::optional<std::string>& developerDir,
                                                               const Dependencies& dependencies) {
  // "all", "booted" or an option in place of a device would make the tool act on other devices.
  if (!isSimulatorUDID(udid)) throw HostSimctlScreenshotCaptureError::screenshotFailed(HostServicesError::invalidDevice(udid).what());
  auto folder = dependencies.temporaryFolder ? *dependencies.temporaryFolder : privateTemporaryFolder();
  // The random name keeps captures that run at the same time from sharing a file.
  auto file = folder / ("tessaran-" + crypto::randomUUID() + ".png");
  // Set up before the tool runs, so a time-out, a failed exit, a decoding error and a normal
  // return all pass through it. The error_code overload keeps the destructor from throwing, which
  // during another exception would end the program.
  struct RemoveFile {
    std::filesystem::path file;
    ~RemoveFile() {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  } removal{file};

  HostProcessRunner runner{.executablePath = "/usr/bin/xcrun",
                           .arguments = {"simctl", "io", udid, "screenshot", "--type=png", file.string()},
                           .environment = developerEnvironment(developerDir, currentEnvironment()),
                           .timeout = 2.0};
  HostProcessResult result = dependencies.runProcess(runner);
  // A time-out counts as a failure whatever status came with it.
  if (result.timedOut || result.status != 0)
    throw HostSimctlScreenshotCaptureError::screenshotFailed(SimctlRunner::failureText(result, 240));
  // A file that cannot be read and an empty one are told apart: the first becomes a
  // std::system_error, the second a decoding failure.
  auto bytes = files::readFile(file);
  if (!bytes) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), file.string());
  if (bytes->empty()) throw HostSimctlScreenshotCaptureError::imageDecodingFailed();
  return std::string(bytes->begin(), bytes->end());
}

asio::awaitable<void> HostSimctlScreenshotCaptureSession::captureOneFrame() {
  auto configuration = this->configuration();
  // The closure owns copies and touches no session member from the blocking executor. A limit set
  // while a screenshot is being taken therefore applies from the next round.
  auto capture = [udid = udid_, configuration, dependencies = dependencies_]() -> PixelBufferRef {
    std::string png = takeScreenshot(udid, configuration.developerDir, dependencies);
    auto decoded = decodePng({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
    if (decoded.failure == PngDecoding::Failure::allocationFailed) throw HostPixelBufferConversionError{};
    if (decoded.failure) throw HostSimctlScreenshotCaptureError::imageDecodingFailed();
    return makePixelBuffer(decoded.image, configuration.maxDimension);
  };
  PixelBufferRef frame = co_await runOn(executors_.blocking, std::move(capture));
  // Read after the decoding and scaling, so the stamp tells when the frame was ready, not when the
  // screen was shot.
  std::int64_t timestamp = hostUptimeNanoseconds();
  if (onFrame_) onFrame_(std::move(frame), timestamp);
}

asio::awaitable<void> HostSimctlScreenshotCaptureSession::start() {
  return callOnStrand(executors_.strand, shared_from_this(), &HostSimctlScreenshotCaptureSession::startCapturing);
}

asio::awaitable<void> HostSimctlScreenshotCaptureSession::startCapturing() {
  // A second start while one is running or under way returns at once, without an error and without
  // a second loop.
  if (captureTask_ || starting_) co_return;
  starting_ = true;
  // Kept to notice a stop during the wait below: if epoch_ is 4 here and stopCapturing makes it 5,
  // the values differ and no loop is started.
  std::uint64_t epoch = epoch_;
  try {
    // Taken here and not in the loop, so that a failing first screenshot is thrown to the caller
    // of start().
    co_await captureOneFrame();
  } catch (...) {
    // Without this reset the check at the top would turn away later attempts to start.
    starting_ = false;
    throw;
  }
  starting_ = false;
  if (epoch != epoch_) co_return;  // stopped while the first frame was taken
  captureTask_ = PacedCaptureLoop::start(executors_.strand, weak_from_this());
}

asio::awaitable<void> HostSimctlScreenshotCaptureSession::stop() {
  return callOnStrand(executors_.strand, shared_from_this(), &HostSimctlScreenshotCaptureSession::stopCapturing);
}

asio::awaitable<void> HostSimctlScreenshotCaptureSession::stopCapturing() {
  // Raised before the early return, because a start waiting for its first frame has no loop yet to
  // cancel.
  ++epoch_;
  // Emptied before the wait below, so a second stop finds no loop and returns.
  auto loop = std::exchange(captureTask_, nullptr);
  if (!loop) co_return;
  loop->cancel();
  // A screenshot in flight (a child process, a temporary file) ends before the stop does.
  co_await loop->ended();
}

}  // namespace tessaran
