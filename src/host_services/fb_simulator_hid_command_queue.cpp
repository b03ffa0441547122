/*
 * Turns input commands (taps, presses, drags, swipes, keys, buttons, multi-touch) into HID events
 * and delivers them over a session kept per simulator udid. perform() hops onto a strand that
 * guards the maps of sessions, openings, finger points and coalescing marks; there the command is
 * checked, repeats are dropped, the session is found or opened, and the event is sent. Opening and
 * delivering block, so both run on the blocking executor while the strand stays free for other
 * commands. False means not carried out here, true means sent or dropped as a repeat, and failures
 * are thrown.
 */
#include "host_services/fb_simulator_hid_command_queue.h"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>
#include <limits>
#include <system_error>

#include "host_core/process_output_sanitizer.h"
#include "simulator_bridge/simulator_framework.h"

namespace tessaran {

namespace {

constexpr int kReasonLength = 160;
constexpr std::string_view kUnknownError = "unknown error";

// Both overloads pass the same length and fallback text, so a reason taken from an exception and
// one given as plain text are treated alike.
std::string sanitizedReason(const std::exception& error) {
  return ProcessOutputSanitizer::sanitizeError(error, kReasonLength, kUnknownError);
}

std::string sanitizedReason(std::string_view text) {
  return ProcessOutputSanitizer::sanitize(text, kReasonLength, kUnknownError);
}

// The HID form of one command.
struct HIDAction {
  // An event is complete and can be sent as it is. The other kinds keep the command's own
  // coordinates, because the screen needed to convert them is known only once deliverCommand() has
  // a session.
  enum class Kind { event, tap, doubleTap, press, swipe };
  Kind kind = Kind::event;
  std::shared_ptr<const sim::FBSimulatorHIDEvent> event;  // Kind::event
  hid::Point point;                                       // tap, double tap, press; a swipe's start
  hid::Point to;                                          // a swipe's end
  std::int64_t milliseconds = 0;                          // press, swipe
};

bool finite(double value) { return std::isfinite(value); }

// A template because drag and swipe payloads are separate types with the same field names; both
// end up as one HID swipe. A null payload, meaning the type did not match, is refused like a
// non-finite coordinate.
template <class Payload>
std::optional<HIDAction> swipeAction(const Payload* payload) {
  if (!payload || !finite(payload->fromX) || !finite(payload->fromY) || !finite(payload->toX) || !finite(payload->toY)) {
    return std::nullopt;
  }
  return HIDAction{.kind = HIDAction::Kind::swipe,
                   .point = {payload->fromX, payload->fromY},
                   .to = {payload->toX, payload->toY},
                   .milliseconds = payload->durationMs};
}

// Taps leave milliseconds at 0, and deliverCommand() reads it for presses and swipes alone.
std::optional<HIDAction> pointAction(HIDAction::Kind kind, double x, double y, std::int64_t milliseconds = 0) {
  if (!finite(x) || !finite(y)) return std::nullopt;
  return HIDAction{.kind = kind, .point = {x, y}, .milliseconds = milliseconds};
}

// Nothing for every command this queue does not carry out (multi-touch has
// its own path): those the HID channel has no event for, a key with
// modifiers, a key code that is no 32-bit key code, and any non-finite
// position. Nothing here records anything.
std::optional<HIDAction> actionFor(const CommandPayload& payload) {
  // The payload is looked up by type as well as by command, and a mismatch yields nothing instead
  // of a null dereference.
  switch (payload.commandType()) {
    case CommandType::tap:
      if (const auto* tap = payload.as<TapPayload>()) return pointAction(HIDAction::Kind::tap, tap->x, tap->y);
      return std::nullopt;
    case CommandType::doubleTap:
      if (const auto* tap = payload.as<TapPayload>()) return pointAction(HIDAction::Kind::doubleTap, tap->x, tap->y);
      return std::nullopt;
    case CommandType::press:
      if (const auto* press = payload.as<PressPayload>()) {
        return pointAction(HIDAction::Kind::press, press->x, press->y, press->durationMs);
      }
      return std::nullopt;
    case CommandType::drag:
      return swipeAction(payload.as<DragPayload>());
    case CommandType::swipe:
      return swipeAction(payload.as<SwipePayload>());
    case CommandType::key: {
      const auto* key = payload.as<KeyPayload>();
      // The event built below carries the key code alone, so a key with modifiers would be typed
      // without them; it is refused instead.
      if (!key || key->modifiers != 0) return std::nullopt;
      // Checked before the cast, which would wrap silently: 4294967295 still passes, while
      // 4294967296 would become key 0.
      if (key->keyCode < 0 || key->keyCode > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return HIDAction{.kind = HIDAction::Kind::event,
                       .event = sim::FBSimulatorHIDEvent::shortKeyPress(static_cast<std::uint32_t>(key->keyCode))};
    }
    case CommandType::home:
      return HIDAction{.kind = HIDAction::Kind::event, .event = sim::FBSimulatorHIDEvent::shortButtonPress(2)};
    case CommandType::lock:
      return HIDAction{.kind = HIDAction::Kind::event, .event = sim::FBSimulatorHIDEvent::shortButtonPress(3)};
    default:
      return std::nullopt;
  }
}

// Divides as a double so that fractions survive: 250 ms becomes 0.25, where integer division would
// give 0.
double seconds(std::int64_t milliseconds) { return static_cast<double>(milliseconds) / 1000.0; }

// Delivers one event and waits until the device has applied it; blocks.
void deliver(const sim::FBSimulatorHIDEvent& event, const std::shared_ptr<sim::FBSimulatorHID>& hid) {
  bool delivered = false;
  try {
    // block() holds the calling thread until the outcome is there, which is why send() runs this
    // on the blocking executor and not on the strand.
    delivered = event.performOnHID(hid).block();
  } catch (const FBSimulatorHIDCommandError&) {
    // Caught ahead of the general handler so that an error already of this type keeps its case and
    // text and is not wrapped a second time.
    throw;
  } catch (const std::exception& error) {
    throw FBSimulatorHIDCommandError::hidSendFailed(sanitizedReason(error));
  }
  // A delivery can also fail without an exception, by reporting false; callers then see the same
  // error case.
  if (!delivered) throw FBSimulatorHIDCommandError::hidSendFailed(sanitizedReason(""));
}

}  // namespace

// ---- FBSimulatorHIDCommandError

FBSimulatorHIDCommandError::FBSimulatorHIDCommandError(Case errorCase, std::string text)
    : TypedError(errorCase, errorCase == Case::simulatorNotFound ? "Simulator " + text + " not found" : text),
      text_(std::move(text)) {}

// The reason becomes the message unchanged, so the callers below pass it through sanitizedReason()
// first.
FBSimulatorHIDCommandError FBSimulatorHIDCommandError::frameworksUnavailable(std::string reason) {
  return {Case::frameworksUnavailable, std::move(reason)};
}
// Takes the bare udid, not a sentence: for "ABC" the constructor makes the message "Simulator ABC
// not found" and keeps "ABC" as the text.
FBSimulatorHIDCommandError FBSimulatorHIDCommandError::simulatorNotFound(std::string udid) {
  return {Case::simulatorNotFound, std::move(udid)};
}
// For a channel that could not be obtained or connected; a failure on a channel already open is
// hidSendFailed.
FBSimulatorHIDCommandError FBSimulatorHIDCommandError::hidUnavailable(std::string reason) {
  return {Case::hidUnavailable, std::move(reason)};
}
FBSimulatorHIDCommandError FBSimulatorHIDCommandError::hidSendFailed(std::string reason) {
  return {Case::hidSendFailed, std::move(reason)};
}

// ---- FBSimulatorHIDCommandQueue

// One session being opened; the commands that need it meanwhile wait on the
// timer, which the opener cancels once the outcome is known.
struct FBSimulatorHIDCommandQueue::SessionOpening {
  // The expiry is the latest time point there is, so in practice the wait ends by cancellation and
  // not by time passing.
  explicit SessionOpening(const Strand& strand) : finished(strand, asio::steady_timer::time_point::max()) {}
  asio::steady_timer finished;
  // The opener fills in the session or the error before it cancels the timer, so a waiter woken by
  // it finds the outcome here.
  std::optional<HIDSession> session;
  std::exception_ptr error;
};

// The queue has to be owned by a shared_ptr from the start: perform() and the strand helpers call
// shared_from_this(), which throws on an object without such an owner.
std::shared_ptr<FBSimulatorHIDCommandQueue> FBSimulatorHIDCommandQueue::create(
    asio::any_io_executor executor, asio::any_io_executor blockingExecutor, ContinuousNow clock,
    std::chrono::nanoseconds dragInterval, std::chrono::nanoseconds rawTouchMoveInterval,
    std::chrono::nanoseconds keyCoalesceWindow, SessionOpener openSession, SleepFunction sleep) {
  return std::shared_ptr<FBSimulatorHIDCommandQueue>(new FBSimulatorHIDCommandQueue(
      std::move(executor), std::move(blockingExecutor), std::move(clock), dragInterval, rawTouchMoveInterval,
      keyCoalesceWindow, std::move(openSession), std::move(sleep)));
}

// An empty sleep is replaced by steadySleep(), so the double tap can call sleep_ without checking
// it.
FBSimulatorHIDCommandQueue::FBSimulatorHIDCommandQueue(asio::any_io_executor executor,
                                                       asio::any_io_executor blockingExecutor, ContinuousNow clock,
                                                       std::chrono::nanoseconds dragInterval,
                                                       std::chrono::nanoseconds rawTouchMoveInterval,
                                                       std::chrono::nanoseconds keyCoalesceWindow,
                                                       SessionOpener openSession, SleepFunction sleep)
    : strand_(asio::make_strand(std::move(executor))),
      blockingExecutor_(std::move(blockingExecutor)),
      clock_(std::move(clock)),
      dragInterval_(dragInterval),
      rawTouchMoveInterval_(rawTouchMoveInterval),
      keyCoalesceWindow_(keyCoalesceWindow),
      openSession_(std::move(openSession)),
      sleep_(sleep ? std::move(sleep) : steadySleep()) {}

asio::awaitable<bool> FBSimulatorHIDCommandQueue::perform(CommandEnvelope envelope) {
  return callOnStrand(strand_, shared_from_this(), &FBSimulatorHIDCommandQueue::deliverCommand, std::move(envelope));
}

// The window bounds are ignored: positions are converted against the screen of the simulator's
// session.
asio::awaitable<bool> FBSimulatorHIDCommandQueue::perform(CommandEnvelope envelope, std::optional<WindowBounds>) {
  return perform(std::move(envelope));
}

// A delivery under way keeps its own reference to the channel and is not cut short. The finger
// points go with the session, while the drag and key marks stay, so coalescing carries on across a
// reset.
asio::awaitable<void> FBSimulatorHIDCommandQueue::invalidate(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    self->sessions_.erase(udid);
    self->lastPoints_.erase(udid);
  });
}

