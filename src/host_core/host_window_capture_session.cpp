/*
 * Runs one window's capture in two layers. The session does its bookkeeping on a strand and sends
 * blocking work, the window lookup and the display connection, to another executor. The Stream
 * owns the connection, the buffer pools and a timer-driven queue whose ticks grab, scale, convert,
 * crop and deliver a frame. The two meet in the stream's size cap, which a mutex guards because
 * the strand writes it and the ticks read it. A start takes effect only if no stop came in while
 * it was waiting, which an epoch counter tells.
 */
#include "host_core/host_window_capture_session.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <stdexcept>

#include "base/async/run_on.h"
#include "host_core/capture_queue.h"
#include "host_core/host_pixel_buffer_cropper.h"
#include "host_core/screen_capture_window_source.h"
#include "logging/log.h"
#include "platform/imaging/pixel_operations.h"
#include "platform/x11/x11_display.h"

namespace tessaran {

PixelDimensions screenshotPixelSize(const WindowInfo& window, double pointPixelScale,
                                    std::optional<std::int64_t> maxDimension) {
  // The trip through float decides the truncation below: 0.7 becomes about 0.69999999, so a width
  // of 10 gives 6, where plain double arithmetic would give 7.
  auto scale = static_cast<double>(static_cast<float>(pointPixelScale));
  std::int64_t width = std::max<std::int64_t>(1, static_cast<std::int64_t>(window.bounds.width * scale));
  std::int64_t height = std::max<std::int64_t>(1, static_cast<std::int64_t>(window.bounds.height * scale));
  std::int64_t longer = std::max(width, height);
  // A missing, zero or negative cap means full size, and a cap above the longer side never
  // enlarges.
  if (!maxDimension || *maxDimension <= 0 || *maxDimension >= longer) return {width, height};
  // One factor for both sides keeps the aspect ratio: 2000x1000 with a cap of 500 gives 0.25, so
  // 500x250. With 4000x1 and a cap of 1000 the short side truncates to 0 and is lifted to 1.
  double factor = static_cast<double>(*maxDimension) / static_cast<double>(longer);
  return {std::max<std::int64_t>(1, static_cast<std::int64_t>(factor * static_cast<double>(width))),
          std::max<std::int64_t>(1, static_cast<std::int64_t>(factor * static_cast<double>(height)))};
}

std::optional<std::vector<WindowInfo>> fetchShareableWindows(const ScreenCaptureDisplay& display) {
  // The gate is asked before the display is touched. An empty optional means refused, which
  // callers must tell apart from an empty window list.
  if (!display.gate->ensureAccess()) return std::nullopt;
  return ScreenCaptureWindowSource(asio::any_io_executor(), display).listWindows();
}

namespace {

constexpr int kDefaultFps = 60;  // the rate when none was asked for

// Whole nanoseconds, rounded down: 60 gives 16,666,666. The floor of 1 keeps a rate of 0 from
// dividing by zero.
std::chrono::nanoseconds intervalFor(int fps) { return std::chrono::nanoseconds(1'000'000'000 / std::max(1, fps)); }

const Log& captureLog() {
  static const Log log("capture");
  return log;
}

}  // namespace

// The capture thread of one running session.
class HostWindowCaptureSession::Stream : public std::enable_shared_from_this<Stream> {
 public:
  struct Settings {
    std::uint32_t windowID = 0;
    // Also picks the pixel format: with a ratio the frames are BGRA and go through the cropper,
    // without one they are NV12.
    std::optional<double> contentAspectRatio;
    // Sizes both the output pool and the cropper.
    std::size_t queueDepth = 3;
    // Only copied into the telemetry samples; setFps() leaves it as it was at the start.
    int configuredSourceFps = 0;
    HostFrameHandler onFrame;
    std::shared_ptr<TelemetryEngine> telemetry;
    asio::any_io_executor telemetryExecutor;
    asio::any_io_executor deliveryExecutor;  // where onFrame delivers: the stream ends with its context
  };

  // Connects to the display; blocks. Throws std::runtime_error.
  static std::shared_ptr<Stream> open(const std::string& display, Settings settings,
                                      std::optional<std::int64_t> maxDimension) {
    std::string error;
    auto connection = X11Display::connect(display, &error);
    if (!connection) throw std::runtime_error(error);
    // The constructor is private, so std::make_shared cannot reach it.
    auto stream = std::shared_ptr<Stream>(new Stream(std::move(connection), std::move(settings), maxDimension));
    if (stream->settings_.deliveryExecutor) stream->queue_.stopWhenContextEnds(stream->settings_.deliveryExecutor);
    // Its samples go to the telemetry executor: a pool that ends first ends the stream too.
    if (stream->settings_.telemetry && stream->settings_.telemetryExecutor)
      stream->queue_.stopWhenContextEnds(stream->settings_.telemetryExecutor);
    // Set up before start() arms the timer, so no tick runs without the watch in place.
    stream->display_->watchDamage(stream->settings_.windowID);
    return stream;
  }

  // Members are destroyed in reverse order, which would take the display and the pools before the
  // queue whose ticks use them. The shutdown here comes ahead of all of them.
  ~Stream() { queue_.shutdown(); }

  void start(int fps) {
    // The stream owns the queue and the queue holds this callback, so a strong pointer would be a
    // cycle that keeps the stream alive. A tick holds a strong one while it runs, so the last
    // reference can be dropped on the capture thread.
    std::weak_ptr<Stream> weak = weak_from_this();
    queue_.setTimer(intervalFor(fps), [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  }
  void setFps(int fps) { start(fps); }
  void setMaxDimension(std::optional<std::int64_t> maxDimension) {
    std::lock_guard lock(mutex_);
    maxDimension_ = maxDimension;
    // Makes the next tick grab even if the window did not change, so a still window is also
    // delivered at the new size.
    changed_ = true;
  }
  void stop() { queue_.shutdown(); }

 private:
  Stream(std::unique_ptr<X11Display> display, Settings settings, std::optional<std::int64_t> maxDimension)
      : settings_(std::move(settings)),
        queue_("tessaran.host.capture." + std::to_string(settings_.windowID)),
        display_(std::move(display)),
        cropper_(settings_.queueDepth),
        maxDimension_(maxDimension) {}

  // Must stay in step with tick(), which crops exactly when this gives BGRA.
  PixelFormat format() const {
    return settings_.contentAspectRatio ? PixelFormat::bgra : PixelFormat::nv12VideoRange;
  }

  // One round on the capture thread. Each early return after pending_ is set leaves it set, so a
  // round that fails halfway is tried again at the next tick without new damage.
  void tick() {
    if (ended_) return;
    std::optional<std::int64_t> maxDimension;
    bool forced = false;
    {
      // Held just to copy the two fields, so setMaxDimension() never waits for a grab. Clearing
      // changed_ here loses nothing, as pending_ carries the request on.
      std::lock_guard lock(mutex_);
      maxDimension = maxDimension_;
      forced = changed_;
      changed_ = false;
    }
    // Read before the grab, so that a change arriving during the grab is left for the next tick.
    bool damaged = display_->takeDamage();
    if (!damaged && !forced && !pending_) return;
    pending_ = true;  // until a frame goes out

    auto frame = display_->frame(settings_.windowID);
    if (!frame) {
      ended_ = true;  // the window is gone: the stream ends
      // The session is not told: it keeps its stream pointer, so isRunning() stays true until
      // stop().
      queue_.cancelTimer();
      return;
    }
    // The size rule on the window as it is now, so a rotated window is followed.
    WindowInfo window{.bounds = {.width = static_cast<double>(frame->width), .height = static_cast<double>(frame->height)}};
    PixelDimensions output = screenshotPixelSize(window, 1.0, maxDimension);
    if (format() == PixelFormat::nv12VideoRange) {
      // NV12 stores one chroma sample for each 2x2 block, so both sides must be even: 721 becomes
      // 720, and 1 becomes 0 and then 2.
      output.width = std::max<std::int64_t>(2, output.width - output.width % 2);
      output.height = std::max<std::int64_t>(2, output.height - output.height % 2);
    }
    // A pool has one fixed size, so a resized window or a new cap needs a new one.
    if (!outputPool_ || outputPool_->dimensions() != output)
      outputPool_ = PixelBufferPool::create(output, format(), settings_.queueDepth);
    if (!outputPool_) return;
    // The output buffer is claimed before the grab, so no grab is made that would have nowhere to
    // go.
    auto delivered = outputPool_->makeBuffer();
    if (!delivered) {
      // Every buffer is still held downstream: this grab is skipped, and the
      // change it was for is grabbed at the first tick with a free buffer.
      if (!heldBack_) {
        // Limits the log to one line per wait; the flag is cleared when a frame gets through.
        heldBack_ = true;
        captureLog().debug("window capture waits for a free buffer (window=" + std::to_string(settings_.windowID) +
                           " buffers=" + std::to_string(settings_.queueDepth) + ")");
      }
      return;
    }

    // Latency counts from here, so ticks spent waiting for a free buffer are not in it.
    std::int64_t before = hostUptimeNanoseconds();
    PixelDimensions size{frame->width, frame->height};
    if (!sourcePool_ || sourcePool_->dimensions() != size) sourcePool_ = PixelBufferPool::create(size, PixelFormat::bgra, 2);
    if (!sourcePool_) return;
    auto image = display_->grab(settings_.windowID, *sourcePool_);
    if (!image) return;
    // Taken before scaling and conversion, so their cost does not shift the frame's time.
    std::int64_t timestamp = hostUptimeNanoseconds();

    if (format() == PixelFormat::bgra) {
      if (!scaleBox(*image, *delivered)) return;
    } else {
      std::shared_ptr<PixelBuffer> scaled = image;
      // At equal sizes the grab is converted directly and the scratch buffer is not needed.
      if (image->dimensions() != output) {
        if (!scratchPool_ || scratchPool_->dimensions() != output)
          scratchPool_ = PixelBufferPool::create(output, PixelFormat::bgra, 1);
        scaled = scratchPool_ ? scratchPool_->makeBuffer() : nullptr;
        if (!scaled || !scaleBox(*image, *scaled)) return;
      }
      if (!convertToNV12(*scaled, *delivered)) return;
    }
    // Drops the last reference to the grabbed picture, so its buffer is not held while the frame
    // handler runs.
    image.reset();
    // Cleared only now that the picture is complete; clearing it earlier would lose the change if
    // a step above failed.
    pending_ = false;
    heldBack_ = false;

    std::int64_t frameSize = static_cast<std::int64_t>(delivered->byteCount());
    PixelBufferRef shown = std::move(delivered);
    // When the cropper gives nothing, the uncropped picture is delivered instead of no frame.
    if (settings_.contentAspectRatio) shown = cropper_.crop(shown, settings_.contentAspectRatio).value_or(shown);
    if (settings_.onFrame) settings_.onFrame(std::move(shown), timestamp);

    if (settings_.telemetry) {
      // Read after the handler has returned, so the latency covers grab, scaling, conversion, crop
      // and the handler itself.
      std::int64_t after = hostUptimeNanoseconds();
      CaptureSample sample{.timestamp = after,
                           .captureLatencyNs = static_cast<std::uint64_t>(after - before),
                           .dirtyRectArea = 0,
                           .frameSizeBytes = frameSize,
                           .sourceFps = settings_.configuredSourceFps};
      // The task holds the engine and the sample by value, as it may run after the stream is gone.
      asio::post(settings_.telemetryExecutor, [telemetry = settings_.telemetry, sample] { telemetry->recordDetached(sample); });
    }
  }

  // Must stay the first member: the queue's label and the cropper's depth are read from it during
  // construction.
  Settings settings_;
  CaptureQueue queue_;
  // Owned by the capture thread.
  std::unique_ptr<X11Display> display_;
  HostPixelBufferCropper cropper_;
  std::shared_ptr<PixelBufferPool> sourcePool_;
  std::shared_ptr<PixelBufferPool> scratchPool_;
  std::shared_ptr<PixelBufferPool> outputPool_;
  // Starts true so the first tick grabs a window that has not changed since the watch began.
  bool pending_ = true;
  bool heldBack_ = false;  // a grab waits for a buffer the consumers hold
  bool ended_ = false;
  // Guards the two fields below, the only ones shared with the session's strand.
  std::mutex mutex_;
  std::optional<std::int64_t> maxDimension_;
  bool changed_ = false;
};

std::shared_ptr<HostWindowCaptureSession> HostWindowCaptureSession::make(HostCaptureExecutors executors,
                                                                         std::uint32_t windowID,
                                                                         Configuration configuration,
                                                                         std::shared_ptr<TelemetryEngine> telemetry,
                                                                         HostFrameHandler onFrame,
                                                                         ScreenCaptureDisplay display) {
  return std::shared_ptr<HostWindowCaptureSession>(new HostWindowCaptureSession(
      std::move(executors), windowID, configuration, std::move(telemetry), std::move(onFrame), std::move(display)));
}

HostWindowCaptureSession::HostWindowCaptureSession(HostCaptureExecutors executors, std::uint32_t windowID,
                                                   Configuration configuration,
                                                   std::shared_ptr<TelemetryEngine> telemetry,
                                                   HostFrameHandler onFrame, ScreenCaptureDisplay display)
    : executors_(std::move(executors)),
      windowID_(windowID),
      configuration_(configuration),
      telemetry_(std::move(telemetry)),
      onFrame_(std::move(onFrame)),
      display_(std::move(display)) {}

HostWindowCaptureSession::~HostWindowCaptureSession() {
  // stop() cannot be used here, because shared_from_this() throws once the last owner is gone.
  if (stream_) stream_->stop();
}

asio::awaitable<std::vector<WindowInfo>> HostWindowCaptureSession::fetchShareableContent() {
  // Copies the display instead of capturing the session, so the blocking task does not touch its
  // members.
  auto body = [display = display_] {
    auto windows = fetchShareableWindows(display);
    if (!windows) throw HostWindowCaptureError(HostWindowCaptureErrorCase::screenCaptureUnavailable);
    // The explicit move is needed: the vector sits inside the optional, so a plain return would
    // copy it.
    return std::move(*windows);
  };
  co_return co_await runOn(executors_.blocking, std::move(body));
}

asio::awaitable<WindowInfo> HostWindowCaptureSession::findWindow() {
  auto windows = co_await fetchShareableContent();
  auto found = std::find_if(windows.begin(), windows.end(),
                            [this](const WindowInfo& window) { return window.windowID == windowID_; });
  if (found == windows.end()) throw HostWindowCaptureError(HostWindowCaptureErrorCase::windowNotFound);
  co_return *found;
}

asio::awaitable<void> HostWindowCaptureSession::start() {
  // Not a coroutine itself, so the session is kept alive from the call on and not only from the
  // first await.
  return callOnStrand(executors_.strand, shared_from_this(), &HostWindowCaptureSession::startCapturing);
}

asio::awaitable<void> HostWindowCaptureSession::startCapturing() {
  // The strand is free during the awaits below, so a second start() can arrive. It returns at
  // once, without waiting for the first to finish.
  if (stream_ || starting_) co_return;
  starting_ = true;
  std::uint64_t epoch = epoch_;
  std::shared_ptr<Stream> stream;
  try {
    // The result is dropped; the lookup is there to fail with the gate's or the window's own error
    // before a connection is opened.
    co_await findWindow();
    Stream::Settings settings{.windowID = windowID_,
                              .contentAspectRatio = configuration_.contentAspectRatio,
                              .queueDepth = static_cast<std::size_t>(std::clamp(configuration_.queueDepth, 1, 8)),
                              .configuredSourceFps = configuration_.fps,
                              .onFrame = onFrame_,
                              .telemetry = telemetry_,
                              .telemetryExecutor = executors_.blocking,
                              .deliveryExecutor = executors_.strand};
    auto open = [display = display_.name, settings, maxDimension = configuration_.maxDimension] {
      return Stream::open(display, settings, maxDimension);
    };
    stream = co_await runOn(executors_.blocking, std::move(open));
  } catch (...) {
    // Without this reset, one failed start would turn every later start() into a no-op.
    starting_ = false;
    throw;
  }
  starting_ = false;
  // If epoch_ was 0 at the start and a stop() raised it to 1, the local stream is dropped here
  // before its timer was ever set.
  if (epoch != epoch_) co_return;  // stopped while starting: stay idle
  stream->start(configuration_.fps >= 1 ? configuration_.fps : kDefaultFps);
  std::lock_guard lock(mutex_);
  stream_ = std::move(stream);
  liveSourceFps_ = configuration_.fps;
  liveMaxDimension_ = configuration_.maxDimension;
}

asio::awaitable<void> HostWindowCaptureSession::stop() {
  auto body = [self = shared_from_this()] { self->stopNow(); };
  co_await runOnStrand(executors_.strand, std::move(body));
}

void HostWindowCaptureSession::stopNow() {
  // Raised even when no stream is running, since that is how a start still in progress learns of
  // the stop.
  ++epoch_;
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock but stopped outside it, so queries do not wait for the shutdown.
    stream.swap(stream_);
    liveSourceFps_ = 0;
    liveMaxDimension_.reset();
  }
  if (stream) stream->stop();
}

asio::awaitable<void> HostWindowCaptureSession::setFps(int fps) {
  return callOnStrand(executors_.strand, shared_from_this(), &HostWindowCaptureSession::applyFps, fps);
}

asio::awaitable<void> HostWindowCaptureSession::applyFps(int fps) {
  // 0 becomes 1 and 500 becomes 120 before the comparison, so repeated out-of-range requests do
  // not set the timer again.
  int value = std::clamp(fps, 1, 120);
  std::lock_guard lock(mutex_);
  if (!stream_ || value == liveSourceFps_) co_return;
  stream_->setFps(value);
  liveSourceFps_ = value;
}

asio::awaitable<void> HostWindowCaptureSession::setMaxDimension(std::optional<std::int64_t> maxDimension) {
  return callOnStrand(executors_.strand, shared_from_this(), &HostWindowCaptureSession::applyMaxDimension,
                      maxDimension);
}

asio::awaitable<void> HostWindowCaptureSession::applyMaxDimension(std::optional<std::int64_t> maxDimension) {
  // Only an empty value lifts the cap; 0 or a negative number becomes 1.
  if (maxDimension) maxDimension = std::max<std::int64_t>(1, *maxDimension);
  {
    // The lock ends before the await: a mutex must be released by the thread that took it, and a
    // coroutine may resume on another.
    std::lock_guard lock(mutex_);
    if (!stream_ || maxDimension == liveMaxDimension_) co_return;
  }
  co_await findWindow();  // a window that is gone fails the change
  std::lock_guard lock(mutex_);
  if (!stream_) co_return;  // stopped meanwhile
  stream_->setMaxDimension(maxDimension);
  liveMaxDimension_ = maxDimension;
}

bool HostWindowCaptureSession::isRunning() {
  std::lock_guard lock(mutex_);
  return stream_ != nullptr;
}

int HostWindowCaptureSession::liveSourceFps() {
  std::lock_guard lock(mutex_);
  return liveSourceFps_;
}

}  // namespace tessaran
