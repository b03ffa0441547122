// fake_captures.h: scripted captures of a simulator's screen, per backend
// (fail to start, hold a start until released), which deliver frames when
// the test tells them to, and the factory that makes them.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_services/simulator_capture.h"

namespace tessaran::testing::streaming {

using namespace std::chrono_literals;
using CaptureMode = SimulatorCapture::Mode;

// Waits (in real time, generously) until `condition` holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 20s) {
  // The limit runs on the steady clock, so a change of the system time neither shortens nor
  // stretches it.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check after the limit, so a condition that became true during the final sleep still
  // counts. With a limit of zero the condition is still tried once.
  return condition();
}

// A start that waits until the test releases it. The release and the wait
// meet on the gate's own strand, so a release that comes before the wait
// began is never missed.
class StartGate {
 public:
  // The timer's expiry is the far end of time, so it does not run out by itself: a waiter is woken
  // by the cancel in release().
  explicit StartGate(asio::any_io_executor executor)
      : strand_(asio::make_strand(executor)),
        timer_(std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max())) {}
  // Runs the real wait on strand_ whatever executor the caller is on, then resumes the caller.
  // entered_ is set before that hop, so entered() says a start has reached the gate, not that the
  // timer is already being waited on.
  asio::awaitable<void> wait() {
    entered_ = true;
    // The shared pointers are passed as parameters because a coroutine copies its parameters into
    // its own frame, while lambda captures stay in the lambda object.
    auto waiting = [](std::shared_ptr<asio::steady_timer> timer,
                      std::shared_ptr<bool> released) -> asio::awaitable<void> {
      if (*released) co_return;
      // Cancelling the timer completes the wait with an error; as_tuple returns that error as a
      // value instead of throwing it out of start().
      co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    };
    co_await asio::co_spawn(strand_, waiting(timer_, released_), asio::use_awaitable);
  }
  // Returns before the gate is open, since the work is posted to the strand. The handler holds the
  // timer and the flag itself, so it does not need the gate to be alive. The flag stays true, so
  // later waits pass straight through.
  void release() {
    asio::post(strand_, [timer = timer_, released = released_] {
      *released = true;
      // Cancelling reaches only a wait already pending; one that begins later is let through by
      // the flag.
      timer->cancel();
    });
  }
  bool entered() const { return entered_; }

 private:
  Strand strand_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> released_ = std::make_shared<bool>(false);  // strand_ only
  std::atomic<bool> entered_ = false;
};

// Base of the scripted captures: it records starts and stops, and keeps the handler so that a test
// can push frames through it. The factory fills in startFailure and gate before it hands the
// capture out.
class FakeCapture : public HostCaptureSession {
 public:
  FakeCapture(CaptureMode mode, std::string target, HostStreamCaptureSettings settings, HostIOSurfaceFrameHandler onFrame)
      : mode(mode), target(std::move(target)), settings(std::move(settings)), onFrame_(std::move(onFrame)) {}

  asio::awaitable<void> start() override {
    if (gate) co_await gate->wait();
    // Counted after the gate but before the failure: a held start leaves starts at 0, while a
    // failed one gives starts 1 with running still false.
    ++starts;
    if (startFailure) std::rethrow_exception(startFailure);
    running = true;
  }
  asio::awaitable<void> stop() override {
    ++stops;
    running = false;
    co_return;
  }

  // As the capture's own thread would.
  void deliver(PixelBufferRef frame, std::int64_t timestampNs, bool hasNewContent = true) {
    // Calls the handler directly on the calling thread, and does not look at running, so a test
    // can also deliver frames before a start or after a stop.
    onFrame_(std::move(frame), timestampNs, hasNewContent);
  }

  const CaptureMode mode;
  const std::string target;  // the UDID, or the window id in decimal
  const HostStreamCaptureSettings settings;
  std::exception_ptr startFailure;
  std::shared_ptr<StartGate> gate;
  std::atomic<int> starts = 0;
  std::atomic<int> stops = 0;
  std::atomic<bool> running = false;

 private:
  HostIOSurfaceFrameHandler onFrame_;
};

