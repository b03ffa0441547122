// Log subscriptions: a viewer follows its simulator's system log. Each of
// the viewer's sessions on the simulator gets its own subscription at the log
// streamer; the session's pump (viewer_session_loops.cpp) forwards the lines.
#include <asio/detached.hpp>

#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

asio::awaitable<bool> HostWebRTCSessionManager::handleLogSubscription(std::string udid, LogSubscriptionPayload payload,
                                                                      std::string deviceToken) {
  return callOnStrand(strand_, shared_from_this(), &HostWebRTCSessionManager::startLogSubscription, std::move(udid),
                      std::move(payload), std::move(deviceToken));
}

asio::awaitable<bool> HostWebRTCSessionManager::subscribeLogs(std::string udid, LogSubscriptionPayload payload,
                                                              std::string deviceToken) {
  return keepingAlive(shared_from_this(),
                      startLogSubscription(std::move(udid), std::move(payload), std::move(deviceToken)));
}

asio::awaitable<bool> HostWebRTCSessionManager::startLogSubscription(std::string udid, LogSubscriptionPayload payload,
                                                                     std::string deviceToken) {
  const Self self = shared_from_this();
  // Only this viewer's sessions on this simulator; other viewers' are never touched.
  std::vector<std::shared_ptr<ViewerSession>> matching;
  for (auto& viewer : self->viewersOf(udid)) {
    if (viewer->state().deviceToken == deviceToken) matching.push_back(std::move(viewer));
  }
  if (matching.empty()) co_return false;

  if (payload.action == LogSubscriptionPayload::Action::stop) {
    for (const auto& viewer : matching) viewer->stopLogPump();
    co_return true;
  }

  for (const auto& viewer : matching) {
    viewer->stopLogPump();
    auto streamer = self->collaborators_.logStreamer;
    if (!streamer) continue;
    auto subscribing = streamer->subscribe(udid, payload.predicate);
    SimulatorLogStreamer::Subscription subscription = co_await std::move(subscribing);
    if (!viewer->isOpen()) {
      // Closed while subscribing: nothing is kept for a session that is gone.
      asio::co_spawn(self->strand_, unsubscribeLogs(streamer, udid, subscription.id), asio::detached);
      continue;
    }
    viewer->startLogPump(std::move(subscription));
  }
  co_return true;
}

}  // namespace tessaran