// Tells of a finished session only; while one is still being opened the answer is false.
asio::awaitable<bool> FBSimulatorHIDCommandQueue::hasSession(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    return self->sessions_.contains(udid);
  });
}

// The time of the last drag or swipe that passed coalescing; dropped ones leave it unchanged.
asio::awaitable<std::optional<FBSimulatorHIDCommandQueue::Instant>> FBSimulatorHIDCommandQueue::lastDragInstant(
    std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)]() -> std::optional<Instant> {
    if (auto found = self->lastDragInstant_.find(udid); found != self->lastDragInstant_.end()) return found->second;
    return std::nullopt;
  });
}

asio::awaitable<std::optional<FBSimulatorHIDCommandQueue::KeyEvent>> FBSimulatorHIDCommandQueue::lastKeyEvent(
    std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)]() -> std::optional<KeyEvent> {
    if (auto found = self->lastKeyEvent_.find(udid); found != self->lastKeyEvent_.end()) return found->second;
    return std::nullopt;
  });
}

// Hands out a copy, so no reference to the map leaves the strand. An unknown simulator gives an
// empty set of points.
asio::awaitable<hid::FingerPoints> FBSimulatorHIDCommandQueue::lastPoints(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    if (auto found = self->lastPoints_.find(udid); found != self->lastPoints_.end()) return found->second;
    return hid::FingerPoints{};
  });
}

