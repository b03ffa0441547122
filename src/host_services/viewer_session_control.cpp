// The data-channel control path: a viewer's commands on its session's data
// channels, carried into the simulator and acknowledged on "control".
//
// Order: a session's messages wait in its inbox and one drain on the strand
// handles them one after another, so two typed texts never swap and a tap
// never lands after the key meant to follow it. Sessions still interleave at
// every wait. The inbox is bounded; a message beyond the bound is dropped.
#include <deque>

#include "base/json/json_reader.h"
#include "host_core/host_control_lock_manager.h"
#include "host_services/detail/host_webrtc_session_manager_internal.h"
#include "host_services/viewer_session.h"
#include "host_services/host_command_routes.h"
#include "host_services/host_command_socket.h"
#include "models/raw_touch_frame_codec.h"

namespace tessaran {

namespace {

constexpr std::string_view kInteractionReason = "interaction_received";
constexpr std::uint64_t kRawInputLogEvery = 60;
constexpr std::chrono::seconds kDropLogSpacing{1};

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
// the session's callback, emptied by the drain on the strand.
struct ViewerSession::ControlInbox {
  // What put() asks of its caller.
  struct Outcome {
    bool startDrain = false;
    // Set when the message was dropped and a line is due: the drops since the last line.
    std::optional<std::uint64_t> logDropped;
  };

  ControlInbox(std::size_t limit, ContinuousNow clock) : limit(limit), clock(std::move(clock)) {}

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
    if (!draining) outcome.startDrain = draining = true;
    return outcome;
  }
  // The next message; nothing ends the drain.
  std::optional<std::vector<std::uint8_t>> take() {
    std::lock_guard lock(mutex);
    if (waiting.empty()) {
      draining = false;
      return std::nullopt;
    }
    auto message = std::move(waiting.front());
    waiting.pop_front();
    return message;
  }
  // A drain that cannot run (the viewer is gone) drops what waits.
  void abandon() {
    std::lock_guard lock(mutex);
    waiting.clear();
    draining = false;
  }

