/*
 * Runs one simulator's screen capture and shares it among its sinks. share() starts a session, or
 * joins the running one, by the backend preference; the session's frame handler then stamps each
 * frame with its arrival time and pushes it into the open sinks on the capture's thread.
 * FrameSource is the state both sides touch, guarded by mutexes and atomics, while the running
 * record and the start marker are meant for the strand alone. A watchdog reads the arrival times
 * and, when an iosurface or window capture stalls, stops it and tries the fallback backends. Since
 * the strand is free during each co_await, code that resumes looks at the running record again
 * before relying on it.
 */
#include "host_services/simulator_capture.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <limits>
#include <mutex>

#include "host_services/capture_fallback.h"
#include "host_services/detail/host_webrtc_session_manager_internal.h"
#include "telemetry/telemetry_engine.h"

namespace tessaran {

// The capture's frames on their way to the sinks, and what the watchdog
// learns of them. Shared by the capture and its frame handlers, which run on
// the capture sessions' threads.
struct SimulatorCapture::FrameSource {
  // One sink, and the lock that keeps frames out of it once it is removed.
  struct Slot {
    // A slot starts open, so its sink can take frames as soon as the slot is in the published
    // list.
    explicit Slot(std::shared_ptr<Sink> sink) : sink(std::move(sink)) {}
    const std::shared_ptr<Sink> sink;
    std::mutex mutex;
    bool open = true;  // mutex only
  };
  using Slots = std::vector<std::shared_ptr<Slot>>;

  // Marks "no frame yet" in the atomics, which hold a plain integer and not an optional. The
  // lowest value is used because zero could be a real instant of the clock.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();

  // Hands out the current list by copying its shared pointer under the lock. The vector behind it
  // is const and gets replaced on a change, so the caller may walk it without the lock while sinks
  // come and go.
  std::shared_ptr<const Slots> slots() const {
    std::lock_guard lock(mutex);
    return list;
  }

  // On the capture's thread.
  void push(const PixelBufferRef& frame, std::int64_t timestampNs, Instant arrival) {
    // The list is walked without its mutex, so a slow sink does not hold up addSink() or take().
    // The price is that this snapshot may still contain a slot that was just removed, which is why
    // each slot is checked for being open.
    const auto current = slots();
    for (const auto& slot : *current) {
      // The slot's lock is held through pushFrame(). That lets close() wait for a hand-over in
      // progress, and a frame that comes after it finds the slot shut.
      std::lock_guard lock(slot->mutex);
      if (slot->open) slot->sink->pushFrame(frame, timestampNs, arrival);
    }
  }

  // Takes the slots that `leaves` picks out of the list.
  template <class Leaves>
  Slots take(Leaves leaves) {
    // Splits the list in two and publishes the kept part only if something was taken. From [A, B,
    // C] with B picked, [B] is returned and [A, C] becomes the new list; with no match the old
    // list stays in place. The taken slots are still open, so the caller has to pass them to
    // close().
    Slots taken;
    std::lock_guard lock(mutex);
    auto kept = std::make_shared<Slots>();
    for (const auto& slot : *list) (leaves(*slot) ? taken : *kept).push_back(slot);
    if (!taken.empty()) list = std::move(kept);
    return taken;
  }

  // Waits for a frame on its way into each slot's sink; none goes in after.
  void close(const Slots& slots) {
    for (const auto& slot : slots) {
      std::lock_guard lock(slot->mutex);
      slot->open = false;
      // The count is read after the slot is shut, when push() can add no more frames to the sink
      // through it. It is saved here because replacedFrameCount() asks only the sinks still
      // listed, and the total would otherwise fall with each removal.
      droppedByRemovedSinks.fetch_add(slot->sink->droppedFrameCount());
    }
  }

  // A new capture session: the watchdog judges it from its own frames.
  void resetMarks() {
    lastFrameNs.store(kNever);
    lastContentFrameNs.store(kNever);
    sawFirstFrame.store(false);
  }

  // Turns the atomics back into the optional instants of State; kNever becomes an empty optional.
  // Each value is loaded on its own, so a frame arriving in between may show in one field and not
  // yet in another.
  void fillMarks(State& state) const {
    const auto instant = [](std::int64_t ns) {
      return ns == kNever ? std::optional<Instant>() : Instant(ContinuousClock::duration(ns));
    };
    state.lastFrameAt = instant(lastFrameNs.load());
    state.lastContentFrameAt = instant(lastContentFrameNs.load());
    state.didLogFirstFrame = sawFirstFrame.load();
  }

