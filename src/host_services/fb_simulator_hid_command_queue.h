// fb_simulator_hid_command_queue.h: the fast command backend, through each
// simulator's HID channel.
//
// FBSimulatorHIDCommandQueue carries touches, buttons and plain keys into a
// simulator as HID events and declines (false) every other command, which the
// caller then hands to the simctl queue. It opens one HID session per
// simulator on first use and keeps it; drops a drag or swipe that follows the
// previous one on the same simulator too closely, and a key command that
// repeats the previous one of the same simulator (same key, same `ts`) within
// the coalescing window; and remembers where each finger of a multi-touch
// gesture was last seen, per simulator.
//
// Actor: each command runs on the queue's strand, except where it waits for a
// session to open, an event to be delivered or the pause of a double tap;
// meanwhile later commands are let in, so commands may complete in any order.
// Opening a session and delivering an event block on a framework future, so
// both run on `blockingExecutor`, never on the strand. Two commands that find
// no session for a simulator share one opening: the first opens it, the
// others await it. A failed delivery drops the simulator's session (the next
// command opens a new one, e.g. after the device restarted) but keeps the
// fingers' last points.
//
// Nothing is recorded for a command the queue declines: only drags, swipes
// and keys it would carry out count for coalescing. A command with a
// non-finite coordinate and a key code outside 0...4294967295 are declined.
//
//   auto queue = FBSimulatorHIDCommandQueue::create(io.get_executor(), blocking.get_executor(),
//                                                   ContinuousClock::now, 16ms, 8ms, 30ms,
//                                                   frameworkSessionOpener(preflight));
//   bool done = co_await queue->perform(envelope);   // throws FBSimulatorHIDCommandError
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/deadline.h"
#include "base/async/strand_actor.h"
#include "base/clock/clock.h"
#include "base/typed_error.h"
#include "host_services/hid_multi_touch.h"
#include "host_services/host_server_collaborators.h"

namespace tessaran {

namespace sim {
class FBControlCoreLogger;
class FBSimulatorControl;
class FBSimulatorHID;
}  // namespace sim

enum class FBSimulatorHIDCommandErrorCase {
  frameworksUnavailable = 1,
  simulatorNotFound = 2,
  hidUnavailable = 3,
  hidSendFailed = 4,
};

// Why a HID command could not be carried out. what() is the case's text: the
// sanitised reason, or for simulatorNotFound the UDID in a sentence.
class FBSimulatorHIDCommandError : public TypedError<FBSimulatorHIDCommandErrorCase> {
 public:
  static FBSimulatorHIDCommandError frameworksUnavailable(std::string reason);
  static FBSimulatorHIDCommandError simulatorNotFound(std::string udid);
  static FBSimulatorHIDCommandError hidUnavailable(std::string reason);
  static FBSimulatorHIDCommandError hidSendFailed(std::string reason);

  // The reason, or the UDID for simulatorNotFound.
  const std::string& text() const noexcept { return text_; }

  bool operator==(const FBSimulatorHIDCommandError& other) const {
    return errorCase() == other.errorCase() && text_ == other.text_;
  }

 private:
  FBSimulatorHIDCommandError(Case errorCase, std::string text);

  std::string text_;
};

// One simulator's open HID channel and its main screen.
struct HIDSession {
  struct Size {
    double width = 0;
    double height = 0;
  };

  std::shared_ptr<sim::FBSimulatorControl> control;
  std::shared_ptr<sim::FBSimulatorHID> hid;
  Size screenSize;
  float screenScale = 0;
  std::shared_ptr<sim::FBControlCoreLogger> logger;

