/*
 * Sets a simulator capture up off the strand, then lets a timer pull frames from the surface in
 * hand. A start builds the set-up, gives the first surface to a new consumer and only then starts
 * its timer. A tick decides whether a frame is due, reads it through a small cache and passes it
 * to the handler; surface and damage callbacks only mark work for the next tick. Consumer state
 * belongs to the consumer's queue and session state to the strand, except the boost target, which
 * a mutex guards. A stopped consumer stays stopped, so a restart makes a new one.
 */
#include "host_core/host_iosurface_capture_session.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <limits>

#include "base/async/run_on.h"
#include "host_core/process_output_sanitizer.h"
#include "platform/imaging/pixel_operations.h"

namespace tessaran {

namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

// The unavailable case leaves the switch and drops the text: its message is the fixed sentence at
// the end.
std::string errorMessage(HostIOSurfaceCaptureErrorCase errorCase, const std::string& text) {
  switch (errorCase) {
    case HostIOSurfaceCaptureErrorCase::frameworksUnavailable:
      return "The simulator frameworks are unavailable: " + text;
    case HostIOSurfaceCaptureErrorCase::simulatorNotFound:
      return "No simulator has the UDID " + text + ".";
    case HostIOSurfaceCaptureErrorCase::framebufferUnavailable:
      return "The simulator's framebuffer is unavailable: " + text;
    case HostIOSurfaceCaptureErrorCase::unavailable:
      break;
  }
  return "Framebuffer capture is unavailable.";
}

}  // namespace

// The base is initialised before text_, so the message is built while the text is still whole and
// only then is it moved.
HostIOSurfaceCaptureError::HostIOSurfaceCaptureError(Case errorCase, std::string text)
    : TypedError(errorCase, errorMessage(errorCase, text)), text_(std::move(text)) {}

// The result is inverted: nothing means success and a string is the reason for failure. The reason
// is never empty, since a loader that fails without a message gets the fixed sentence.
std::optional<std::string> loadSimulatorFrameworks() {
  std::string error;
  auto developerDir = sim::FBXcodeConfiguration::getDeveloperDirectoryIfExists();
  if (sim::FBSimulatorControlFrameworkLoader::xcodeFrameworks().loadPrivateFrameworks(developerDir, &error))
    return std::nullopt;
  return error.empty() ? std::string("The simulator frameworks could not be loaded.") : error;
}

// ---- consumer

std::shared_ptr<HostIOSurfaceConsumer> HostIOSurfaceConsumer::make(const std::string& label, Options options) {
  if (options.fps < 1) options.fps = 1;
  // The consumer must be owned by a shared_ptr, because its timer, queue and boost jobs reach it
  // through weak_from_this().
  return std::shared_ptr<HostIOSurfaceConsumer>(new HostIOSurfaceConsumer(label, std::move(options)));
}

HostIOSurfaceConsumer::HostIOSurfaceConsumer(const std::string& label, Options options)
    : options_(std::move(options)), queue_(label) {}

// Members declared after queue_ are destroyed before it, so the queue is shut down here, while
// they still exist.
HostIOSurfaceConsumer::~HostIOSurfaceConsumer() { queue_.shutdown(); }

// Rates below 1 count as 1, and the result is never 0: 60 gives 16,666,666 ns, 0 gives one second,
// and rates above 500,000,000 give 1 ns.
std::uint64_t HostIOSurfaceConsumer::timerIntervalNs(int fps) {
  auto rate = static_cast<std::uint64_t>(std::max(fps, 1));
  return rate <= 500'000'000 ? kNanosecondsPerSecond / rate : 1;
}

// A tenth of the interval, at least 1: 16,666,666 gives 1,666,666, while 19 gives 1.
std::uint64_t HostIOSurfaceConsumer::timerLeewayNs(std::uint64_t intervalNs) {
  return intervalNs >= 20 ? intervalNs / 10 : 1;
}

std::optional<PixelDimensions> HostIOSurfaceConsumer::scaledSize(PixelDimensions size,
                                                                 std::optional<std::int64_t> maxDimension) {
  // The limit applies to the longer side and never enlarges. Each side is cut to an even number of
  // at least 2: 1180 × 2000 with a limit of 500 has the factor 0.25, so 295 becomes 294 and the
  // result is 294 × 500. A limit of 2000 or more, or of 0 or less, gives nothing.
  std::int64_t longer = std::max(size.width, size.height);
  if (!maxDimension || *maxDimension <= 0 || *maxDimension >= longer) return std::nullopt;
  double factor = static_cast<double>(*maxDimension) / static_cast<double>(longer);
  auto side = [factor](std::int64_t length) {
    auto scaled = static_cast<std::int64_t>(factor * static_cast<double>(length));
    return std::max<std::int64_t>(2, scaled - scaled % 2);
  };
  return PixelDimensions{side(size.width), side(size.height)};
}