  mutable std::mutex mutex;
  std::shared_ptr<const Slots> list = std::make_shared<const Slots>();  // mutex only; replaced, never changed
  std::atomic<std::uint64_t> droppedByRemovedSinks{0};
  // The running capture session's frames: their instants (nanoseconds of the
  // capture's clock), and whether the first was logged.
  std::atomic<std::int64_t> lastFrameNs{kNever};
  std::atomic<std::int64_t> lastContentFrameNs{kNever};
  // Set with exchange() by the frame handler, so one frame per capture session writes the
  // first-frame line.
  std::atomic<bool> sawFirstFrame{false};
};

// The capture has to be owned by a shared pointer: its coroutines call shared_from_this() to stay
// alive over their waits, which throws std::bad_weak_ptr for an object owned in any other way.
std::shared_ptr<SimulatorCapture> SimulatorCapture::create(std::string udid, Dependencies dependencies,
                                                           std::weak_ptr<Viewers> viewers) {
  return std::shared_ptr<SimulatorCapture>(new SimulatorCapture(std::move(udid), std::move(dependencies),
                                                                std::move(viewers)));
}

// The watchdog takes its strand from the member dependencies_, not from the parameter, which has
// been moved from by then. Members are initialised in the order of their declaration, so
// dependencies_ must stay declared before watchdog_.
SimulatorCapture::SimulatorCapture(std::string udid, Dependencies dependencies, std::weak_ptr<Viewers> viewers)
    : udid_(std::move(udid)),
      dependencies_(std::move(dependencies)),
      viewers_(std::move(viewers)),
      watchdog_(dependencies_.strand),
      frames_(std::make_shared<FrameSource>()) {}

SimulatorCapture::~SimulatorCapture() {
  // The watchdog holds the capture weakly; a sleeping one wakes to find it gone.
}

// ---- Texts

std::string_view SimulatorCapture::modeText(Mode mode) {
  // Indexed by the enumerator's value without a range check, so the texts must keep the order of
  // Mode and a new mode needs its text at the matching place.
  static constexpr std::string_view kTexts[] = {"iosurface", "window", "window-polling", "simctl-screenshot",
                                                "unavailable"};
  return kTexts[static_cast<std::size_t>(mode)];
}

std::string SimulatorCapture::errorText(const std::exception& error) {
  // A CaptureError is handled apart so that its bare message gets the prefix here once; other
  // exceptions go through the general description.
  if (const auto* captureError = dynamic_cast<const CaptureError*>(&error)) {
    if (captureError->errorCase() == CaptureErrorCase::pureCaptureUnavailable) return "pure capture unavailable on host";
    return "pure capture failed: " + manager_text::backendReasons(captureError->message());
  }
  return "pure capture failed: " + manager_text::description(error);
}

std::string SimulatorCapture::iosurfaceFallbackFailureText(std::string_view udid, const std::exception& error) {
  return "iosurface fallback failed (udid=" + manager_text::udid(udid) + "): " + manager_text::description(error);
}

std::string SimulatorCapture::reconfigureFailureText(std::string_view udid, const std::exception& error) {
  return "capture reconfigure failed (udid=" + manager_text::udid(udid) + "): " + manager_text::description(error);
}

// ---- The shared start

asio::awaitable<SimulatorCapture::State> SimulatorCapture::share(std::optional<std::uint32_t> windowID,
                                                                  std::function<StreamConfiguration()> configuration) {
  auto self = shared_from_this();
  // Starts are serialised: a later caller waits for the earlier one's start
  // and then shares its capture.
  for (;;) {
    // Joining costs no start: the caller gets a copy of the record with the frame marks filled in.
    // Its windowID and configuration arguments are not used in that case.
    if (self->running_) co_return *self->running();
    if (!self->starting_) break;
    auto done = self->starting_;
    // The timer is cancelled to wake the waiters, and as_tuple turns that error into a value
    // instead of an exception. The loop then looks again: after a failed start the first waiter to
    // resume begins its own start, and the others wait on the new timer.
    co_await done->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  auto done = self->beginStart();
  std::exception_ptr failure;
  State state;
  try {
    // The configuration is asked for only by the caller that really starts, and inside the try, so
    // a throw from it also reaches endStart() and does not leave later callers waiting.
    auto starting = start(self, windowID, configuration());
    state = co_await std::move(starting);
  } catch (...) {
    failure = std::current_exception();
  }
  // Must run on success and on failure alike. Cancelling only queues the waiters' resumption, and
  // there is no wait before running_ is set below, so on the strand they wake to find the finished
  // record.
  self->endStart(done);
  if (failure) std::rethrow_exception(failure);
  self->running_ = state;
  self->startWatchdog();
  co_return state;
}

std::shared_ptr<asio::steady_timer> SimulatorCapture::beginStart() {
  // The timer serves as an event: its expiry at the end of time is not meant to come, and
  // endStart() cancels it to release everyone waiting.
  starting_ = std::make_shared<asio::steady_timer>(dependencies_.strand, asio::steady_timer::time_point::max());
  return starting_;
}

void SimulatorCapture::endStart(const std::shared_ptr<asio::steady_timer>& done) {
  // Clears the marker only if it is still this start's own; a newer start may have put its timer
  // there, and its waiters must keep finding it.
  if (starting_ == done) starting_.reset();
  done->cancel();  // wakes the shares that wait for it
}

// Picks the backend from the preference and returns a filled record without touching running_;
// publishing it is left to share() and reconfigure(). The window and screenshot preferences try
// one backend and let its error through. The framebuffer comes first for both others, but only the
// automatic preference goes on to screenshots when it fails.
asio::awaitable<SimulatorCapture::State> SimulatorCapture::start(Self self, std::optional<std::uint32_t> windowID,
                                                                 StreamConfiguration configuration) {
  const Log& log = self->dependencies_.log;
  const auto preference = self->dependencies_.preference;
  const std::string& udid = self->udid_;
  log.info("capture backend preference (udid=" + manager_text::udid(udid) +
           " preference=" + std::string(rawValue(preference)) + ")");

  State state;
  state.udid = udid;
  state.windowID = windowID;
  state.configuration = configuration;

  switch (preference) {
    case CaptureBackendPreference::window:
    case CaptureBackendPreference::windowPolling: {
      const bool polling = preference == CaptureBackendPreference::windowPolling;
      if (!windowID) {
        throw CaptureError::pureCaptureFailed(polling ? "window polling requested but no windowID is available"
                                                      : "window capture requested but no windowID is available");
      }
      const Mode mode = polling ? Mode::windowPolling : Mode::window;
      auto starting = startSession(self, mode, windowID, configuration);
      state.capture = co_await std::move(starting);
      state.captureMode = mode;
      co_return state;
    }
    case CaptureBackendPreference::simctlScreenshot: {
      auto starting = startSession(self, Mode::simctlScreenshot, windowID, configuration);
      state.capture = co_await std::move(starting);
      state.captureMode = Mode::simctlScreenshot;
      co_return state;
    }
    case CaptureBackendPreference::iosurface:
    case CaptureBackendPreference::automatic:
      break;
  }

  // The failure is kept and taken apart after the handler, because C++ forbids co_await inside a
  // catch block and the second start has to be awaited.
  std::exception_ptr iosurfaceFailure;
  try {
    auto starting = startSession(self, Mode::iosurface, windowID, configuration);
    state.capture = co_await std::move(starting);
    state.captureMode = Mode::iosurface;
    co_return state;
  } catch (...) {
    if (preference == CaptureBackendPreference::iosurface) throw;
    iosurfaceFailure = std::current_exception();
  }

  // Automatic: simctl screenshots in place of the framebuffer (never the
  // window backends).
  std::string description;
  std::string cause;  // what failed, without the "pure capture failed: " of a CaptureError
  try {
    std::rethrow_exception(iosurfaceFailure);
  } catch (const CaptureError& error) {
    log.info(iosurfaceFallbackFailureText(udid, error));
    description = manager_text::description(error);
    cause = error.errorCase() == CaptureErrorCase::pureCaptureFailed ? manager_text::message(error.message())
                                                                     : description;
  } catch (const std::exception& error) {
    log.info(iosurfaceFallbackFailureText(udid, error));
    description = cause = manager_text::description(error);
  } catch (...) {
    description = cause = std::string(manager_text::kUnknownError);
  }
  std::string screenshotFailure;
  try {
    auto starting = startSession(self, Mode::simctlScreenshot, windowID, configuration);
    state.capture = co_await std::move(starting);
  } catch (const std::exception& error) {
    screenshotFailure = manager_text::description(error);
  }
  // Neither could start: both causes go to the caller (the framebuffer's is
  // usually the one that explains the other, say a device the host may not
  // open), each bounded on its own.
  if (!state.capture) {
    throw CaptureError::pureCaptureFailed("iosurface failed: " + cause + "; simctl-screenshot failed: " + screenshotFailure);
  }
  state.captureMode = Mode::simctlScreenshot;
  // The record carries an error text although a capture is running: it tells why the screenshots
  // stand in for the framebuffer.
  state.captureError = manager_text::message("iosurface failed: " + description);
  co_return state;
}

asio::awaitable<std::shared_ptr<HostCaptureSession>> SimulatorCapture::startSession(
    Self self, Mode mode, std::optional<std::uint32_t> windowID, StreamConfiguration configuration) {
  auto captures = self->dependencies_.captures;
  if (!captures) throw CaptureError::pureCaptureUnavailable();
  const std::string udid = self->udid_;
  const int fps = captureInt(configuration.fps);
  // Done before the session exists, so its first frame cannot be wiped. Without it the watchdog
  // could judge the new session by the previous one's last frame, and its first frame would not be
  // logged.
  self->frames_->resetMarks();
  auto sink = self->frameHandler(mode == Mode::unavailable ? Mode::simctlScreenshot : mode);
  std::shared_ptr<HostCaptureSession> session;
  switch (mode) {
    case Mode::iosurface: {
      if (!captures->iosurfaceFrameworksAvailable()) throw CaptureError::pureCaptureUnavailable();
      // The session is built through onMain(), and the closure holds its inputs by value, so it
      // does not depend on this coroutine's locals.
      auto make = [captures, udid, fps, maxDimension = configuration.maxDimension, sink] {
        return captures->makeIOSurface(udid, HostStreamCaptureSettings{.fps = fps, .maxDimension = maxDimension}, sink);
      };
      auto making = self->onMain(std::move(make));
      session = co_await std::move(making);
      break;
    }
    case Mode::window: {
      auto telemetry =
          self->dependencies_.telemetryEngine ? self->dependencies_.telemetryEngine() : TelemetryEngine::shared();
      // The 0 is only a filler for the type: start() refuses the window modes without a window id,
      // and captureFallbackModes() leaves polling out without one.
      auto make = [captures, windowID = windowID.value_or(0), configuration, fps, telemetry, sink] {
        HostStreamCaptureSettings settings{.fps = fps,
                                           .maxDimension = configuration.maxDimension,
                                           .queueDepth = captureInt(configuration.captureBufferDepth),
                                           .contentAspectRatio = configuration.contentAspectRatio};
        // This backend reports no content flag, so each of its frames is passed on as a content
        // frame. The polling and screenshot backends are adapted in the same way.
        return captures->makeWindow(windowID, settings, telemetry,
                                    [sink](PixelBufferRef frame, std::int64_t ns) { sink(std::move(frame), ns, true); });
      };
      auto making = self->onMain(std::move(make));
      session = co_await std::move(making);
      break;
    }
    case Mode::windowPolling: {
      auto make = [captures, windowID = windowID.value_or(0), configuration, fps, sink] {
        HostStreamCaptureSettings settings{
            .fps = fps, .maxDimension = configuration.maxDimension, .contentAspectRatio = configuration.contentAspectRatio};
        return captures->makeWindowPolling(
            windowID, settings, [sink](PixelBufferRef frame, std::int64_t ns) { sink(std::move(frame), ns, true); });
      };
      auto making = self->onMain(std::move(make));
      session = co_await std::move(making);
      break;
    }
    case Mode::simctlScreenshot:
    case Mode::unavailable: {
      auto make = [captures, udid, configuration, fps, sink, environment = self->dependencies_.environment] {
        HostStreamCaptureSettings settings{
            .fps = fps, .maxDimension = configuration.maxDimension, .developerDir = environment("DEVELOPER_DIR")};
        return captures->makeSimctlScreenshot(
            udid, settings, [sink](PixelBufferRef frame, std::int64_t ns) { sink(std::move(frame), ns, true); });
      };
      auto making = self->onMain(std::move(make));
      session = co_await std::move(making);
      // Mode::unavailable is served by screenshots as well, so the mode is corrected here for the
      // log line below.
      mode = Mode::simctlScreenshot;
      break;
    }
  }

  // Framebuffer start errors are rewrapped as pureCaptureFailed with their description, which
  // start() then reads by its error case to build the combined message.
  if (mode == Mode::iosurface) {
    std::string description;
    try {
      auto starting = session->start();
      co_await std::move(starting);
    } catch (const std::exception& error) {
      description = manager_text::description(error);
    }
    // A session whose start failed is released, never stopped.
    if (!description.empty()) throw CaptureError::pureCaptureFailed(description);
  } else {
    auto starting = session->start();
    co_await std::move(starting);  // its error goes on unchanged
  }
  self->dependencies_.log.info("capture started (udid=" + manager_text::udid(udid) +
                               " mode=" + std::string(modeText(mode)) + " fps=" + std::to_string(configuration.fps) +
                               ")");
  co_return session;
}

// ---- Reconfiguring and retargeting

asio::awaitable<void> SimulatorCapture::reconfigure(StreamConfiguration configuration) {
  auto self = shared_from_this();
  if (!self->running_) co_return;
  // A copy, because running_ may be reset or replaced while the stop below is awaited; the old
  // session and window id are still needed afterwards.
  const State old = *self->running_;
  // A restart interrupts the picture, so nothing happens when these three values are unchanged,
  // for instance when 30 fps is asked of a capture already set to 30.
  if (old.configuration.fps == configuration.fps && old.configuration.maxDimension == configuration.maxDimension &&
      old.configuration.captureBufferDepth == configuration.captureBufferDepth) {
    co_return;
  }
  const std::string& udid = self->udid_;
  self->dependencies_.log.info("reconfiguring capture (udid=" + manager_text::udid(udid) +
                               " fps=" + std::to_string(configuration.fps) +
                               " max=" + manager_text::optionalNumber(configuration.maxDimension, "-") + ")");
  // New shares wait for the restart and share its result.
  auto done = self->beginStart();
  auto stopping = old.capture->stop();
  co_await std::move(stopping);
  // The record is dropped only if it still holds the session just stopped; the wait may have let a
  // release or a fallback change it.
  if (self->running_ && self->running_->capture == old.capture) self->running_.reset();
  self->cancelWatchdog();

  std::shared_ptr<State> restarted;
  std::exception_ptr failure;
  try {
    auto starting = start(self, old.windowID, configuration);
    restarted = std::make_shared<State>(co_await std::move(starting));
  } catch (...) {
    failure = std::current_exception();
  }
  self->endStart(done);

  if (restarted) {
    // A release during the restart finds no running record and so has no session to stop. The new
    // session therefore has to be stopped here if nobody watches the simulator any more.
    auto viewers = self->viewers_.lock();
    if (!viewers || !viewers->watching(udid)) {
      // Every viewer left during the restart: nobody would stop this capture.
      auto stoppingNew = restarted->capture->stop();
      co_await std::move(stoppingNew);
      co_return;
    }
    self->running_ = *restarted;
    self->startWatchdog();
    co_return;
  }

  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    self->dependencies_.log.info(reconfigureFailureText(udid, error));
    text = errorText(error);
  } catch (...) {
    text = "pure capture failed: " + std::string(manager_text::kUnknownError);
  }
  // running_ is empty at this point if nothing else filled it, so the viewers are told the reason,
  // and a later share() can try a fresh start.
  if (auto viewers = self->viewers_.lock()) {
    auto marking = viewers->captureUnavailable(udid, text);
    co_await std::move(marking);
  }
}

asio::awaitable<void> SimulatorCapture::retarget(std::int64_t fps, std::optional<std::int64_t> maxDimension,
                                                 bool fpsAsked, bool maxDimensionAsked) {
  auto self = shared_from_this();
  if (!self->running_) co_return;
  // This reference points into running_ and must not be used after the first co_await, when the
  // record may be gone. What is needed later, the mode and the live session, is copied out first.
  State& record = *self->running_;
  const Log& log = self->dependencies_.log;
  const std::string& udid = self->udid_;
  // Stored before the session is asked, so that the values also hold for a session that cannot
  // change in place: a later fallback starts with the record's configuration.
  record.configuration.fps = fps;
  record.configuration.maxDimension = maxDimension;
  const Mode mode = record.captureMode;
  auto live = std::dynamic_pointer_cast<HostStreamCaptureLiveSettings>(record.capture);
  const std::string retargetedTail = "(udid=" + manager_text::udid(udid) + " fps=" + std::to_string(fps) +
                                     " max=" + manager_text::optionalNumber(maxDimension, "auto") + ")";

  if (!live || (mode != Mode::window && mode != Mode::windowPolling && mode != Mode::simctlScreenshot)) {
    log.info("signalingV2: capture retarget stored; live capture type does not support in-place retarget");
    co_return;
  }
  // The simctl capture takes both values always; the window captures only what was asked for.
  const bool always = mode == Mode::simctlScreenshot;
  try {
    if (fpsAsked || always) {
      auto setting = live->setFps(captureInt(fps));
      co_await std::move(setting);
    }
    if (maxDimensionAsked || always) {
      auto setting = live->setMaxDimension(maxDimension);
      co_await std::move(setting);
    }
  } catch (const std::exception& error) {
    log.info(reconfigureFailureText(udid, error));
    co_return;
  }
  const char* kind = mode == Mode::window          ? "signalingV2: retargeted capture "
                     : mode == Mode::windowPolling ? "signalingV2: retargeted polling capture "
                                                   : "signalingV2: retargeted simctl capture ";
  log.info(kind + retargetedTail);
}

// ---- Boost and interactions

asio::awaitable<void> SimulatorCapture::boost(std::string reason, double durationSeconds) {
  auto self = shared_from_this();
  if (!self->running_) co_return;
  self->dependencies_.log.info("boosting capture frames (udid=" + manager_text::udid(self->udid_) +
                               " mode=" + std::string(modeText(self->running_->captureMode)) + " reason=" + reason +
                               ")");
  // The closure owns the session, so it outlives a release that happens before the main thread
  // gets to it. Sessions without the interactive interface are left as they are.
  auto boosting = self->onMain([capture = self->running_->capture, durationSeconds] {
    if (auto interactive = std::dynamic_pointer_cast<HostInteractiveCaptureSession>(capture)) {
      interactive->boostFrames(durationSeconds);
    }
  });
  co_await std::move(boosting);
}

asio::awaitable<void> SimulatorCapture::noteInteraction(std::string reason, double boostSeconds) {
  auto self = shared_from_this();
  if (!self->running_) co_return;
  const Instant now = self->dependencies_.clock();
  const auto& last = self->running_->lastInteractionAt;
  // Boosts only after a quiet second, measured from the previous interaction and not from the
  // previous boost. Interactions at 0, 0.6 and 1.2 s give one boost, at 0: the last comes just 0.6
  // s after its predecessor. The comparison must precede the update below, since `last` refers to
  // the same field.
  const bool boosted = !last || now - *last >= std::chrono::seconds(1);
  self->running_->lastInteractionAt = now;
  if (!boosted) co_return;
  auto boosting = self->boost(std::move(reason), boostSeconds);
  co_await std::move(boosting);
}

// ---- Release

asio::awaitable<void> SimulatorCapture::release() {
  auto self = shared_from_this();
  std::shared_ptr<HostCaptureSession> capture;
  if (self->running_) capture = self->running_->capture;
  // Cleared before the stop is awaited, so coroutines that run meanwhile see no capture, and a
  // fallback under way finds its record gone and stops its replacement.
  self->running_.reset();
  self->cancelWatchdog();
  // The slots leave the list first and are then shut, so new pushes no longer see them and a push
  // with an older snapshot finds them closed.
  self->frames_->close(self->frames_->take([](const FrameSource::Slot&) { return true; }));
  if (capture) {
    auto stopping = capture->stop();
    co_await std::move(stopping);
  }
}

// ---- Watchdog

void SimulatorCapture::startWatchdog() {
  // Given a weak pointer, so a sleeping watchdog does not keep the capture alive.
  watchdog_.start(loggingFailure(runWatchdog(weak_from_this(), dependencies_.clock()), dependencies_.log));
}

void SimulatorCapture::cancelWatchdog() {
  watchdog_.cancel();
}

asio::awaitable<void> SimulatorCapture::runWatchdog(Weak weak, Instant startedAt) {
  // A cancellation cuts the sleep short, never a check or its fallback.
  co_await onlyWaitsCancellable();
  // Frames are judged from the start, or from the end of a starvation.
  Instant judgedFrom = startedAt;
  for (;;) {
    // Copied out of the capture inside the short scope below, so that the sleep can run with no
    // strong reference held. It stays empty when the capture is gone, which ends the loop.
    SleepFunction sleep;
    Instant due;
    if (auto self = weak.lock()) {
      sleep = self->dependencies_.sleep;
      due = self->dependencies_.clock() + kWatchdogPeriod;
    }
    if (!sleep) co_return;
    // The capture is held only while checking, never while sleeping.
    auto sleeping = cancellableWait(sleep(kWatchdogPeriod));
    const bool slept = co_await std::move(sleeping);
    if (!slept) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    // A check a frame timeout late means the host itself could not run (a
    // starved machine, a system sleep): frames that came meanwhile may still
    // wait behind this check, so the capture is judged afresh from now on.
    const Instant now = self->dependencies_.clock();
    if (now - due >= kFrameTimeout) {
      judgedFrom = now;
      continue;
    }
    auto checking = check(self, judgedFrom);
    const bool ended = co_await std::move(checking);
    // True means there is nothing left to watch: no record, a mode that is not watched, or a stall
    // already dealt with.
    if (ended) co_return;
    const bool cancelled = co_await taskCancelled();
    if (cancelled) co_return;
  }
}

asio::awaitable<bool> SimulatorCapture::check(Self self, Instant judgedFrom) {
  const std::optional<State> running = self->running();
  if (!running) co_return true;
  const State& state = *running;
  // Polling and screenshot captures are not judged for stalls, so the watchdog ends for them; the
  // fallback modes are of just these kinds.
  if (state.captureMode != Mode::iosurface && state.captureMode != Mode::window) co_return true;

  const Instant now = self->dependencies_.clock();
  // Counts from the later of the last frame and judgedFrom. With the last frame at 7 s and judging
  // from 10 s, the time-out runs from 10 s, so a new or just resumed capture gets its full time to
  // deliver.
  const bool recent = now - std::max(state.lastFrameAt.value_or(judgedFrom), judgedFrom) < kFrameTimeout;
  bool stalled = !recent;
  // Frames alone are not enough for the framebuffer after an interaction; a content frame must
  // have followed it. With an interaction at 20 s and the last content frame at 19 s the capture
  // counts as stalled once the settle time has passed, even if other frames still arrive. A
  // content frame at 21 s clears it while frames stay recent.
  if (state.captureMode == Mode::iosurface && state.lastInteractionAt &&
      now - *state.lastInteractionAt >= kInteractionSettleTime) {
    // The interaction should have changed the screen by now.
    stalled = !state.lastContentFrameAt || !recent || *state.lastInteractionAt > *state.lastContentFrameAt;
  }
  if (!stalled) co_return false;

  const State stalledState = state;
  self->dependencies_.log.info("capture stalled; attempting fallback (udid=" + manager_text::udid(self->udid_) +
                               " mode=" + std::string(modeText(stalledState.captureMode)) + ")");
  auto stopping = stalledState.capture->stop();
  co_await std::move(stopping);
  auto fallingBack = fallBack(self, stalledState);
  co_await std::move(fallingBack);
  co_return true;
}

// Lists the backends to try in order. A window preference with window id 42 gives window polling,
// then screenshots; the automatic preference, or a missing id, gives screenshots only.
std::vector<SimulatorCapture::Mode> captureFallbackModes(CaptureBackendPreference preference,
                                                         std::optional<std::uint32_t> windowID) {
  using Mode = SimulatorCapture::Mode;
  std::vector<Mode> modes;
  const bool prefersWindow =
      preference == CaptureBackendPreference::window || preference == CaptureBackendPreference::windowPolling;
  // Without a window id a polling capture would grab window 0: nothing of the simulator's.
  if (prefersWindow && windowID) modes.push_back(Mode::windowPolling);
  modes.push_back(Mode::simctlScreenshot);
  return modes;
}

asio::awaitable<void> SimulatorCapture::fallBack(Self self, State stalled) {
  const std::string& udid = self->udid_;
  const std::string stalledName(modeText(stalled.captureMode));
  const std::string stallText = manager_text::message(stalledName + " stalled");

  // The stalled record is replaced only while it is still the running
  // capture: its last viewer may have left, or a reconfiguration may have
  // restarted it, while the stop or a start was awaited. A capture started
  // for a record that is gone would run for ever with nobody to stop it.
  const auto stillCurrent = [&] { return self->running_ && self->running_->capture == stalled.capture; };

  for (const Mode mode : captureFallbackModes(self->dependencies_.preference, stalled.windowID)) {
    std::shared_ptr<HostCaptureSession> replacement;
    try {
      auto starting = startSession(self, mode, stalled.windowID, stalled.configuration);
      replacement = co_await std::move(starting);
    } catch (const std::exception& error) {
      self->dependencies_.log.info(iosurfaceFallbackFailureText(udid, error));
      // A backend that fails to start is logged and the next one gets its turn; only when the list
      // is used up is the capture marked unavailable below.
      continue;
    }
    if (!stillCurrent()) {
      auto stopping = replacement->stop();
      co_await std::move(stopping);
      co_return;
    }
    State next;
    next.udid = udid;
    next.capture = replacement;
    next.windowID = stalled.windowID;
    next.captureMode = mode;
    next.captureError = stallText;
    next.configuration = stalled.configuration;
    // Published before the viewers are told, so whoever looks at the capture during that wait
    // already sees the replacement. The new record starts without a last interaction.
    self->running_ = next;
    if (auto viewers = self->viewers_.lock()) {
      auto telling = viewers->captureReplaced(udid, mode, stallText);
      co_await std::move(telling);
    }
    co_return;
  }

  if (!stillCurrent()) co_return;
  const std::string unavailableText = stalledName + " capture stalled";
  // The record stays in running_ with the mode unavailable, so share() goes on returning it, with
  // its error text, and does not begin a start.
  State& record = *self->running_;
  record.captureMode = Mode::unavailable;
  record.captureError = unavailableText;
  record.lastInteractionAt.reset();
  self->frames_->resetMarks();
  if (auto viewers = self->viewers_.lock()) {
    auto marking = viewers->captureUnavailable(udid, unavailableText);
    co_await std::move(marking);
  }
}

// ---- Frames

std::optional<SimulatorCapture::State> SimulatorCapture::running() const {
  // running_ itself does not hold the frame marks; they are filled into this copy from the
  // atomics, so callers that need current frame times must come through here.
  std::optional<State> state = running_;
  if (state) frames_->fillMarks(*state);
  return state;
}

void SimulatorCapture::addSink(std::shared_ptr<Sink> sink) {
  if (!sink) return;
  std::lock_guard lock(frames_->mutex);
  // Builds a new list and swaps it in, since a push may be walking the old one; the new sink gets
  // its first frame from the next push. Duplicates are not filtered: a sink added twice receives
  // each frame twice, and removeSink() takes out both slots.
  auto next = std::make_shared<FrameSource::Slots>(*frames_->list);
  next->push_back(std::make_shared<FrameSource::Slot>(std::move(sink)));
  frames_->list = std::move(next);
}

void SimulatorCapture::removeSink(const std::shared_ptr<Sink>& sink) {
  // The strand waits here at most for one frame's hand-over into that sink.
  frames_->close(frames_->take([&](const FrameSource::Slot& slot) { return slot.sink == sink; }));
}

std::size_t SimulatorCapture::sinkCount() const { return frames_->slots()->size(); }

HostIOSurfaceFrameHandler SimulatorCapture::frameHandler(Mode mode) {
  // Runs on the capture's thread: it notes the frame for the watchdog and
  // hands it (by reference, never copied) to every sink.
  return [frames = frames_, clock = dependencies_.clock, log = dependencies_.log, udid = udid_, mode](
             PixelBufferRef frame, std::int64_t timestampNs, bool isContentFrame) {
    if (!frame) return;
    const Instant arrival = clock();
    if (!frames->sawFirstFrame.exchange(true)) {
      const auto bytes = static_cast<std::int64_t>(frame->byteCount());
      log.info("capture first frame (udid=" + manager_text::udid(udid) + " mode=" + std::string(modeText(mode)) +
               " size=" + std::to_string(frame->width()) + "x" + std::to_string(frame->height()) +
               " bytes=" + std::to_string(bytes) + ")");
    }
    const std::int64_t arrivalNs = arrival.time_since_epoch().count();
    // The marks are stored before the push, so a slow sink does not make its own frame look late
    // to the watchdog.
    frames->lastFrameNs.store(arrivalNs);
    if (isContentFrame) frames->lastContentFrameNs.store(arrivalNs);
    frames->push(frame, timestampNs, arrival);
  };
}

// Adds the counts saved from removed sinks to those of the sinks still listed: 5 saved plus live
// sinks at 2 and 3 give 10.
std::uint64_t SimulatorCapture::replacedFrameCount() const {
  std::uint64_t dropped = frames_->droppedByRemovedSinks.load();
  for (const auto& slot : *frames_->slots()) dropped += slot->sink->droppedFrameCount();
  return dropped;
}

}  // namespace tessaran
