/*
 * Captures one window by repeated screenshots. The public operations hop to the capture strand,
 * where prepare() finds the window and opens the display connection, captureOneFrame() grabs, cuts
 * and delivers, and a PacedCaptureLoop repeats that step. Display work runs on the blocking
 * executor with copies of what it needs, so strand-owned members are not touched from there. The
 * mutex covers only the settings and prepared size, which the accessors read from other threads.
 * Other operations can run on the strand while one is suspended, which is why starting_ and epoch_
 * exist.
 */
#include "host_core/host_polling_window_capture_session.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/async/run_on.h"
#include "host_core/host_pixel_buffer_cropper.h"
#include "host_core/host_thumbnail_error.h"
#include "host_core/host_window_capture_session.h"
#include "host_core/window_screenshot.h"
#include "platform/imaging/pixel_operations.h"
#include "platform/x11/x11_display.h"

namespace tessaran {

std::shared_ptr<HostPollingWindowCaptureSession> HostPollingWindowCaptureSession::make(HostCaptureExecutors executors,
                                                                                       std::uint32_t windowID,
                                                                                       Configuration configuration,
                                                                                       HostFrameHandler onFrame,
                                                                                       ScreenCaptureDisplay display) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required,
  // because the operations call shared_from_this().
  return std::shared_ptr<HostPollingWindowCaptureSession>(new HostPollingWindowCaptureSession(
      std::move(executors), windowID, configuration, std::move(onFrame), std::move(display)));
}

HostPollingWindowCaptureSession::HostPollingWindowCaptureSession(HostCaptureExecutors executors, std::uint32_t windowID,
                                                                 Configuration configuration, HostFrameHandler onFrame,
                                                                 ScreenCaptureDisplay display)
    : executors_(std::move(executors)),
      windowID_(windowID),
      onFrame_(std::move(onFrame)),
      display_(std::move(display)),
      configuration_(configuration),
      frameInterval_(frameInterval(configuration.fps)) {}

HostPollingWindowCaptureSession::~HostPollingWindowCaptureSession() {
  // A destructor cannot await the loop's end, so it only cancels.
  if (captureTask_) captureTask_->cancel();
}

std::chrono::milliseconds HostPollingWindowCaptureSession::frameInterval(int fps) {
  // The clamp also rules out division by zero. The division truncates: 15 fps gives 66 ms and 60
  // gives 16 ms.
  return std::chrono::milliseconds(1000 / std::clamp(fps, 1, 60));
}

std::chrono::nanoseconds HostPollingWindowCaptureSession::frameInterval() const {
  std::lock_guard lock(mutex_);
  return frameInterval_;
}

HostPollingWindowCaptureSession::Configuration HostPollingWindowCaptureSession::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

std::optional<PixelDimensions> HostPollingWindowCaptureSession::preparedSize() const {
  std::lock_guard lock(mutex_);
  return preparedSize_;
}

void HostPollingWindowCaptureSession::setFps(int fps) {
  int clamped = std::clamp(fps, 1, 60);
  // The rate and its interval change under one lock, so no reader finds the new interval still
  // paired with a half-written configuration.
  std::lock_guard lock(mutex_);
  configuration_.fps = clamped;
  frameInterval_ = frameInterval(clamped);
}

// Looks the window up afresh and records the size and limit for later grabs. If the lookup or the
// connection throws, the members keep their previous values.
asio::awaitable<void> HostPollingWindowCaptureSession::prepare(std::optional<std::int64_t> maxDimension) {
  auto look = [display = display_, windowID = windowID_, connection = connection_]() {
    auto windows = fetchShareableWindows(display);
    if (!windows) throw HostThumbnailError(HostThumbnailErrorCase::captureFailed);
    auto found = std::find_if(windows->begin(), windows->end(),
                              [windowID](const WindowInfo& window) { return window.windowID == windowID; });
    if (found == windows->end()) throw HostPollingWindowCaptureError(HostPollingWindowCaptureErrorCase::windowNotFound);
    auto grabber = connection;
    // An open connection is reused, so preparing again for a new size does not reconnect. stop()
    // drops it.
    if (!grabber) {
      std::string error;
      grabber = X11Display::connect(display.name, &error);
      if (!grabber) throw std::runtime_error(error);
    }
    return std::make_pair(*found, grabber);
  };
  auto [window, connection] = co_await runOn(executors_.blocking, std::move(look));
  connection_ = std::move(connection);
  std::lock_guard lock(mutex_);
  preparedSize_ = screenshotPixelSize(window, 1.0, maxDimension);
  preparedMaxDimension_ = maxDimension;
}