  hid::Screen screen() const { return hid::Screen{screenSize.width, screenSize.height, screenScale}; }
};

// The test of whether the simulator frameworks can be used: returns when they
// can, throws otherwise with the reason as what().
using HIDFrameworksPreflight = std::function<void()>;

class FBSimulatorHIDCommandQueue : public HostCommandQueue,
                                   public std::enable_shared_from_this<FBSimulatorHIDCommandQueue> {
 public:
  using Instant = ContinuousClock::time_point;
  // Opens a connected HID session for a UDID, blocking the calling thread;
  // throws FBSimulatorHIDCommandError or the frameworks' own error.
  using SessionOpener = std::function<HIDSession(const std::string& udid)>;

  // The last key command let through on a simulator.
  struct KeyEvent {
    std::string identity;  // "<key code>-<modifiers>"
    std::int64_t ts = 0;   // the command's envelope ts
    Instant instant;
    bool operator==(const KeyEvent&) const = default;
  };

  // The host's intervals.
  static constexpr std::chrono::milliseconds kDragInterval{16};
  static constexpr std::chrono::milliseconds kRawTouchMoveInterval{8};
  static constexpr std::chrono::milliseconds kKeyCoalesceWindow{30};
  static constexpr std::chrono::milliseconds kDoubleTapPause{50};

  // `executor` carries the queue's strand; `blockingExecutor` runs every call
  // that waits on a framework future; `sleep` makes the double tap's pause.
  // `dragInterval` is kept for the record; drags and swipes are throttled by
  // `rawTouchMoveInterval`.
  static std::shared_ptr<FBSimulatorHIDCommandQueue> create(asio::any_io_executor executor,
                                                            asio::any_io_executor blockingExecutor, ContinuousNow clock,
                                                            std::chrono::nanoseconds dragInterval,
                                                            std::chrono::nanoseconds rawTouchMoveInterval,
                                                            std::chrono::nanoseconds keyCoalesceWindow,
                                                            SessionOpener openSession,
                                                            SleepFunction sleep = steadySleep());

  // True: delivered, or dropped as a repeat. False: a command this queue does
  // not carry out (the caller hands it to simctl); nothing was recorded.
  // Throws FBSimulatorHIDCommandError, the frameworks' error when no control
  // object could be made, or the sleeper's cancellation during a double tap.
  asio::awaitable<bool> perform(CommandEnvelope envelope);
  // The same; the bounds are for the simctl queue and are ignored here.
  asio::awaitable<bool> perform(CommandEnvelope envelope, std::optional<WindowBounds> windowBounds) override;

  // Forgets the simulator's session and its fingers' last points.
  asio::awaitable<void> invalidate(std::string udid) override;

  // The state kept per simulator, for inspection.
  asio::awaitable<bool> hasSession(std::string udid);
  asio::awaitable<std::optional<Instant>> lastDragInstant(std::string udid);
  asio::awaitable<std::optional<KeyEvent>> lastKeyEvent(std::string udid);
  asio::awaitable<hid::FingerPoints> lastPoints(std::string udid);

 private:
  FBSimulatorHIDCommandQueue(asio::any_io_executor executor, asio::any_io_executor blockingExecutor,
                             ContinuousNow clock, std::chrono::nanoseconds dragInterval,
                             std::chrono::nanoseconds rawTouchMoveInterval,
                             std::chrono::nanoseconds keyCoalesceWindow, SessionOpener openSession,
                             SleepFunction sleep);

  struct SessionOpening;

  // Coroutines that run on the strand; parameters are copied into the frame.
  asio::awaitable<bool> deliverCommand(CommandEnvelope envelope);
  static asio::awaitable<HIDSession> session(std::shared_ptr<FBSimulatorHIDCommandQueue> self, std::string udid);
  static asio::awaitable<void> send(std::shared_ptr<FBSimulatorHIDCommandQueue> self, std::string udid,
                                    HIDSession session, std::shared_ptr<const sim::FBSimulatorHIDEvent> event);

  // strand_ only, below.
  bool coalesce(const CommandEnvelope& envelope);

  Strand strand_;
  asio::any_io_executor blockingExecutor_;
  ContinuousNow clock_;
  std::chrono::nanoseconds dragInterval_;
  std::chrono::nanoseconds rawTouchMoveInterval_;
  std::chrono::nanoseconds keyCoalesceWindow_;
  SessionOpener openSession_;
  SleepFunction sleep_;
  std::map<std::string, HIDSession> sessions_;                          // strand_ only
  std::map<std::string, std::shared_ptr<SessionOpening>> openings_;     // strand_ only
  std::map<std::string, Instant> lastDragInstant_;                      // strand_ only
  std::map<std::string, KeyEvent> lastKeyEvent_;                        // strand_ only
  std::map<std::string, hid::FingerPoints> lastPoints_;                 // strand_ only
};

// Opens sessions through the simulator frameworks: installs a quiet default
// logger, runs the preflight, makes a control object on the default simulator
// set (or `deviceSetPath`), finds the simulator, opens and connects its HID
// channel and reads its main screen.
FBSimulatorHIDCommandQueue::SessionOpener frameworkSessionOpener(
    HIDFrameworksPreflight preflight, std::optional<std::string> deviceSetPath = std::nullopt);

// The HTTP server's HID queue builder: each call runs the preflight and, when
// it passes, builds a new, independent queue with the host's intervals
// (16 ms, 8 ms, 30 ms) on the continuous clock; otherwise gives nothing.
std::function<std::shared_ptr<HostCommandQueue>()> makeHIDCommandQueueBuilder(
    asio::any_io_executor executor, asio::any_io_executor blockingExecutor, HIDFrameworksPreflight preflight);

}  // namespace tessaran