  const std::size_t limit;
  const ContinuousNow clock;
  std::mutex mutex;
  std::deque<std::vector<std::uint8_t>> waiting;    // mutex only
  bool draining = false;                            // mutex only
  std::uint64_t droppedSinceLine = 0;               // mutex only
  std::optional<Instant> lastDropLineAt;            // mutex only
};

// ---- Construction (here, where the inbox is complete)

std::shared_ptr<ViewerSession> ViewerSession::create(State state, Dependencies dependencies, std::weak_ptr<Host> host) {
  return std::shared_ptr<ViewerSession>(new ViewerSession(std::move(state), std::move(dependencies), std::move(host)));
}

ViewerSession::ViewerSession(State state, Dependencies dependencies, std::weak_ptr<Host> host)
    : dependencies_(std::move(dependencies)),
      host_(std::move(host)),
      inbox_(std::make_shared<ControlInbox>(dependencies_.maxWaitingControlMessages, dependencies_.clock)),
      state_(std::move(state)),
      adaptiveLoop_(dependencies_.strand),
      signalingV2Loop_(dependencies_.strand),
      logPump_(dependencies_.strand) {}

// ---- Arrival

std::function<void(std::vector<std::uint8_t>)> ViewerSession::controlMessageSink() {
  return [weak = weak_from_this(), inbox = inbox_](std::vector<std::uint8_t> message) {
    auto self = weak.lock();
    if (!self) return;  // the viewer is gone: dropped
    const auto outcome = inbox->put(std::move(message));
    if (outcome.logDropped) {
      self->dependencies_.log.info("control message dropped: queue full (session=" +
                                   manager_text::sessionID(self->state_.id) +
                                   " dropped=" + std::to_string(*outcome.logDropped) + ")");
    }
    if (!outcome.startDrain) return;
    // The drain holds the viewer while the message is handled.
    auto handle = [](const Self& self, std::vector<std::uint8_t> message) {
      return self->handleControlMessage(std::move(message));
    };
    auto failed = [](ViewerSession& viewer, const std::exception& error) {
      viewer.dependencies_.log.error("control message failed (session=" + manager_text::sessionID(viewer.state_.id) +
                                     "): " + manager_text::description(error));
    };
    self->spawn(drainBox(weak, inbox, handle, failed));
  };
}

// ---- One message

asio::awaitable<void> ViewerSession::handleControlMessage(std::vector<std::uint8_t> message) {
  if (!isOpen()) co_return;
  auto self = shared_from_this();
  const Log& log = dependencies_.log;
  const std::string id = manager_text::sessionID(state_.id);

  std::string decodeKind = "raw-binary";
  std::optional<CommandEnvelope> envelope = RawTouchFrameCodec::decode(message, state_.udid);
  if (!envelope) {
    decodeKind = "json";
    try {
      envelope = json::decodeText<CommandEnvelope>(
          std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    } catch (const std::exception&) {
      log.info("command decode failed (session=" + id + ")");
      co_return;
    }
  }

  // The tracker is advanced and stored before the first wait.
  if (const auto* touches = envelope->payload.as<MultiTouchPayload>()) {
    auto& tracker = state_.rawTouchOrderTracker;
    if (!tracker.shouldAccept(touches->events, touches->frameSeq)) {
      log.info("raw input stale dropped session=" + id + " seq=" + std::to_string(touches->frameSeq) +
               " last=" + (tracker.lastFrameSeq ? std::to_string(*tracker.lastFrameSeq) : std::string("none")) +
               " events=" + std::to_string(touches->events.size()));
      co_return;
    }
  }

  const bool wantsAck = !isContinuous(envelope->commandType());
  auto executing = executeCommand(self, std::move(*envelope), decodeKind);
  const CommandAck ack = co_await std::move(executing);
  if (!wantsAck) co_return;

  const auto bytes = encodeCommandAck(ack);
  if (bytes.empty()) co_return;
  // The acknowledgement goes on "control", whichever channel the command came on.
  auto send = [stream = state_.session, bytes] {
    try {
      stream->send(bytes, WebRTCDataChannelReliability::reliable);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  auto sending = onMain(std::move(send));
  const bool sent = co_await std::move(sending);
  if (!sent) log.info("command ack send failed (session=" + id + ")");
}

asio::awaitable<CommandAck> ViewerSession::executeCommand(Self self, CommandEnvelope envelope,
                                                          std::string decodeKind) {
  // The viewer's id, simulator, token and window never change across the waits below.
  const State& session = self->state_;
  const Log& log = self->dependencies_.log;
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
  bool locked = false;
  if (const auto& locks = self->dependencies_.controlLocks) {
    auto validating = locks->validate(session.udid, *envelope.lockToken, session.deviceToken);
    locked = co_await std::move(validating);
  }
  if (!locked) {
    log.info("command lock denied (udid=" + udid + ")");
    co_return refused(ts, "lock denied");
  }

  if (const auto* subscription = envelope.payload.as<LogSubscriptionPayload>()) {
    bool found = false;
    if (auto host = self->host_.lock()) {
      auto subscribing = host->subscribeLogs(session.udid, *subscription, session.deviceToken);
      found = co_await std::move(subscribing);
    }
    if (!found) co_return refused(ts, "no active session");
    co_return done(envelope);
  }

  if (auto host = self->host_.lock()) {
    auto noting = host->viewerInteracted(session.udid, std::string(kInteractionReason), kInteractionBoostSeconds);
    co_await std::move(noting);
  }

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

  if (const auto& hid = self->dependencies_.hidQueue) {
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

  std::optional<WindowBounds> bounds;
  if (auto host = self->host_.lock()) {
    auto bounding = host->screenBounds(session.udid, session.windowID);
    bounds = co_await std::move(bounding);
  }
  std::optional<std::string> failure;
  bool accepted = false;
  if (const auto& simctl = self->dependencies_.simctlQueue) {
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

}  // namespace tessaran