// Runs on the strand from start to end; every co_await below may let other
// commands in, so state is looked up afresh after each one.
// GCC12-COAWAIT: awaitables are made in statements of their own; made inside
// the co_await, temporaries of its full expression may be destroyed twice.
asio::awaitable<bool> FBSimulatorHIDCommandQueue::deliverCommand(CommandEnvelope envelope) {
  const auto self = shared_from_this();  // for the helpers that keep it
  // The envelope is a by-value parameter and lives in the coroutine's frame, so this reference
  // stays valid across the suspensions below.
  const std::string& udid = envelope.udid;

  if (envelope.commandType() == CommandType::multiTouch) {
    const auto* touches = envelope.payload.as<MultiTouchPayload>();
    // Refused before a session is opened, and before a non-finite position could get into the
    // remembered finger points.
    if (!touches || touches->events.empty() || !hid::isFinite(touches->events)) co_return false;
    // Multi-touch goes straight to the session without coalesce(): its steps are worked out from
    // the points left by earlier events, so each accepted event has to be seen.
    auto opening = session(self, udid);
    HIDSession current = co_await std::move(opening);
    const auto screen = current.screen();
    // The fingers' points are updated before sending and stay so when the send fails.
    auto steps = hid::translateTouches(touches->events, lastPoints_[udid], screen.pointWidth(), screen.pointHeight());
    if (steps.empty()) co_return false;
    auto delivery = send(self, udid, current, hid::compositeEvent(steps, screen));
    co_await std::move(delivery);
    co_return true;
  }

  auto action = actionFor(envelope.payload);
  if (!action) co_return false;
  // Comes after the check, so a refused command leaves no mark, and before the first suspension,
  // so a repeat arriving while the session opens already finds the mark of the first. A dropped
  // repeat reports true because the command counts as handled.
  if (coalesce(envelope)) co_return true;

  auto opening = session(self, udid);
  // This is a copy: the map entry may be erased or replaced during a later suspension without
  // affecting this command.
  HIDSession current = co_await std::move(opening);
  const auto screen = current.screen();
  std::shared_ptr<const sim::FBSimulatorHIDEvent> event;
  switch (action->kind) {
    case HIDAction::Kind::event:
      event = action->event;
      break;
    case HIDAction::Kind::tap:
    // A double tap builds the same single tap; the event is sent a second time further down.
    case HIDAction::Kind::doubleTap: {
      const auto at = hid::convertPoint(action->point, screen);
      event = sim::FBSimulatorHIDEvent::tapAtX(at.x, at.y);
      break;
    }
    case HIDAction::Kind::press: {
      const auto at = hid::convertPoint(action->point, screen);
      // A press is a tap with a duration, so 1500 ms is held for 1.5 seconds.
      event = sim::FBSimulatorHIDEvent::tapAtX(at.x, at.y, seconds(action->milliseconds));
      break;
    }
    case HIDAction::Kind::swipe: {
      const auto from = hid::convertPoint(action->point, screen);
      const auto to = hid::convertPoint(action->to, screen);
      event = sim::FBSimulatorHIDEvent::swipe(from.x, from.y, to.x, to.y, hid::defaultSwipeDelta(),
                                              seconds(action->milliseconds));
      break;
    }
  }

  auto first = send(self, udid, current, event);
  co_await std::move(first);
  if (action->kind == HIDAction::Kind::doubleTap) {
    // A failure of the first tap, or the pause ending by cancellation, leaves out the second.
    auto pause = sleep_(kDoubleTapPause);
    co_await std::move(pause);
    auto second = send(self, udid, current, event);
    co_await std::move(second);
  }
  co_return true;
}

