/*
 * Passes frames from a session's capture thread to one consumer through a shared StreamState. A
 * delivered frame goes into a single slot under a mutex, then a posted hop on the capture strand
 * cancels a timer to wake the waiting next(). Ending runs the other way: a dropped stream or a
 * cancelled next() ends the state, whose callback makes the engine stop its session. The engine
 * keeps the session and its current stream together, and stop() must clear both before another
 * start() is accepted.
 */
#include "host_core/host_capture_engine.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <mutex>

namespace tessaran {

// What a stream's producer (the session's capture thread), its consumer and
// the engine share.
struct HostCaptureEngine::StreamState : std::enable_shared_from_this<StreamState> {
  // The timer's expiry is the farthest possible time, so a wait on it ends only by cancellation.
  explicit StreamState(Strand strand) : strand(strand), wake(strand, asio::steady_timer::time_point::max()) {}

  Strand strand;
  // Guards newest, ended and hopPending, which the capture thread and the strand both touch.
  std::mutex mutex;
  std::optional<CapturedFrame> newest;  // the newest frame not yet taken
  bool ended = false;
  bool hopPending = false;
  // Capture strand only.
  asio::steady_timer wake;  // a waiting next() sleeps on it; cancelled to wake it
  std::function<void(const std::shared_ptr<StreamState>&)> onTermination;
  // Lets onTermination run at most once, since stop(), a cancelled next() and the stream's
  // destructor can each call end().
  bool terminated = false;

  // On the capture thread: never waits beyond a short lock.
  void deliver(CapturedFrame frame) {
    std::optional<CapturedFrame> replaced;  // released outside the lock, back to its pool
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      replaced = std::exchange(newest, std::move(frame));
      // A hop already on its way will wake the consumer for this frame too. If frames 1, 2 and 3
      // arrive before it runs, one hop is posted, 1 and 2 are released and the consumer gets 3.
      if (hopPending) return;
      hopPending = true;
    }
    asio::post(strand, [self = shared_from_this()] {
      {
        std::lock_guard lock(self->mutex);
        // Cleared under the lock before the wake, so a frame delivered after this point posts a
        // hop of its own.
        self->hopPending = false;
      }
      self->wake.cancel();
    });
  }

  // Capture strand. `discard`: the consumer is gone, so is what it did not take.
  void end(bool discard) {
    // Declared outside the lock's scope so that the buffer is released after the mutex is
    // unlocked.
    std::optional<CapturedFrame> dropped;
    {
      std::lock_guard lock(mutex);
      ended = true;
      if (discard) dropped = std::exchange(newest, std::nullopt);
    }
    // Runs on repeated calls as well; a waiting next() then loops and sees `ended`.
    wake.cancel();
    if (terminated) return;
    terminated = true;
    if (onTermination) onTermination(shared_from_this());
  }

  // The newest frame, waiting for one; nothing once the stream has ended.
  // Capture strand.
  asio::awaitable<std::optional<CapturedFrame>> nextFrame() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        // The slot is checked before `ended`, so a frame left by end(false) is still handed out
        // before the stream reports its end.
        if (newest) {
          std::optional<CapturedFrame> frame = std::move(newest);
          newest.reset();
          co_return frame;
        }
        if (ended) co_return std::nullopt;
      }
      bool cancelled = false;
      try {
        // No wake is lost between the check above and this wait: both run on the strand, so a
        // posted hop can cancel the timer only after the coroutine has suspended here. as_tuple
        // returns the timer's error as a value, because a cancelled wait is the normal wake-up.
        co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      } catch (...) {
        cancelled = true;  // cancelled before the wait began
      }
      if (!cancelled) {
        // A wake-up and a cancelled consumer both abort the timer with the same error, so the
        // coroutine's own cancellation state tells them apart.
        auto cancellation = co_await asio::this_coro::cancellation_state;
        cancelled = cancellation.cancelled() != asio::cancellation_type::none;
      }
      if (cancelled) {
        // A consumer that stops waiting ends the stream.
        end(true);
        co_return std::nullopt;
      }
    }
  }
};

HostCaptureEngine::FrameStream::~FrameStream() {
  // The destructor may run on any thread, while end() belongs to the strand. The captured copy
  // keeps the state alive until the posted call has run.
  asio::post(state_->strand, [state = state_] { state->end(true); });
}

asio::awaitable<std::optional<HostCaptureEngine::CapturedFrame>> HostCaptureEngine::FrameStream::next() {
  return callOnStrand(state_->strand, state_, &StreamState::nextFrame);
}

std::shared_ptr<HostCaptureEngine> HostCaptureEngine::make(HostCaptureExecutors executors,
                                                           std::shared_ptr<TelemetryEngine> telemetry,
                                                           MakeSession makeSession, ScreenCaptureDisplay display) {
  if (!makeSession) {
    makeSession = [executors, display](std::uint32_t windowID, HostWindowCaptureSession::Configuration configuration,
                                       std::shared_ptr<TelemetryEngine> telemetry, HostFrameHandler onFrame) {
      auto session = HostWindowCaptureSession::make(executors, windowID, configuration, std::move(telemetry),
                                                    std::move(onFrame), display);
      // The setFps function shares ownership of the session, so a copy of it stays usable after
      // the engine lets go of its record.
      return Session{session, [session](int fps) { return session->setFps(fps); }};
    };
  }
  return std::shared_ptr<HostCaptureEngine>(
      new HostCaptureEngine(std::move(executors), std::move(telemetry), std::move(makeSession)));
}