asio::awaitable<void> HostPollingWindowCaptureSession::captureOneFrame() {
  auto size = preparedSize();
  // Without a successful prepare(), or after stop() has cleared its results, there is nothing to
  // grab with.
  if (!size || !connection_) throw HostPollingWindowCaptureError(HostPollingWindowCaptureErrorCase::screenshotFailed);
  auto ratio = configuration().contentAspectRatio;
  std::optional<std::int64_t> maxDimension;
  {
    std::lock_guard lock(mutex_);
    maxDimension = preparedMaxDimension_;
  }
  // The settings are read before the hop, so a change made during the grab takes effect with a
  // later one.
  auto grab = [connection = connection_, windowID = windowID_, maxDimension, ratio]() -> PixelBufferRef {
    auto failed = [] { return HostPollingWindowCaptureError(HostPollingWindowCaptureErrorCase::screenshotFailed); };
    std::shared_ptr<PixelBuffer> scaled = grabWindowImage(*connection, windowID, maxDimension);
    if (!scaled) throw failed();
    // The ratio is applied to the size actually grabbed: 800 by 600 at 0.5 is landscape, so the
    // target is 2 and the cut is 800 by 400 from y = 100. If the cut cannot be made, the uncut
    // screenshot is delivered instead.
    auto rect = contentCropRect(scaled->width(), scaled->height(), ratio);
    if (!rect) return scaled;
    auto cut = PixelBuffer::create({static_cast<std::int64_t>(rect->width), static_cast<std::int64_t>(rect->height)},
                                   PixelFormat::bgra);
    if (!cut || !copyRegion(*scaled, static_cast<int>(rect->x), static_cast<int>(rect->y), *cut)) return scaled;
    return cut;
  };
  PixelBufferRef frame = co_await runOn(executors_.blocking, std::move(grab));
  // Stamped once the grab has returned, so the time marks when the frame was ready, not when the
  // grab began.
  std::int64_t timestamp = hostUptimeNanoseconds();
  if (onFrame_) onFrame_(std::move(frame), timestamp);
}

asio::awaitable<void> HostPollingWindowCaptureSession::start() {
  return callOnStrand(executors_.strand, shared_from_this(), &HostPollingWindowCaptureSession::startCapturing);
}

asio::awaitable<void> HostPollingWindowCaptureSession::startCapturing() {
  // captureTask_ is set only after two suspensions, so starting_ must keep a second start from
  // running alongside the first. That second call returns at once without waiting for the first
  // frame.
  if (captureTask_ || starting_) co_return;
  starting_ = true;
  std::uint64_t epoch = epoch_;
  try {
    co_await prepare(configuration().maxDimension);
    // The first frame is taken here and not in the loop, so that its failure reaches the caller of
    // start() and no loop begins.
    co_await captureOneFrame();
  } catch (...) {
    // Cleared on failure too, or each later start would return without doing anything.
    starting_ = false;
    throw;
  }
  starting_ = false;
  if (epoch != epoch_) co_return;  // stopped while starting
  // The loop gets only a weak reference, so it does not by itself keep a dropped session alive.
  captureTask_ = PacedCaptureLoop::start(executors_.strand, weak_from_this());
}

asio::awaitable<void> HostPollingWindowCaptureSession::stop() {
  return callOnStrand(executors_.strand, shared_from_this(), &HostPollingWindowCaptureSession::stopCapturing);
}

asio::awaitable<void> HostPollingWindowCaptureSession::stopCapturing() {
  // Tells a start that is still suspended to finish without launching its loop, since there is no
  // captureTask_ to cancel yet.
  ++epoch_;
  // Taken out before the wait below, so a stop arriving meanwhile finds no loop to cancel again.
  auto loop = std::exchange(captureTask_, nullptr);
  // A grab in flight keeps its own reference to the display connection.
  connection_.reset();
  {
    std::lock_guard lock(mutex_);
    preparedSize_.reset();
  }
  if (!loop) co_return;
  loop->cancel();
  // A grab in flight ends before the stop does.
  co_await loop->ended();
}

asio::awaitable<void> HostPollingWindowCaptureSession::setMaxDimension(std::optional<std::int64_t> maxDimension) {
  return callOnStrand(executors_.strand, shared_from_this(), &HostPollingWindowCaptureSession::applyMaxDimension,
                      maxDimension);
}

asio::awaitable<void> HostPollingWindowCaptureSession::applyMaxDimension(std::optional<std::int64_t> maxDimension) {
  // Zero and negative limits become 1; an absent limit stays absent.
  if (maxDimension) maxDimension = std::max<std::int64_t>(1, *maxDimension);
  {
    // Stored before preparing, so the new limit is kept for the next start even if prepare()
    // throws. Grabs go on using the previously prepared limit until prepare() succeeds.
    std::lock_guard lock(mutex_);
    configuration_.maxDimension = maxDimension;
  }
  co_await prepare(maxDimension);
}

}  // namespace tessaran
