/*
 * Makes single JPEG thumbnails, either by reading a framebuffer or grabbing a window on the
 * blocking executor, or by running a capture session just long enough for one frame. In the
 * session route the first frame, a failed start and the time-out compete for one CaptureGate. The
 * winner cancels the tasks, stops the session and only then wakes the caller through a channel.
 * service() joins the routes: the direct read or grab goes first and a session is the fallback.
 * The sources are reached through dependencies_, which liveDependencies fills with the real ones.
 */
#include "host_core/host_thumbnail_captures.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "base/async/run_on.h"
#include "host_core/host_thumbnail_error.h"
#include "host_core/thumbnail_framebuffers.h"
#include "host_core/window_screenshot.h"
#include "platform/imaging/pixel_operations.h"
#include "simulator_bridge/device_record.h"
#include "simulator_bridge/device_set.h"

namespace tessaran {
namespace {

using Outcome = std::variant<JPEGData, std::exception_ptr>;

// What the caller, the frame handler and the tasks of one capture share.
struct SingleFrameCapture {
  // The channel has room for one outcome, so try_send succeeds even when the capture ends before
  // the caller has begun to receive. With no room, such an outcome would be lost and the caller
  // would wait on.
  explicit SingleFrameCapture(Strand strand) : strand(strand), result(strand, 1) {}
  Strand strand;
  CaptureGate gate;
  CaptureTaskRefs tasks;
  ThumbnailCaptureSessionRef sessionRef;
  // The caller waits here; the finishing task sends once.
  asio::experimental::channel<void(asio::error_code, Outcome)> result;
};

std::exception_ptr captureFailed() {
  return std::make_exception_ptr(HostThumbnailError(HostThumbnailErrorCase::captureFailed));
}

// Takes the session out, stops it, and only then hands the outcome to the caller.
asio::awaitable<void> finishCapture(std::shared_ptr<SingleFrameCapture> capture, Outcome outcome) {
  // Moved into this coroutine, so the shared state no longer holds the session and its last
  // reference here goes when the coroutine ends.
  std::shared_ptr<HostCaptureSession> session = std::move(capture->sessionRef.session);
  capture->sessionRef.session.reset();
  if (session) {
    try {
      // Awaited before the send below, so the caller does not resume while its session is still
      // stopping.
      co_await session->stop();
    } catch (...) {
      // A stop that fails still ends the capture.
    }
  }
  // Reached once per capture, because the gate lets a single claimant through to endCapture. That
  // is why one place in the channel is enough.
  capture->result.try_send(asio::error_code{}, std::move(outcome));
}

// On the capture strand, after a successful claim.
void endCapture(const std::shared_ptr<SingleFrameCapture>& capture, Outcome outcome) {
  // Wakes the time-out from its sleep; whichever task did not win then fails its own claim and
  // ends. The signals are not made for use from several threads at once, hence the strand.
  capture->tasks.cancelAll();
  // Spawned on its own without a cancellation slot, so the cancelling above cannot cut the
  // session's stop short.
  asio::co_spawn(capture->strand, finishCapture(capture, std::move(outcome)), asio::detached);
}

asio::awaitable<void> timeoutTask(std::shared_ptr<SingleFrameCapture> capture, SleepFunction sleep,
                                  std::chrono::nanoseconds timeout) {
  try {
    co_await sleep(timeout);
  } catch (...) {
    // Cancelled: the claim below tells whether anything is left to do.
  }
  // A sleep cancelled by the winner finds the gate taken and does nothing. A sleep that ran out,
  // or failed for another reason while the capture was open, ends it with captureFailed.
  if (capture->gate.claim()) endCapture(capture, captureFailed());
}

// Holds its own reference to the session, which therefore outlives its start() even if
// finishCapture lets go first.
asio::awaitable<void> startupTask(std::shared_ptr<SingleFrameCapture> capture,
                                  std::shared_ptr<HostCaptureSession> session) {
  std::exception_ptr failure;
  try {
    // The start runs to its end even when this task is cancelled: the
    // finishing step's stop() is what ends it early.
    auto shielded = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    // The empty slot replaces the one the awaiting coroutine would pass on, so a cancel sent to
    // this task does not reach start().
    co_await asio::co_spawn(capture->strand, session->start(), shielded);
    // A successful start settles nothing: the capture goes on until a frame or the time-out claims
    // it.
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // The session's own exception is handed on, so the caller sees why the start failed and not a
  // general captureFailed. If the gate is already taken, the failure is dropped.
  if (capture->gate.claim()) endCapture(capture, failure);
}

}  // namespace

// The first call gets true and later ones false; nothing sets the gate back, so a gate serves one
// capture. The lock is needed because the frame handler claims before it has moved to the strand.
bool CaptureGate::claim() {
  std::lock_guard guard(lock_);
  if (didResume_) return false;
  didResume_ = true;
  return true;
}

void CaptureTaskRefs::cancelAll() {
  for (auto* task : {&startupTask, &timeoutTask}) {
    if (*task) (*task)->emit(asio::cancellation_type::terminal);
    // Letting go of the signal makes a second call do nothing. The task's completion handler holds
    // another reference, so the signal is not destroyed under a task still using it.
    task->reset();
  }
}

std::optional<std::int64_t> HostThumbnailCaptures::maximumDimension(std::optional<double> maxPixelSize) {
  // 2^63 is the first double past the range.
  constexpr double kPastRange = 9223372036854775808.0;
  // Written as negated comparisons so that NaN, for which both comparisons are false, is turned
  // away along with zero, negatives and values too large for the cast. An empty result means no
  // limit.
  if (!maxPixelSize || !(*maxPixelSize > 0) || !(*maxPixelSize < kPastRange)) return std::nullopt;
  // The fraction is dropped: 320.9 gives 320.
  return static_cast<std::int64_t>(std::floor(*maxPixelSize));
}

std::shared_ptr<HostThumbnailCaptures> HostThumbnailCaptures::make(HostCaptureExecutors executors,
                                                                   Dependencies dependencies) {
  return std::shared_ptr<HostThumbnailCaptures>(new HostThumbnailCaptures(std::move(executors), std::move(dependencies)));
}

HostThumbnailCaptures::Dependencies HostThumbnailCaptures::liveDependencies(HostCaptureExecutors executors,
                                                                            ScreenCaptureDisplay display,
                                                                            IOSurfaceCaptureDependencies frameworks) {
  Dependencies dependencies;
  // The factories keep copies of the executors and frameworks, because they are called long after
  // this function has returned.
  dependencies.makeIOSurfaceSession = [executors, frameworks](std::string udid,
                                                              HostIOSurfaceCaptureSession::Configuration configuration,
                                                              HostIOSurfaceFrameHandler onFrame) {
    return std::shared_ptr<HostCaptureSession>(
        HostIOSurfaceCaptureSession::make(executors, std::move(udid), configuration, std::move(onFrame), frameworks));
  };
  dependencies.makeWindowSession = [executors, display](std::uint32_t windowID,
                                                        HostWindowCaptureSession::Configuration configuration,
                                                        HostFrameHandler onFrame) {
    return std::shared_ptr<HostCaptureSession>(
        HostWindowCaptureSession::make(executors, windowID, configuration, nullptr, std::move(onFrame), display));
  };
  dependencies.shareableWindows = [display] { return fetchShareableWindows(display); };
  dependencies.grabWindow = [display](std::uint32_t windowID, std::optional<std::int64_t> maxDimension) -> PixelBufferRef {
    return grabWindowImage(display.name, windowID, maxDimension);
  };
  // One set of mappings for the stamps and the frames: a refresh reads the
  // stamp, then, when it moved, the frame of the same mapping.
  auto framebuffers = std::make_shared<ThumbnailFramebuffers>(
      [deviceSet = frameworks.deviceSetPath](const std::string& udid) -> std::optional<std::filesystem::path> {
        // The UDID names a folder: nothing else is ever made into a path.
        if (!sim::DeviceSet::isWellFormedUdid(udid)) return std::nullopt;
        // Chosen anew on each call: a given device set path wins, otherwise the environment
        // decides.
        const sim::DeviceSet set = deviceSet ? sim::DeviceSet(*deviceSet) : sim::DeviceSet::fromEnvironment();
        return set.file(udid, sim::DeviceFiles::kFramebuffer);
      });
  // This closure and the next share one ThumbnailFramebuffers, which lives as long as either of
  // them.
  dependencies.readScreenStamp = [framebuffers](const std::string& udid) { return framebuffers->stamp(udid); };
  dependencies.readFramebuffer = [framebuffers](const std::string& udid, std::optional<std::int64_t> maxDimension) {
    return framebuffers->frame(udid, maxDimension);
  };
  return dependencies;
}

asio::awaitable<JPEGData> HostThumbnailCaptures::captureOneFrame(SessionFactory makeSession,
                                                                 std::optional<double> maxPixelSize) {
  // The body owns its captures because it runs after this function has returned. Holding self also
  // keeps the dependencies in place for the whole capture.
  auto body = [self = shared_from_this(), makeSession = std::move(makeSession),
               maxPixelSize]() -> asio::awaitable<JPEGData> {
    auto capture = std::make_shared<SingleFrameCapture>(self->executors_.strand);
    // Weak, because the capture holds the session and the session may hold this handler: a strong
    // reference would close a ring that keeps all three alive. A frame that comes after the
    // capture is gone is ignored.
    std::weak_ptr<SingleFrameCapture> weakCapture = capture;
    HostFrameHandler onFrame = [weakCapture, maxPixelSize](PixelBufferRef frame, std::int64_t) {
      auto capture = weakCapture.lock();
      if (!capture) return;
      Outcome outcome;
      try {
        // Encoded before the claim, so the time-out can still win during a slow encoding. An
        // encoding error becomes the outcome just as an image would.
        outcome = HostThumbnailService::encodeJPEG(frame, maxPixelSize);
      } catch (...) {
        outcome = std::current_exception();
      }
      // A frame that loses the claim (a later one, or one after the
      // time-out) is dropped here.
      if (!capture->gate.claim()) return;
      // The handler may run off the strand, while endCapture works on state that belongs to it.
      // The strong reference in the closure keeps the capture alive until then.
      asio::post(capture->strand, [capture, outcome = std::move(outcome)]() mutable {
        endCapture(capture, std::move(outcome));
      });
    };
    // If the factory throws, no task has been spawned yet, so the exception goes to the caller
    // with nothing to cancel or stop.
    std::shared_ptr<HostCaptureSession> session = makeSession(std::move(onFrame));
    // Stored before the tasks are spawned, so that finishCapture finds a session to stop however
    // early the capture ends.
    capture->sessionRef.session = session;

    auto timeoutSignal = std::make_shared<asio::cancellation_signal>();
    // Stored before the spawn, so cancelAll can reach the task from its first moment; the start-up
    // signal below follows the same order.
    capture->tasks.timeoutTask = timeoutSignal;
    // The handler's copy keeps the signal alive as long as the task may use its slot. The
    // exception argument is ignored because results travel through the channel.
    auto timeoutDone = asio::bind_cancellation_slot(timeoutSignal->slot(), [timeoutSignal](std::exception_ptr) {});
    // Spawned ahead of the start-up, so the limit covers both the session's start and the wait for
    // its first frame.
    asio::co_spawn(capture->strand, timeoutTask(capture, self->dependencies_.sleep, self->dependencies_.timeout),
                   std::move(timeoutDone));

    auto startupSignal = std::make_shared<asio::cancellation_signal>();
    capture->tasks.startupTask = startupSignal;
    auto startupDone = asio::bind_cancellation_slot(startupSignal->slot(), [startupSignal](std::exception_ptr) {});
    asio::co_spawn(capture->strand, startupTask(capture, session), std::move(startupDone));
    // Otherwise this coroutine would keep the session alive through the wait below, even after
    // finishCapture had stopped it and let it go.
    session.reset();

    Outcome outcome = co_await capture->result.async_receive(asio::use_awaitable);
    // Rethrown here, inside the awaited coroutine, so that failures from the strand reach the
    // caller as ordinary exceptions.
    if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
    co_return std::move(std::get<JPEGData>(outcome));
  };
  return asio::co_spawn(executors_.strand, std::move(body), asio::use_awaitable);
}

asio::awaitable<JPEGData> HostThumbnailCaptures::captureWithIOSurface(std::string udid,
                                                                      std::optional<double> maxPixelSize) {
  // One frame a second is enough, since the capture ends with the first frame that wins the gate.
  HostIOSurfaceCaptureSession::Configuration configuration{.fps = 1, .maxDimension = maximumDimension(maxPixelSize)};
  SessionFactory makeSession = [self = shared_from_this(), udid = std::move(udid), configuration](HostFrameHandler onFrame) {
    // Adapts the three-argument handler of this kind of session to the common two-argument one;
    // the flag plays no part in a single picture.
    auto withFlag = [onFrame = std::move(onFrame)](PixelBufferRef frame, std::int64_t timestampNs, bool) {
      onFrame(std::move(frame), timestampNs);
    };
    return self->dependencies_.makeIOSurfaceSession(udid, configuration, std::move(withFlag));
  };
  return captureOneFrame(std::move(makeSession), maxPixelSize);
}

asio::awaitable<JPEGData> HostThumbnailCaptures::captureWithScreenCaptureKit(std::uint32_t windowID,
                                                                             std::optional<double> maxPixelSize) {
  HostWindowCaptureSession::Configuration configuration{
      .fps = 1, .maxDimension = maximumDimension(maxPixelSize), .queueDepth = 3, .contentAspectRatio = std::nullopt};
  // The session gets the limit as a whole number, while captureOneFrame passes the original
  // maxPixelSize on to the encoder.
  SessionFactory makeSession = [self = shared_from_this(), windowID, configuration](HostFrameHandler onFrame) {
    return self->dependencies_.makeWindowSession(windowID, configuration, std::move(onFrame));
  };
  return captureOneFrame(std::move(makeSession), maxPixelSize);
}

asio::awaitable<std::vector<WindowInfo>> HostThumbnailCaptures::fetchShareableContent() {
  auto list = [self = shared_from_this()] {
    auto windows = self->dependencies_.shareableWindows();
    // An absent list is a failure, whereas an empty list is a valid answer and is returned as
    // such.
    if (!windows) throw HostThumbnailError(HostThumbnailErrorCase::captureFailed);
    return std::move(*windows);
  };
  return runOn(executors_.blocking, std::move(list));
}

asio::awaitable<std::optional<ScreenStamp>> HostThumbnailCaptures::screenStamp(std::string udid) {
  auto read = [self = shared_from_this(), udid = std::move(udid)]() -> std::optional<ScreenStamp> {
    // Without a reader there is simply no stamp, which callers see as an empty result and not as
    // an error.
    if (!self->dependencies_.readScreenStamp) return std::nullopt;
    return self->dependencies_.readScreenStamp(udid);
  };
  return runOn(executors_.blocking, std::move(read));
}

asio::awaitable<JPEGData> HostThumbnailCaptures::captureWithScreenshotManager(std::uint32_t windowID,
                                                                              std::optional<double> maxPixelSize) {
  const auto maxDimension = maximumDimension(maxPixelSize);
  std::vector<WindowInfo> windows = co_await fetchShareableContent();
  auto found = std::find_if(windows.begin(), windows.end(),
                            [windowID](const WindowInfo& window) { return window.windowID == windowID; });
  // Checked before the grab, so an id that is not in the list fails without touching the window.
  if (found == windows.end()) throw HostThumbnailError(HostThumbnailErrorCase::captureFailed);
  auto shoot = [self = shared_from_this(), windowID, maxDimension, maxPixelSize] {
    PixelBufferRef image = self->dependencies_.grabWindow(windowID, maxDimension);
    // The window can close between the listing and the grab, so finding it above does not promise
    // an image.
    if (!image) throw HostThumbnailError(HostThumbnailErrorCase::captureFailed);
    return HostThumbnailService::encodeImageJPEG(image, maxPixelSize);
  };
  co_return co_await runOn(executors_.blocking, std::move(shoot));
}

asio::awaitable<JPEGData> HostThumbnailCaptures::captureFramebuffer(std::string udid,
                                                                    std::optional<double> maxPixelSize) {
  auto read = [self = shared_from_this(), udid = std::move(udid), maxPixelSize] {
    PixelBufferRef frame;
    const auto maxDimension = maximumDimension(maxPixelSize);
    // A missing reader leaves the frame null and so fails like a reader without a picture;
    // captureSimulatorLive answers both by falling back to a session.
    if (self->dependencies_.readFramebuffer) frame = self->dependencies_.readFramebuffer(udid, maxDimension);
    if (!frame) throw HostThumbnailError(HostThumbnailErrorCase::captureFailed);
    return HostThumbnailService::encodeJPEG(frame, maxPixelSize);
  };
  return runOn(executors_.blocking, std::move(read));
}

// A coroutine of its own (not a lambda) so that what it uses lives in its frame.
asio::awaitable<JPEGData> captureSimulatorLive(std::shared_ptr<HostThumbnailCaptures> captures, std::string udid,
                                               std::optional<double> maxPixelSize) {
  try {
    // The UDID is copied here because the fallback still needs it if this attempt throws.
    co_return co_await captures->captureFramebuffer(udid, maxPixelSize);
  } catch (...) {
    // No framebuffer to read straight: the session's outcome is the answer.
  }
  // Placed after the handler because C++ does not allow co_await inside a catch block. Errors from
  // here do reach the caller.
  co_return co_await captures->captureWithIOSurface(std::move(udid), maxPixelSize);
}

// A coroutine of its own (not a lambda) so that what it uses lives in its frame.
asio::awaitable<JPEGData> captureWindowLive(std::shared_ptr<HostThumbnailCaptures> captures, std::uint32_t windowID,
                                            std::optional<double> maxPixelSize) {
  try {
    // Goes first because it needs one listing and one grab, with no session to start and stop. An
    // unlisted window, a failed grab or an encoding error all lead to the session below.
    co_return co_await captures->captureWithScreenshotManager(windowID, maxPixelSize);
  } catch (...) {
    // The screenshot's error is dropped; the stream's outcome is the answer.
  }
  co_return co_await captures->captureWithScreenCaptureKit(windowID, maxPixelSize);
}

// Each closure holds a strong reference, so the returned service keeps this object alive after its
// maker has let go of it.
HostThumbnailService HostThumbnailCaptures::service() {
  HostThumbnailService service;
  service.captureSimulator = [self = shared_from_this()](std::string udid, std::optional<double> maxPixelSize) {
    return captureSimulatorLive(self, std::move(udid), maxPixelSize);
  };
  service.captureWindow = [self = shared_from_this()](std::uint32_t windowID, std::optional<double> maxPixelSize) {
    return captureWindowLive(self, windowID, maxPixelSize);
  };
  service.screenStamp = [self = shared_from_this()](std::string udid) { return self->screenStamp(std::move(udid)); };
  return service;
}

}  // namespace tessaran