HostCaptureEngine::HostCaptureEngine(HostCaptureExecutors executors, std::shared_ptr<TelemetryEngine> telemetry,
                                     MakeSession makeSession)
    : executors_(std::move(executors)), telemetry_(std::move(telemetry)), makeSession_(std::move(makeSession)) {}

asio::awaitable<std::shared_ptr<HostCaptureEngine::FrameStream>> HostCaptureEngine::start(Mode mode,
                                                                                         Configuration configuration) {
  return callOnStrand(executors_.strand, shared_from_this(), &HostCaptureEngine::startSession, std::move(mode),
                      std::move(configuration));
}

asio::awaitable<std::shared_ptr<HostCaptureEngine::FrameStream>> HostCaptureEngine::startSession(
    Mode mode, Configuration configuration) {
  auto self = shared_from_this();
  // Refused before anything is changed, so the running session and its recorded rate stay as they
  // are.
  if (activeSession_) throw HostCaptureEngineError(HostCaptureEngineErrorCase::alreadyRunning);
  currentFps_ = configuration.fps;
  auto* window = std::get_if<WindowMode>(&mode);
  if (!window) throw HostCaptureEngineError(HostCaptureEngineErrorCase::notRunning);

  auto state = std::make_shared<StreamState>(executors_.strand);
  std::weak_ptr<HostCaptureEngine> weakEngine = self;
  // The state holds the engine weakly, since the engine owns the state through continuation_ and a
  // strong reference would close a cycle.
  state->onTermination = [weakEngine](const std::shared_ptr<StreamState>& ended) {
    if (auto engine = weakEngine.lock()) engine->streamTerminated(ended);
  };
  continuation_ = state;

  // Frames go only into the stream of their own session.
  std::weak_ptr<StreamState> weakState = state;
  // Weak references again: the session keeps this handler but must not prolong the engine or the
  // stream. Late frames for either are dropped.
  HostFrameHandler onFrame = [weakEngine, weakState](PixelBufferRef frame, std::int64_t timestampNs) {
    if (weakEngine.expired()) return;
    if (auto stream = weakState.lock()) stream->deliver({std::move(frame), timestampNs});
  };
  HostWindowCaptureSession::Configuration windowConfiguration{.fps = configuration.fps,
                                                              .maxDimension = configuration.maxDimension,
                                                              .queueDepth = configuration.queueDepth,
                                                              .contentAspectRatio = std::nullopt};
  Session session = makeSession_(window->windowID, windowConfiguration, telemetry_, std::move(onFrame));
  // Recorded before the start is awaited, so a second start() meanwhile gets alreadyRunning and
  // stop() can reach a session that is still starting or has failed to start.
  activeSession_ = session;
  co_await session.session->start();
  co_return std::make_shared<FrameStream>(std::move(state));
}

void HostCaptureEngine::streamTerminated(const std::shared_ptr<StreamState>& state) {
  // An old stream's end leaves the current session alone.
  if (continuation_ != state) return;
  // end() cannot await, so the stop runs as a separate coroutine that nobody waits for.
  asio::co_spawn(executors_.strand, stop(), asio::detached);
}

asio::awaitable<void> HostCaptureEngine::stop() {
  return callOnStrand(executors_.strand, shared_from_this(), &HostCaptureEngine::stopSession);
}

asio::awaitable<void> HostCaptureEngine::stopSession() {
  if (activeSession_) {
    // A local reference keeps the session alive across the suspension, whatever happens to
    // activeSession_ meanwhile.
    std::shared_ptr<HostCaptureSession> session = activeSession_->session;
    try {
      co_await session->stop();
    } catch (...) {
      // Stopping never fails towards the caller.
    }
  }
  // Cleared after the session has stopped, so start() is refused while the stop is in progress.
  activeSession_.reset();
  if (continuation_) {
    std::shared_ptr<StreamState> state = std::move(continuation_);
    // Detached before end() runs its callback: streamTerminated() then finds no matching stream
    // and does not start another stop. Passing false leaves an untaken frame for the consumer.
    continuation_.reset();
    state->end(false);
  }
}

asio::awaitable<void> HostCaptureEngine::setFps(int fps) {
  auto body = [self = shared_from_this(), fps]() -> asio::awaitable<void> {
    // A request for 240 becomes 120, and one for 1 becomes 5.
    const int clamped = std::clamp(fps, 5, 120);
    self->currentFps_ = clamped;
    // With no session the rate is only recorded, and the next start() replaces it with its
    // configuration's rate.
    if (!self->activeSession_ || !self->activeSession_->setFps) co_return;
    // Copied because a stop() during the await may reset activeSession_ and destroy the stored
    // function.
    auto apply = self->activeSession_->setFps;
    try {
      co_await apply(clamped);
    } catch (...) {
      // The rate is recorded either way.
    }
  };
  // The coroutine reads its captures from the closure, so the closure itself is handed to
  // co_spawn, which keeps it until the coroutine ends.
  return asio::co_spawn(executors_.strand, std::move(body), asio::use_awaitable);
}

asio::awaitable<int> HostCaptureEngine::currentFps() {
  return runOnStrand(executors_.strand, [self = shared_from_this()] { return self->currentFps_; });
}

asio::awaitable<bool> HostCaptureEngine::isRunning() {
  return runOnStrand(executors_.strand, [self = shared_from_this()] { return self->activeSession_.has_value(); });
}

}  // namespace tessaran