// Static, with the owner and udid passed by value, so that the coroutine's frame keeps both alive
// while it is suspended.
asio::awaitable<HIDSession> FBSimulatorHIDCommandQueue::session(std::shared_ptr<FBSimulatorHIDCommandQueue> self,
                                                                std::string udid) {
  if (auto found = self->sessions_.find(udid); found != self->sessions_.end()) co_return found->second;

  // Another command is opening this simulator's session: share its outcome
  // rather than open a second channel that one of the two would leak.
  if (auto pending = self->openings_.find(udid); pending != self->openings_.end()) {
    // Own reference to the opening: the opener erases the map entry before the waiters resume.
    auto opening = pending->second;
    // Cancelling the timer is the normal signal here, so its error code is swallowed instead of
    // thrown.
    std::error_code ignored;
    auto finished = opening->finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(finished);
    if (opening->error) std::rethrow_exception(opening->error);
    // Neither outcome is set, so the wait ended before the opener was done, as when the waiting
    // command itself is cancelled.
    if (!opening->session) throw std::system_error(asio::error::operation_aborted);
    co_return *opening->session;
  }

  auto opening = std::make_shared<SessionOpening>(self->strand_);
  // Registered before the first suspension; otherwise a second command could slip in during the
  // opening and start another one.
  self->openings_[udid] = opening;
  try {
    // The opener and udid are copied into the task, which runs off the strand and so must not
    // touch the queue's members.
    auto open = runOn(self->blockingExecutor_, [openSession = self->openSession_, udid] { return openSession(udid); });
    opening->session = co_await std::move(open);
    self->sessions_[udid] = *opening->session;
  } catch (...) {
    // Nothing is kept: the next command for this simulator tries again.
    opening->error = std::current_exception();
  }
  // Erased on success and failure alike. A leftover entry would make later commands wait on a
  // timer that nobody cancels any more.
  self->openings_.erase(udid);
  // Wakes all waiters at once, so it has to follow the storing of the outcome. With three commands
  // waiting on a failed opening, each of them throws the same error and no further attempt is made
  // for them.
  opening->finished.cancel();
  if (opening->error) std::rethrow_exception(opening->error);
  co_return *opening->session;
}