// Adds the interactive interface to the fake and keeps the requested boost lengths in call order.
class FakeFramebufferCapture final : public FakeCapture, public HostInteractiveCaptureSession {
 public:
  using FakeCapture::FakeCapture;
  void boostFrames(double seconds) override {
    std::lock_guard lock(mutex_);
    boosts_.push_back(seconds);
  }
  std::vector<double> boosts() const {
    std::lock_guard lock(mutex_);
    return boosts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> boosts_;
};

// Accepts setting changes while it exists and logs both kinds in one list, so their relative order
// shows: setFps(30) and then setMaxDimension with no value give "fps=30", "max=none".
class FakeLiveCapture final : public FakeCapture, public HostStreamCaptureLiveSettings {
 public:
  using FakeCapture::FakeCapture;
  asio::awaitable<void> setFps(int fps) override {
    // Thrown before the call is logged, so a failed setter leaves no entry in calls().
    if (setterFailure) std::rethrow_exception(setterFailure);
    std::lock_guard lock(mutex_);
    calls_.push_back("fps=" + std::to_string(fps));
    co_return;
  }
  asio::awaitable<void> setMaxDimension(std::optional<std::int64_t> maxDimension) override {
    if (setterFailure) std::rethrow_exception(setterFailure);
    std::lock_guard lock(mutex_);
    calls_.push_back("max=" + (maxDimension ? std::to_string(*maxDimension) : std::string("none")));
    co_return;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::exception_ptr setterFailure;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Each make function builds a fake for its backend and passes it through add(), which applies the
// scripted failure and gate and remembers the capture for the test.
class FakeCaptureFactory final : public HostStreamCaptureFactory {
 public:
  bool iosurfaceFrameworksAvailable() override { return frameworksAvailable; }
  std::shared_ptr<HostCaptureSession> makeIOSurface(std::string udid, HostStreamCaptureSettings settings,
                                                    HostIOSurfaceFrameHandler onFrame) override {
    return add(std::make_shared<FakeFramebufferCapture>(CaptureMode::iosurface, udid, settings, std::move(onFrame)));
  }
  std::shared_ptr<HostCaptureSession> makeWindow(std::uint32_t windowID, HostStreamCaptureSettings settings,
                                                 std::shared_ptr<TelemetryEngine>, HostFrameHandler onFrame) override {
    // The window id becomes the target as text, so window 42 is found under "42". The telemetry
    // engine is not used.
    return add(std::make_shared<FakeLiveCapture>(CaptureMode::window, std::to_string(windowID), settings, wrap(onFrame)));
  }
  std::shared_ptr<HostCaptureSession> makeWindowPolling(std::uint32_t windowID, HostStreamCaptureSettings settings,
                                                        HostFrameHandler onFrame) override {
    return add(
        std::make_shared<FakeLiveCapture>(CaptureMode::windowPolling, std::to_string(windowID), settings, wrap(onFrame)));
  }
  std::shared_ptr<HostCaptureSession> makeSimctlScreenshot(std::string udid, HostStreamCaptureSettings settings,
                                                           HostFrameHandler onFrame) override {
    return add(std::make_shared<FakeLiveCapture>(CaptureMode::simctlScreenshot, udid, settings, wrap(onFrame)));
  }

  std::vector<std::shared_ptr<FakeCapture>> made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }
  std::shared_ptr<FakeCapture> last() const {
    std::lock_guard lock(mutex_);
    // Null until the first capture has been made.
    return made_.empty() ? nullptr : made_.back();
  }
  std::vector<CaptureMode> modes() const {
    std::vector<CaptureMode> modes;
    // made() takes the mutex and returns a copy. Locking here as well would deadlock, because the
    // mutex is not recursive.
    for (const auto& capture : made()) modes.push_back(capture->mode);
    return modes;
  }

  std::atomic<bool> frameworksAvailable = true;
  // The next capture of a backend fails to start with this error (taken once).
  std::map<CaptureMode, std::exception_ptr> failNext;
  // Used when failNext has no entry for the backend; it stays in place for later captures.
  std::map<CaptureMode, std::exception_ptr> failAlways;
  // Goes to the next capture made, whatever its backend, and is then cleared.
  std::shared_ptr<StartGate> gateNext;

 private:
  // Adapts a handler without the new-content flag to the one FakeCapture stores; the flag is
  // dropped.
  static HostIOSurfaceFrameHandler wrap(HostFrameHandler onFrame) {
    return [onFrame](PixelBufferRef frame, std::int64_t ns, bool) { onFrame(std::move(frame), ns); };
  }
  std::shared_ptr<HostCaptureSession> add(std::shared_ptr<FakeCapture> capture) {
    std::lock_guard lock(mutex_);
    // With errors in both maps for one backend, its first capture gets the failNext error and its
    // second the failAlways error.
    if (auto once = failNext.find(capture->mode); once != failNext.end()) {
      capture->startFailure = once->second;
      failNext.erase(once);
    } else if (auto always = failAlways.find(capture->mode); always != failAlways.end()) {
      capture->startFailure = always->second;
    }
    // The exchange empties gateNext, so one gate holds one capture. A capture with both a gate and
    // a failure fails only once the gate is released.
    capture->gate = std::exchange(gateNext, nullptr);
    made_.push_back(capture);
    return capture;
  }
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeCapture>> made_;
};

// A new BGRA buffer of the given size; no pixels are written here, so tests should rely on its
// dimensions and identity only.
inline PixelBufferRef frameOf(int width, int height) {
  return PixelBuffer::create({width, height}, PixelFormat::bgra);
}

}  // namespace tessaran::testing::streaming