// Saturating comes before the cast because converting a double outside the target's range is
// undefined behaviour. For example, 1.5 gives 1,500,000,000.
std::uint64_t HostIOSurfaceConsumer::boostNanoseconds(double seconds) {
  if (!(seconds > 0)) return 0;  // NaN and negatives
  double nanoseconds = seconds * static_cast<double>(kNanosecondsPerSecond);
  // 2^64 is exactly representable; anything from there on saturates.
  if (nanoseconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(nanoseconds);
}

void HostIOSurfaceConsumer::startTimer() {
  queue_.sync([this] {
    // timerStarted_ is never cleared, so a second call does nothing, and neither does a call after
    // stop().
    if (timerStarted_ || isStopped_) return;
    timerStarted_ = true;
    // The timer's closure sits in a queue this object owns; a strong pointer there would be a
    // cycle that keeps the consumer alive.
    std::weak_ptr<HostIOSurfaceConsumer> weak = weak_from_this();
    // The queue's timer has no leeway of its own: it wakes at the interval.
    queue_.setTimer(std::chrono::nanoseconds(timerIntervalNs(options_.fps)), [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  });
}

void HostIOSurfaceConsumer::takeSurface(std::shared_ptr<sim::IOSurface> surface) {
  // Synchronous, so the surface is in place when the caller goes on to start the timer. A null
  // surface is ignored and leaves the one in hand.
  queue_.sync([&] {
    if (isStopped_ || !surface) return;
    latestSurface_ = std::move(surface);
    hasPendingFrame_ = true;
  });
}

void HostIOSurfaceConsumer::boostFrames(double seconds) {
  std::uint64_t duration = boostNanoseconds(seconds);
  queue_.post([weak = weak_from_this(), duration] {
    auto self = weak.lock();
    if (!self || self->isStopped_ || duration == 0) return;
    // The clock is read when the job runs, so the boost is counted from then and not from the
    // call.
    std::uint64_t now = self->options_.uptimeNs();
    // The comparison is arranged so that now + duration cannot wrap; a boost past the range lasts
    // until the largest value.
    std::uint64_t until = duration > std::numeric_limits<std::uint64_t>::max() - now
                              ? std::numeric_limits<std::uint64_t>::max()
                              : now + duration;
    // The later end wins: a 1 s boost asked for during a 15 s one does not shorten it. The pending
    // flag also makes the next frame count as new content.
    self->forceEmitUntilNs_ = std::max(self->forceEmitUntilNs_, until);
    self->hasPendingFrame_ = true;
  });
}

void HostIOSurfaceConsumer::stop() {
  // Runs on the queue, so it cannot interleave with a tick. With the surface gone a tick returns
  // at once, and isStopped_ keeps takeSurface() and the callbacks from putting one back.
  queue_.sync([this] {
    queue_.cancelTimer();
    latestSurface_.reset();
    hasPendingFrame_ = false;
    lastEmittedSeed_.reset();
    lastEmittedAtNs_ = 0;
    forceEmitUntilNs_ = 0;
    lastRead_.reset();
    copyPool_.reset();
    pixelBufferPool_.reset();
    pixelBufferPoolDimensions_.reset();
    isStopped_ = true;
  });
}

void HostIOSurfaceConsumer::flush() {
  // The empty job is waited for, and it runs after the jobs queued before it.
  queue_.sync([] {});
}

sim::FBQueue HostIOSurfaceConsumer::queue() {
  // The returned function may outlive the consumer: it holds a weak pointer and drops the work
  // once the consumer is gone.
  return [weak = weak_from_this()](std::function<void()> work) {
    if (auto self = weak.lock()) self->queue_.post(std::move(work));
  };
}

// Changes queue-owned state without a hop or a lock, so it must be called on the consumer's queue.
// That is why the session passes queue() along when it attaches the consumer.
void HostIOSurfaceConsumer::didChangeIOSurface(std::shared_ptr<sim::IOSurface> surface) {
  if (isStopped_ || !surface) return;
  latestSurface_ = std::move(surface);
  hasPendingFrame_ = true;
}

void HostIOSurfaceConsumer::didReceiveDamageRect(sim::FBDamageRect) {
  if (!isStopped_) hasPendingFrame_ = true;
}

std::shared_ptr<PixelBuffer> HostIOSurfaceConsumer::copy(const sim::IOSurface& surface,
                                                         std::optional<sim::FrameInfo>& frame) {
  PixelDimensions size{surface.width(), surface.height()};
  // The pool serves one size only and is replaced when the surface's size changes, as after a
  // rotation.
  if (!copyPool_ || copyPool_->dimensions() != size) copyPool_ = PixelBufferPool::create(size, PixelFormat::bgra);
  if (!copyPool_) return nullptr;
  auto buffer = copyPool_->makeBuffer();
  // The frame header is filled in by this test, so a non-null result comes with a header.
  if (!buffer || !(frame = surface.copyPixels({buffer->plane(0), buffer->byteCount()}))) return nullptr;
  return buffer;
}

PixelBufferRef HostIOSurfaceConsumer::read(const sim::IOSurface& surface) {
  const PixelDimensions full{surface.width(), surface.height()};
  // The size is part of the cache test below: a frame that went out unscaled because scaling
  // failed does not match the wanted size, so scaling is tried again at the next read.
  const auto size = scaledSize(full, options_.maxDimension);
  // A screen that has not changed since the last read (most ticks: a device
  // mostly shows a still screen) gives that read's frame again, neither
  // copied nor scaled again. The seed changes with every frame the device
  // draws, the generation with every replaced surface.
  if (lastRead_ && lastReadFrame_.generation == surface.generation() && lastReadFrame_.seed == surface.seed() &&
      lastRead_->dimensions() == size.value_or(full))
    return lastRead_;
  std::optional<sim::FrameInfo> frame;
  auto buffer = size ? scale(surface, *size, frame) : copy(surface, frame);
  // A failed read leaves the cached frame and header as they were.
  if (!buffer || !frame) return nullptr;
  lastRead_ = buffer;
  // The header comes from the read itself, so a frame drawn after the cache test is stored under
  // its own seed. The cached buffer can be delivered many times and must not be written to again.
  lastReadFrame_ = *frame;
  return lastRead_;
}

std::shared_ptr<PixelBuffer> HostIOSurfaceConsumer::scale(const sim::IOSurface& surface, PixelDimensions size,
                                                          std::optional<sim::FrameInfo>& frame) {
  const PixelDimensions full{surface.width(), surface.height()};
  if (pixelBufferPoolDimensions_ != size) {
    // A pool that cannot be made is remembered as absent until the size changes.
    pixelBufferPoolDimensions_ = size;
    pixelBufferPool_ = PixelBufferPool::create(size, PixelFormat::bgra);
  }
  auto scaled = pixelBufferPool_ ? pixelBufferPool_->makeBuffer() : nullptr;
  if (!scaled) return copy(surface, frame);
  // Scaled where the surface's pixels lie: a whole screen copied first, for
  // every frame, would cost about as much as the scaling itself.
  bool didScale = false;
  frame = surface.readPixels([&](std::span<const std::uint8_t> pixels, const sim::FrameInfo& info) {
    // The target size was computed from `full`; a frame of other dimensions would be scaled to the
    // wrong proportions, so it is left unscaled.
    if (PixelDimensions{info.width, info.height} != full) return false;
    didScale = scaleBox(pixels.data(), static_cast<int>(info.stride), static_cast<int>(info.width),
                        static_cast<int>(info.height), *scaled);
    return true;
  });
  if (!frame) return nullptr;
  // A frame that could not be scaled goes out as it is.
  return didScale ? std::move(scaled) : copy(surface, frame);
}

// Decides in three steps: pending or changed content goes out as new, a running boost sends the
// unchanged frame at every tick, and otherwise the unchanged frame goes out subject to the limit
// below.
void HostIOSurfaceConsumer::tick() {
  if (!latestSurface_) return;
  std::uint32_t seed = latestSurface_->seed();
  std::uint64_t now = options_.uptimeNs();
  bool hasNewContent = true;
  if (hasPendingFrame_ || !lastEmittedSeed_ || seed != *lastEmittedSeed_) {
    hasNewContent = true;
  } else if (now < forceEmitUntilNs_) {
    hasNewContent = false;
  } else {
    int fps = options_.fps;
    // Holds unchanged frames back until about 33.3 ms have passed, with a quarter interval of
    // tolerance for early ticks. At 50 fps the first tick gives 20 + 5 = 25 ms and is skipped, the
    // second gives 40 + 5 = 45 ms and is sent, which makes 25 a second. Rates outside 31 to 59
    // send at every tick.
    if (fps >= 31 && fps <= 59 && lastEmittedAtNs_ != 0 &&
        (now - lastEmittedAtNs_) + (kNanosecondsPerSecond / static_cast<std::uint64_t>(fps)) / 4 < 33'333'333)
      return;
    hasNewContent = false;
  }
  hasPendingFrame_ = false;

  auto frame = read(*latestSurface_);
  if (!frame && options_.currentSurface) {
    // The surface in hand was replaced (a rotation): read the current one.
    auto current = options_.currentSurface();
    // The second read is made only for a surface of another generation; the same one has just
    // failed to give a frame.
    if (current && current->generation() != latestSurface_->generation()) {
      latestSurface_ = std::move(current);
      seed = latestSurface_->seed();
      hasNewContent = true;
      frame = read(*latestSurface_);
    }
  }
  if (!frame) return;
  // The seed was taken before the pixels were read, so anything drawn in between differs from it
  // at the next tick and counts as new.
  lastEmittedSeed_ = seed;
  lastEmittedAtNs_ = now;
  if (options_.onFrame) options_.onFrame(std::move(frame), static_cast<std::int64_t>(now), hasNewContent);
}

// ---- session

std::shared_ptr<HostIOSurfaceCaptureSession> HostIOSurfaceCaptureSession::make(HostCaptureExecutors executors,
                                                                               std::string udid,
                                                                               Configuration configuration,
                                                                               HostIOSurfaceFrameHandler onFrame,
                                                                               Dependencies dependencies) {
  return std::shared_ptr<HostIOSurfaceCaptureSession>(new HostIOSurfaceCaptureSession(
      std::move(executors), std::move(udid), configuration, std::move(onFrame), std::move(dependencies)));
}

HostIOSurfaceCaptureSession::HostIOSurfaceCaptureSession(HostCaptureExecutors executors, std::string udid,
                                                         Configuration configuration,
                                                         HostIOSurfaceFrameHandler onFrame, Dependencies dependencies)
    : executors_(std::move(executors)),
      udid_(std::move(udid)),
      configuration_(configuration),
      onFrame_(std::move(onFrame)),
      dependencies_(std::move(dependencies)) {}

// Calls stopNow() directly, since stop() needs shared_from_this(), which no longer works in a
// destructor.
HostIOSurfaceCaptureSession::~HostIOSurfaceCaptureSession() { stopNow(); }

bool HostIOSurfaceCaptureSession::frameworksAvailable(const FrameworksPreflight& preflight) {
  return !preflight();
}

IOSurfaceCaptureSetup HostIOSurfaceCaptureSession::buildSetup(const std::string& udid,
                                                              const Dependencies& dependencies) {
  auto logger = sim::FBControlCoreLoggerFactory::systemLoggerWritingToStderr(false, false);
  // The preflight comes first because it loads the frameworks that the calls below use.
  if (auto failure = dependencies.preflight()) {
    throw HostIOSurfaceCaptureError(HostIOSurfaceCaptureErrorCase::frameworksUnavailable,
                                    ProcessOutputSanitizer::sanitize(*failure, 240, "unknown error"));
  }
  auto control = sim::FBSimulatorControl::withConfiguration(
      sim::FBSimulatorControlConfiguration::configurationWithDeviceSetPath(dependencies.deviceSetPath, logger, nullptr));
  auto simulator = control->set()->simulatorWithUDID(udid);
  if (!simulator) throw HostIOSurfaceCaptureError(HostIOSurfaceCaptureErrorCase::simulatorNotFound, udid);
  auto mainScreen = sim::FBFramebuffer::mainScreenSurfaceForSimulator(*simulator, logger);
  // A surface that is ready at once is polled by the timer alone. Otherwise the framebuffer is
  // connected, which blocks, and the surface arrives when the consumer is attached or through its
  // callbacks.
  if (auto surface = mainScreen->extractImmediatelyAvailableSurface()) {
    return {.control = control, .framebuffer = mainScreen, .initialSurface = surface,
            .usesFramebufferCallbacks = false, .logger = logger};
  }
  try {
    auto framebuffer = simulator->connectToFramebuffer().block();
    return {.control = control, .framebuffer = framebuffer, .initialSurface = nullptr,
            .usesFramebufferCallbacks = true, .logger = logger};
  } catch (const std::exception& error) {
    throw HostIOSurfaceCaptureError(HostIOSurfaceCaptureErrorCase::framebufferUnavailable,
                                    ProcessOutputSanitizer::sanitizeError(error, 240, "unknown error"));
  }
}

asio::awaitable<void> HostIOSurfaceCaptureSession::start() {
  return callOnStrand(executors_.strand, shared_from_this(), &HostIOSurfaceCaptureSession::startCapturing);
}

asio::awaitable<void> HostIOSurfaceCaptureSession::startCapturing() {
  if (!frameworksAvailable(dependencies_.preflight)) throw HostIOSurfaceCaptureError(HostIOSurfaceCaptureErrorCase::unavailable);
  // A start on a running or starting session returns without an error, possibly before the first
  // start has finished.
  if (consumer_ || starting_) co_return;
  starting_ = true;
  // The strand is free during the set-up, so a stop can run there; comparing epochs afterwards
  // reveals it.
  std::uint64_t epoch = epoch_;
  // The closure owns copies, so the blocking executor never touches the session's members.
  auto build = [udid = udid_, dependencies = dependencies_] { return buildSetup(udid, dependencies); };
  IOSurfaceCaptureSetup setup;
  try {
    setup = co_await runOn(executors_.blocking, std::move(build));
  } catch (...) {
    // Cleared on failure too, or every later start would return without doing anything.
    starting_ = false;
    throw;
  }
  starting_ = false;
  if (epoch != epoch_) co_return;  // stopped while setting up: stay idle

  // Weak, so that the consumer's options do not keep the framebuffer alive after the session lets
  // go of it.
  std::weak_ptr<sim::FBFramebuffer> framebuffer = setup.framebuffer;
  HostIOSurfaceConsumer::Options options{
      .fps = std::max(1, configuration_.fps),
      .maxDimension = configuration_.maxDimension,
      .onFrame = onFrame_,
      .currentSurface = [framebuffer]() -> std::shared_ptr<sim::IOSurface> {
        auto alive = framebuffer.lock();
        return alive ? alive->extractImmediatelyAvailableSurface() : nullptr;
      },
  };
  auto consumer = HostIOSurfaceConsumer::make("tessaran.host.iosurface." + udid_, std::move(options));
  consumer->stopWhenContextEnds(executors_.strand);
  auto surface = setup.initialSurface;
  // This may still give no surface; takeSurface() then ignores it and frames begin with the first
  // surface change.
  if (!surface) surface = setup.framebuffer->attachConsumer(consumer, consumer->queue());
  consumer->takeSurface(surface);
  // The timer's first tick is due at once: with the surface already in hand
  // it delivers the first frame now, not one interval later (a whole second
  // for a one-frame thumbnail).
  consumer->startTimer();

  // Nothing suspends between the epoch check and here, so no stop on the strand can slip in while
  // the members are half set.
  framebuffer_ = std::move(setup.framebuffer);
  consumer_ = consumer;
  control_ = std::move(setup.control);
  logger_ = std::move(setup.logger);
  isConsumerAttached_ = setup.usesFramebufferCallbacks;
  std::lock_guard lock(consumerMutex_);
  boostTarget_ = std::move(consumer);
}

asio::awaitable<void> HostIOSurfaceCaptureSession::stop() {
  auto body = [self = shared_from_this()] { self->stopNow(); };
  co_await runOnStrand(executors_.strand, std::move(body));
}

void HostIOSurfaceCaptureSession::stopNow() {
  // Moves on even when nothing runs yet, because that is what cancels a start still in its set-up.
  ++epoch_;
  if (!consumer_) return;
  // Detaching needs both pointers, so it comes before they are released, and it applies only when
  // the consumer was attached.
  if (isConsumerAttached_ && framebuffer_) framebuffer_->detachConsumer(consumer_);
  consumer_->stop();
  {
    std::lock_guard lock(consumerMutex_);
    boostTarget_.reset();
  }
  framebuffer_.reset();
  consumer_.reset();
  control_.reset();
  logger_.reset();
  isConsumerAttached_ = false;
}

bool HostIOSurfaceCaptureSession::isRunning() {
  // Reads boostTarget_ and not consumer_, which belongs to the strand, so any thread may ask.
  std::lock_guard lock(consumerMutex_);
  return boostTarget_ != nullptr;
}

void HostIOSurfaceCaptureSession::boostFrames(double seconds) {
  std::shared_ptr<HostIOSurfaceConsumer> consumer;
  {
    std::lock_guard lock(consumerMutex_);
    // The pointer is copied so that the lock is not held during the call. If a stop comes in
    // between, the boost finds the consumer stopped and does nothing.
    consumer = boostTarget_;
  }
  if (consumer) consumer->boostFrames(seconds);
}

}  // namespace tessaran
