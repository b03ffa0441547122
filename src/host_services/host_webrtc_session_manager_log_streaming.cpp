// Log subscriptions: a viewer follows its simulator's system log. Each of
// the viewer's sessions on the simulator gets its own subscription at the log
// streamer and a pump that forwards every line as a signaling-v2 `logLine` on
// the session's "tessaran.adaptive_v2" channel.
//
// A pump runs on the manager's strand but holds neither the manager nor the
// session: it reads the session through a weak reference, so a closed session
// ends it. While the viewer's channel holds more than kLogLineBufferLimit
// unsent, lines are dropped as failed sends, so a viewer that cannot keep up
// never grows the host's memory.
#include <asio/detached.hpp>

#include "host_core/simulator_log_streamer.h"
#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

namespace {

std::int64_t wallClockMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends one line on the session's signaling-v2 channel (main strand); false when it failed or was refused.
bool sendLogLine(WebRTCStreamSession& session, const SignalingV2::LogLineFrame& frame) {
  if (session.signalingV2BufferedAmount() > HostWebRTCSessionManager::kLogLineBufferLimit) return false;
  try {
    session.signalingV2().send(frame);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Gives a subscription back; holds the streamer until it has.
asio::awaitable<void> unsubscribe(std::shared_ptr<SimulatorLogStreamer> streamer, std::string udid, std::string id) {
  auto unsubscribing = streamer->unsubscribe(std::move(udid), std::move(id));
  co_await std::move(unsubscribing);
}

}  // namespace

asio::awaitable<bool> HostWebRTCSessionManager::handleLogSubscription(std::string udid, LogSubscriptionPayload payload,
                                                                      std::string deviceToken) {
  return asio::co_spawn(strand_,
                        handleLogSubscriptionOnStrand(shared_from_this(), std::move(udid), std::move(payload),
                                                      std::move(deviceToken)),
                        asio::use_awaitable);
}

asio::awaitable<bool> HostWebRTCSessionManager::hasLogPump(std::string sessionID) {
  return runOnStrand(strand_, [self = shared_from_this(), sessionID = std::move(sessionID)] {
    return self->logSubscriptionTasks_.contains(sessionID);
  });
}

asio::awaitable<bool> HostWebRTCSessionManager::handleLogSubscriptionOnStrand(Self self, std::string udid,
                                                                              LogSubscriptionPayload payload,
                                                                              std::string deviceToken) {
  // Only this viewer's sessions on this simulator; other viewers' are never touched.
  std::vector<std::string> matching;
  for (const auto& [id, state] : self->sessions_) {
    if (state.deviceToken == deviceToken && state.udid == udid) matching.push_back(id);
  }
  if (matching.empty()) co_return false;

  if (payload.action == LogSubscriptionPayload::Action::stop) {
    for (const auto& id : matching) self->stopLogPump(id, udid);
    co_return true;
  }

  for (const auto& id : matching) {
    self->stopLogPump(id, udid);
    auto streamer = self->collaborators_.logStreamer;
    if (!streamer) continue;
    auto subscribing = streamer->subscribe(udid, payload.predicate);
    SimulatorLogStreamer::Subscription subscription = co_await std::move(subscribing);

    auto found = self->sessions_.find(id);
    if (found == self->sessions_.end()) {
      // Closed while subscribing: nothing is stored for a session that is gone.
      asio::co_spawn(self->strand_, unsubscribe(streamer, udid, subscription.id), asio::detached);
      continue;
    }
    // A start that overtook this one while it waited gives way to this one.
    self->stopLogPump(id, udid);
    self->logSubscriptionIDs_[id] = subscription.id;
    auto control = std::make_shared<TaskControl>();
    self->logSubscriptionTasks_[id] = control;

    auto pump = [](std::shared_ptr<TaskControl> control, std::shared_ptr<SimulatorLogStreamer::Lines> lines,
                   std::weak_ptr<WebRTCStreamSession> weakSession, Strand mainStrand, Log logger,
                   std::string sessionText) -> asio::awaitable<void> {
      for (;;) {
        auto next = control->unlessCancelled(lines->next());
        const std::optional<std::optional<std::string>> line = co_await std::move(next);
        // Cancelled, or the subscription ended.
        if (!line || !*line || control->cancelled) co_return;
        SignalingV2::LogLineFrame frame{.timestamp = wallClockMilliseconds(),
                                        .line = manager_text::message(**line)};
        auto session = weakSession.lock();
        if (!session) co_return;
        auto send = [session = std::move(session), frame = std::move(frame)] { return sendLogLine(*session, frame); };
        auto sending = runOnStrand(mainStrand, std::move(send));
        const bool sent = co_await std::move(sending);
        if (!sent) logger.debug("logSubscription: drop line on send fail session=" + sessionText);
      }
    };
    auto running = pump(control, subscription.lines, found->second.session, self->dependencies_.mainStrand,
                        self->hostWebRTCLogger_, manager_text::sessionID(id));
    asio::co_spawn(self->strand_, std::move(running), asio::detached);
  }
  co_return true;
}

void HostWebRTCSessionManager::stopLogPump(const std::string& sessionID, const std::string& udid) {
  if (auto task = logSubscriptionTasks_.find(sessionID); task != logSubscriptionTasks_.end()) {
    task->second->cancel();
    logSubscriptionTasks_.erase(task);
  }
  auto stored = logSubscriptionIDs_.find(sessionID);
  if (stored == logSubscriptionIDs_.end()) return;
  std::string id = std::move(stored->second);
  logSubscriptionIDs_.erase(stored);
  // Given back in a task of its own: the caller does not wait for the streamer.
  if (auto streamer = collaborators_.logStreamer) {
    asio::co_spawn(strand_, unsubscribe(std::move(streamer), udid, std::move(id)), asio::detached);
  }
}

}  // namespace tessaran