asio::awaitable<void> FBSimulatorHIDCommandQueue::send(std::shared_ptr<FBSimulatorHIDCommandQueue> self,
                                                       std::string udid, HIDSession session,
                                                       std::shared_ptr<const sim::FBSimulatorHIDEvent> event) {
  try {
    // The task holds its own references to the event and the channel, so neither can go away
    // during the delivery, even if the session is invalidated meanwhile.
    auto delivery = runOn(self->blockingExecutor_, [event, hid = session.hid] { deliver(*event, hid); });
    co_await std::move(delivery);
  } catch (...) {
    // Back on the strand. A channel that failed once (the device restarted or
    // went away) is not used again: the next command opens a new session. A
    // session that already replaced this one stays.
    if (auto found = self->sessions_.find(udid); found != self->sessions_.end() && found->second.hid == session.hid) {
      self->sessions_.erase(found);
    }
    // The failed command is not repeated; its caller gets the error.
    throw;
  }
}

// A plain function, not a coroutine, so that checking and updating the mark happen in one go on
// the strand. The mark is set before sending, so a command whose send then fails still counts as
// the last one.
bool FBSimulatorHIDCommandQueue::coalesce(const CommandEnvelope& envelope) {
  const auto now = clock_();
  const std::string& udid = envelope.udid;
  switch (envelope.commandType()) {
    case CommandType::drag:
    case CommandType::swipe: {
      auto last = lastDragInstant_.find(udid);
      // Drags and swipes share one mark per simulator, and a dropped one does not move it. With an
      // interval of 10 ms, moves at 0, 6 and 12 ms lead to the first and third being sent, since
      // 12 is measured from 0 and not from 6.
      if (last != lastDragInstant_.end() && now - last->second < rawTouchMoveInterval_) return true;
      lastDragInstant_[udid] = now;
      return false;
    }
    case CommandType::key: {
      const auto* key = envelope.payload.as<KeyPayload>();
      if (!key) return false;
      // Only the same command arriving twice (the same ts) is a repeat; a
      // second press of the same key is typed.
      std::string identity = std::to_string(key->keyCode) + "-" + std::to_string(key->modifiers);
      // One key is remembered per simulator, so a repeat is recognised only while no other key has
      // come in between. Key code 4 without modifiers has the identity "4-0"; the same identity
      // and ts within the window is dropped, a different ts is typed.
      auto last = lastKeyEvent_.find(udid);
      if (last != lastKeyEvent_.end() && last->second.identity == identity && last->second.ts == envelope.ts &&
          now - last->second.instant < keyCoalesceWindow_) {
        return true;
      }
      lastKeyEvent_[udid] = KeyEvent{std::move(identity), envelope.ts, now};
      return false;
    }
    default:
      return false;
  }
}

