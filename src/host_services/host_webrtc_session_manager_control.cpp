// The data-channel control path: a viewer's commands on its session's data
// channels, carried into the simulator and acknowledged on "control"; and the
// quality presets the routes build configurations from.
//
// Order: a session's messages wait in its inbox and one drain on the strand
// handles them one after another, so two typed texts never swap and a tap
// never lands after the key meant to follow it. Sessions still interleave at
// every wait. The inbox is bounded; a message beyond the bound is dropped.
#include <algorithm>
#include <deque>

#include "base/json/json_reader.h"
#include "base/unicode/unicode.h"
#include "host_core/host_control_lock_manager.h"
#include "host_services/detail/host_webrtc_session_manager_internal.h"
#include "host_services/host_command_routes.h"
#include "host_services/host_command_socket.h"
#include "models/raw_touch_frame_codec.h"

namespace tessaran {

namespace {

constexpr std::string_view kInteractionReason = "interaction_received";
// Applied to frameSeq: frames 0, 60 and 120 get a line, frame 61 does not.
constexpr std::uint64_t kRawInputLogEvery = 60;
constexpr std::chrono::seconds kDropLogSpacing{1};

// Types listed here get neither an acknowledgement nor a log line per command. A type missing from
// the list falls to the default and gets both.
bool isContinuous(CommandType type) {
  switch (type) {
    case CommandType::drag:
    case CommandType::swipe:
    case CommandType::multiTouch:
    case CommandType::pointerMove:
    case CommandType::pointerScroll:
      return true;
    default:
      return false;
  }
}

CommandAck refused(std::int64_t ts, std::string error) {
  return CommandAck{.ts = ts, .ok = false, .error = std::move(error)};
}

CommandAck done(const CommandEnvelope& envelope) {
  return CommandAck{.ts = envelope.ts, .ok = true, .message = HostRoutes::ackMessage(envelope.payload)};
}

std::string_view flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The messages of one session not yet handled. Filled on the main strand by
// the session's callback, emptied by the drain on the manager's strand.
struct HostWebRTCSessionManager::ControlInbox {
  // What put() asks of its caller.
  struct Outcome {
    // True only for the put that finds no drain running. The caller must then start one, because
    // draining is already set and later puts will not ask again.
    bool startDrain = false;
    // Set when the message was dropped and a line is due: the drops since the last line.
    std::optional<std::uint64_t> logDropped;
  };

  ControlInbox(std::size_t limit, ContinuousNow clock) : limit(limit), clock(std::move(clock)) {}

  // A full inbox drops the new message and keeps the older ones. The first drop is reported at
  // once as 1; if 40 more follow within the second, they are only counted, and the next drop after
  // that second reports 41.
  Outcome put(std::vector<std::uint8_t> message) {
    std::lock_guard lock(mutex);
    Outcome outcome;
    if (waiting.size() >= limit) {
      ++droppedSinceLine;
      const auto now = clock();
      if (!lastDropLineAt || now - *lastDropLineAt >= kDropLogSpacing) {
        lastDropLineAt = now;
        outcome.logDropped = std::exchange(droppedSinceLine, 0);
      }
      return outcome;
    }
    waiting.push_back(std::move(message));
    // Queueing the message and claiming the drain happen under one lock, so two callers cannot
    // both start a drain.
    if (!draining) outcome.startDrain = draining = true;
    return outcome;
  }
  // The next message; nothing ends the drain.
  std::optional<std::vector<std::uint8_t>> take() {
    std::lock_guard lock(mutex);
    if (waiting.empty()) {
      // Cleared under the same lock that saw the queue empty. A put that comes earlier has its
      // message taken by this drain; one that comes later sees false and starts a new drain, so no
      // message is left waiting without one.
      draining = false;
      return std::nullopt;
    }
    auto message = std::move(waiting.front());
    waiting.pop_front();
    return message;
  }
  // A drain that cannot run (the manager is gone) drops what waits.
  void abandon() {
    std::lock_guard lock(mutex);
    waiting.clear();
    draining = false;
  }