// ---- building

FBSimulatorHIDCommandQueue::SessionOpener frameworkSessionOpener(HIDFrameworksPreflight preflight,
                                                                 std::optional<std::string> deviceSetPath) {
  // Returns a function that blocks at several points, so session() runs it on the blocking
  // executor. The steps build on each other: the frameworks are checked first, then the simulator
  // is looked up, then its channel is obtained and connected, and each failure has its own error
  // case.
  return [preflight = std::move(preflight), deviceSetPath = std::move(deviceSetPath)](const std::string& udid) {
    auto logger = sim::FBControlCoreLoggerFactory::systemLoggerWritingToStderr(false, false);
    sim::FBControlCoreGlobalConfiguration::setDefaultLogger(logger);
    try {
      if (preflight) preflight();
    } catch (const std::exception& error) {
      throw FBSimulatorHIDCommandError::frameworksUnavailable(sanitizedReason(error));
    }
    // The frameworks' own error passes on unchanged.
    auto control = sim::FBSimulatorControl::withConfiguration(
        sim::FBSimulatorControlConfiguration::configurationWithDeviceSetPath(deviceSetPath, logger, nullptr));
    auto simulator = control->set()->simulatorWithUDID(udid);
    if (!simulator) throw FBSimulatorHIDCommandError::simulatorNotFound(udid);

    std::shared_ptr<sim::FBSimulatorHID> hid;
    try {
      hid = sim::FBSimulatorHID::hidForSimulator(simulator).block();
    } catch (const std::exception& error) {
      throw FBSimulatorHIDCommandError::hidUnavailable(sanitizedReason(error));
    }
    // The call can also end without an exception and without a channel; stopping here keeps
    // connect() from being called on null.
    if (!hid) throw FBSimulatorHIDCommandError::hidUnavailable(sanitizedReason(""));
    bool connected = false;
    try {
      connected = hid->connect().block();
    } catch (const std::exception& error) {
      throw FBSimulatorHIDCommandError::hidUnavailable(sanitizedReason(error));
    }
    if (!connected) throw FBSimulatorHIDCommandError::hidUnavailable(sanitizedReason(""));

    // Read after connecting and stored in the session, where deliverCommand() takes the screen for
    // its conversions without asking the device again.
    const auto size = hid->mainScreenSize();
    // The control object and logger travel with the channel, so they live at least as long as the
    // session.
    return HIDSession{.control = std::move(control),
                      .hid = hid,
                      .screenSize = {size.width, size.height},
                      .screenScale = hid->mainScreenScale(),
                      .logger = std::move(logger)};
  };
}

// The preflight runs when the returned function is called, not here, and each successful call
// makes a separate queue with its own sessions. The opener gets the preflight too and repeats it
// for each session it opens.
std::function<std::shared_ptr<HostCommandQueue>()> makeHIDCommandQueueBuilder(asio::any_io_executor executor,
                                                                               asio::any_io_executor blockingExecutor,
                                                                               HIDFrameworksPreflight preflight) {
  return [executor = std::move(executor), blockingExecutor = std::move(blockingExecutor),
          preflight = std::move(preflight)]() -> std::shared_ptr<HostCommandQueue> {
    try {
      preflight();
    } catch (const std::exception&) {
      return nullptr;  // without frameworks the command paths use simctl alone
    }
    return FBSimulatorHIDCommandQueue::create(executor, blockingExecutor, ContinuousClock::now,
                                              FBSimulatorHIDCommandQueue::kDragInterval,
                                              FBSimulatorHIDCommandQueue::kRawTouchMoveInterval,
                                              FBSimulatorHIDCommandQueue::kKeyCoalesceWindow,
                                              frameworkSessionOpener(preflight));
  };
}

}  // namespace tessaran