  const std::size_t limit;
  const ContinuousNow clock;
  std::mutex mutex;
  std::deque<std::vector<std::uint8_t>> waiting;    // mutex only
  // True from the put that asks for a drain until take() finds the queue empty or abandon() runs.
  bool draining = false;                            // mutex only
  std::uint64_t droppedSinceLine = 0;               // mutex only
  std::optional<Instant> lastDropLineAt;            // mutex only
};

// ---- Arrival

std::function<void(std::vector<std::uint8_t>)> HostWebRTCSessionManager::controlMessageSink(
    const std::string& sessionID) {
  // Each call makes a new inbox, shared by the returned callback, its copies and the drains it
  // starts. Calling this twice for one session would give two queues with no order between them.
  auto inbox = std::make_shared<ControlInbox>(dependencies_.maxWaitingControlMessages, dependencies_.clock);
  return [weak = weak_from_this(), sessionID, inbox](std::vector<std::uint8_t> message) {
    auto self = weak.lock();
    if (!self) return;  // the manager is gone: dropped
    const auto outcome = inbox->put(std::move(message));
    if (outcome.logDropped) {
      self->hostWebRTCLogger_.info("control message dropped: queue full (session=" + manager_text::sessionID(sessionID) +
                                   " dropped=" + std::to_string(*outcome.logDropped) + ")");
    }
    if (outcome.startDrain) self->spawn(drainControlInbox(weak, sessionID, inbox));
  };
}

// Takes a weak pointer so that a queued drain does not keep the manager alive. The strong
// reference is taken anew for each message and dropped after it, and the next message is taken
// only when the current one has been handled to its end.
asio::awaitable<void> HostWebRTCSessionManager::drainControlInbox(Weak weak, std::string sessionID,
                                                                  std::shared_ptr<ControlInbox> inbox) {
  while (auto message = inbox->take()) {
    auto self = weak.lock();
    if (!self) {
      inbox->abandon();
      co_return;
    }
    // One message's failure must not stop the drain: the inbox would stay marked as draining.
    try {
      auto handling = handleControlMessageOnStrand(self, std::move(*message), sessionID);
      co_await std::move(handling);
    } catch (const std::exception& error) {
      self->hostWebRTCLogger_.error("control message failed (session=" + manager_text::sessionID(sessionID) +
                                    "): " + manager_text::description(error));
    }
  }
}

// Goes past the inbox: the message is handled on the strand at once, with no order relative to
// messages waiting there. Exceptions reach the awaiting caller instead of being logged as in the
// drain.
asio::awaitable<void> HostWebRTCSessionManager::handleControlMessage(std::vector<std::uint8_t> message,
                                                                     std::string sessionID) {
  return asio::co_spawn(strand_, handleControlMessageOnStrand(shared_from_this(), std::move(message), std::move(sessionID)),
                        asio::use_awaitable);
}

// ---- One message

asio::awaitable<void> HostWebRTCSessionManager::handleControlMessageOnStrand(Self self, std::vector<std::uint8_t> message,
                                                                            std::string sessionID) {
  const Log& log = self->hostWebRTCLogger_;
  auto found = self->sessions_.find(sessionID);
  // The session may have been removed while its message waited in the inbox; such a message is
  // dropped without a reply.
  if (found == self->sessions_.end()) co_return;
  const std::string id = manager_text::sessionID(sessionID);

  std::string decodeKind = "raw-binary";
  // The binary touch format is tried first. Bytes it does not recognise are read again as JSON
  // text, and decodeKind records which of the two matched for the log.
  std::optional<CommandEnvelope> envelope = RawTouchFrameCodec::decode(message, found->second.udid);
  if (!envelope) {
    decodeKind = "json";
    try {
      envelope = json::decodeText<CommandEnvelope>(
          std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    } catch (const std::exception&) {
      // No acknowledgement is possible here, since the ts it would echo is part of the envelope
      // that failed to decode.
      log.info("command decode failed (session=" + id + ")");
      co_return;
    }
  }

  // The tracker is advanced and stored before the first wait.
  if (const auto* touches = envelope->payload.as<MultiTouchPayload>()) {
    // A reference into the stored session, not a copy, so that the next frame is judged against
    // this one. It must not be used after a wait, when the map entry may be gone.
    auto& tracker = found->second.rawTouchOrderTracker;
    if (!tracker.shouldAccept(touches->events, touches->frameSeq)) {
      log.info("raw input stale dropped session=" + id + " seq=" + std::to_string(touches->frameSeq) +
               " last=" + (tracker.lastFrameSeq ? std::to_string(*tracker.lastFrameSeq) : std::string("none")) +
               " events=" + std::to_string(touches->events.size()));
      co_return;
    }
  }

  // Read before the envelope is moved into executeCommand.
  const bool wantsAck = !isContinuous(envelope->commandType());
  // A copy, because sessions_ can change while the command is running and the iterator could then
  // dangle.
  const SessionState session = found->second;
  auto executing = executeCommand(self, session, std::move(*envelope), decodeKind);
  const CommandAck ack = co_await std::move(executing);
  // This covers refusals too: a drag sent without a valid lock is refused, but the viewer gets no
  // message about it.
  if (!wantsAck) co_return;

  const auto bytes = encodeCommandAck(ack);
  if (bytes.empty()) co_return;
  // The acknowledgement goes on "control", whichever channel the command came on.
  auto send = [stream = session.session, bytes] {
    // The exception is turned into a bool on the main strand, so a failed send ends as a log line
    // and not as a failed control message. The command has already run by then and is not
    // repeated.
    try {
      stream->send(bytes, WebRTCDataChannelReliability::reliable);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  auto sending = self->onMain(std::move(send));
  const bool sent = co_await std::move(sending);
  if (!sent) log.info("command ack send failed (session=" + id + ")");
}

// Checks run from cheap to costly: the udid, the presence of a token, then the lock itself. After
// them a log subscription is answered directly, and other commands try the HID queue first and
// simctl second. Refusals and successes alike echo the envelope's ts.
asio::awaitable<CommandAck> HostWebRTCSessionManager::executeCommand(Self self, SessionState session,
                                                                     CommandEnvelope envelope, std::string decodeKind) {
  const Log& log = self->hostWebRTCLogger_;
  const std::string id = manager_text::sessionID(session.id);
  const std::string udid = manager_text::udid(envelope.udid);
  const std::int64_t ts = envelope.ts;

  if (envelope.udid != session.udid) {
    log.info("command UDID mismatch (session=" + id + " udid=" + udid + ")");
    co_return refused(ts, "udid mismatch");
  }
  if (!envelope.lockToken) {
    log.info("command missing lock token (udid=" + udid + ")");
    co_return refused(ts, "lock required");
  }
  // Starts as false so that a manager without a lock collaborator refuses commands instead of
  // letting them through.
  bool locked = false;
  if (const auto& locks = self->collaborators_.controlLocks) {
    // The token comes from the command, but the udid and device token come from the session, so a
    // command cannot choose the device it is checked as.
    auto validating = locks->validate(session.udid, *envelope.lockToken, session.deviceToken);
    locked = co_await std::move(validating);
  }
  if (!locked) {
    log.info("command lock denied (udid=" + udid + ")");
    co_return refused(ts, "lock denied");
  }

  // Subscriptions need the lock like other commands, but they return before the interaction is
  // noted and never reach the input queues.
  if (const auto* subscription = envelope.payload.as<LogSubscriptionPayload>()) {
    auto subscribing = handleLogSubscriptionOnStrand(self, session.udid, *subscription, session.deviceToken);
    const bool found = co_await std::move(subscribing);
    if (!found) co_return refused(ts, "no active session");
    co_return done(envelope);
  }

  // Noted before delivery, so the interaction counts even if both backends then turn the command
  // down.
  auto noting = noteInteractionOnStrand(self, session.udid, std::string(kInteractionReason), kInteractionBoostSeconds);
  co_await std::move(noting);

  auto writeCommandLines = [&](std::string_view backend, bool accepted) {
    const CommandType type = envelope.commandType();
    if (!isContinuous(type)) {
      log.info("control command session=" + id + " type=" + std::string(rawValue(type)) +
               " backend=" + std::string(backend) + " accepted=" + std::string(flag(accepted)));
    }
    const auto* touches = envelope.payload.as<MultiTouchPayload>();
    if (!touches || touches->frameSeq % kRawInputLogEvery != 0) return;
    const std::string firstPhase =
        touches->events.empty() ? std::string("none") : std::string(rawValue(touches->events.front().phase));
    log.info("raw input host session=" + id + " seq=" + std::to_string(touches->frameSeq) +
             " events=" + std::to_string(touches->events.size()) + " firstPhase=" + firstPhase +
             " decode=" + decodeKind + " backend=" + std::string(backend) + " accepted=" + std::string(flag(accepted)));
  };

  // A false result and an exception are treated alike: both fall through to simctl. A delivered
  // command must return here, or it would be performed a second time.
  if (const auto& hid = self->collaborators_.hidQueue) {
    bool delivered = false;
    try {
      auto performing = hid->perform(envelope, std::nullopt);
      delivered = co_await std::move(performing);
    } catch (const std::exception& error) {
      log.info("hid command failed: " + manager_text::description(error));
    }
    if (delivered) {
      writeCommandLines("hid", true);
      co_return done(envelope);
    }
  }

  // Looked up only for the fallback, as the HID queue is called without bounds. The result can be
  // empty and is passed on as it is.
  auto bounding = controlBoundsOnStrand(self, session.udid, session.windowID);
  const std::optional<WindowBounds> bounds = co_await std::move(bounding);
  // Keeps a thrown error apart from a plain refusal: the first is answered with "simctl_error: "
  // and its text, the second with "command dropped". Having no simctl queue also ends as "command
  // dropped".
  std::optional<std::string> failure;
  bool accepted = false;
  if (const auto& simctl = self->collaborators_.simctlQueue) {
    try {
      auto performing = simctl->perform(envelope, bounds);
      accepted = co_await std::move(performing);
    } catch (const std::exception& error) {
      failure = manager_text::description(error);
    }
  }
  if (failure) {
    log.info("simctl command failed: " + *failure);
    co_return refused(ts, "simctl_error: " + *failure);
  }
  writeCommandLines("simctl", accepted);
  if (!accepted) co_return refused(ts, "command dropped");
  co_return done(envelope);
}

// ---- Quality presets

StreamConfiguration HostWebRTCSessionManager::qualityPreset(std::string_view name, std::int64_t fps,
                                                           std::optional<SessionResolutionPreference> resolution) {
  struct Preset {
    std::string_view name;
    std::int64_t maxDimension;
    std::int64_t maxBitrateBps;
    // Upper end of the clamp on the requested frame rate, not a rate the preset sets by itself.
    std::int64_t maxFps;
    WebRTCDegradationPreference degradation;
    std::int64_t bufferDepth;
    AdaptivePolicy policy;
  };
  static constexpr Preset kPresets[] = {
      {"low", 480, 600'000, 120, WebRTCDegradationPreference::maintainFramerate, 3, AdaptivePolicy::balanced},
      {"balanced", 720, 1'500'000, 120, WebRTCDegradationPreference::maintainFramerate, 3, AdaptivePolicy::balanced},
      {"medium", 720, 1'500'000, 120, WebRTCDegradationPreference::maintainFramerate, 3, AdaptivePolicy::balanced},
      {"high", 1280, 12'000'000, 60, WebRTCDegradationPreference::maintainFramerate, 1, AdaptivePolicy::qualityFirst},
      {"ultra", 1280, 24'000'000, 60, WebRTCDegradationPreference::maintainFramerate, 1, AdaptivePolicy::qualityFirst},
  };
  // Used for names that match no row. It differs from "balanced" only in its degradation
  // preference.
  static constexpr Preset kOther{"", 720, 1'500'000, 120, WebRTCDegradationPreference::balanced, 3,
                                 AdaptivePolicy::balanced};
  // The rows are in lower case, so "High" and "HIGH" both find "high".
  const std::string lowered = unicode::lowercased(name);
  const auto* chosen = std::find_if(std::begin(kPresets), std::end(kPresets),
                                    [&](const Preset& preset) { return preset.name == lowered; });
  const Preset& preset = chosen == std::end(kPresets) ? kOther : *chosen;

  StreamConfiguration configuration;
  // The rate is held between 1 and the preset's ceiling: 90 becomes 60 with "high" but stays 90
  // with "low", and 0 becomes 1.
  configuration.fps = std::clamp<std::int64_t>(fps, 1, preset.maxFps);
  configuration.maxDimension = preset.maxDimension;
  configuration.maxBitrateBps = preset.maxBitrateBps;
  configuration.degradationPreference = preset.degradation;
  configuration.captureBufferDepth = preset.bufferDepth;
  configuration.adaptivePolicy = preset.policy;
  // A resolution choice replaces only the size cap; bitrate and buffer depth stay those of the
  // preset. "low" with cap1920 therefore gives 1920 at 600'000 bps. No choice counts as automatic
  // and keeps the preset's cap.
  switch (resolution.value_or(SessionResolutionPreference::automatic)) {
    case SessionResolutionPreference::automatic:
      break;
    case SessionResolutionPreference::cap1600:
      configuration.maxDimension = 1600;
      break;
    case SessionResolutionPreference::cap1920:
      configuration.maxDimension = 1920;
      break;
    case SessionResolutionPreference::native:
      // An empty maxDimension means no cap at all, unlike the numbered choices above.
      configuration.maxDimension.reset();
      break;
  }
  return configuration;
}

}  // namespace tessaran
