// recording_sessions.h: a streaming session manager for the server tests that
// records what reaches it: closed sessions (in order, with how many closes
// ran at once), attached send operations, and the viewer's signaling
// messages. Closing a session sends the host's bye through the session's
// attached send, as the real manager does; an offer is answered, or refused.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host_core/simulator_log_streamer.h"
#include "host_services/host_server_collaborators.h"

namespace tessaran::testing {

class RecordingSessions final : public StreamingSessionManager {
 public:
  asio::awaitable<void> closeSession(std::string sessionID) override;
  asio::awaitable<std::optional<SessionStatsResponse>> stats(std::string sessionID) override;
  asio::awaitable<void> attachSignaling(std::string sessionID, SignalingSend send) override;
  asio::awaitable<SignalingOutcome> handleSignaling(std::string sessionID, SignalingMessage message) override;
  asio::awaitable<bool> handleLogSubscription(std::string udid, LogSubscriptionPayload payload,
                                              std::string deviceToken) override;

  // Awaited at the start of every close, before it is recorded: a test looks
  // at the other collaborators there to see what happened before.
  std::function<asio::awaitable<void>(std::string sessionID)> beforeClose;
  // Offers (by their SDP) that the session refuses, as the real manager
  // does one it cannot take: a bye with the reason "offer_refused", and the
  // session ends.
  std::set<std::string> refusedOffers;
  // Sessions whose statistics stats() gives.
  std::vector<std::string> sessionsWithStats;
  // Set by the server's builder: the log streamer it built.
  std::shared_ptr<SimulatorLogStreamer> logStreamer;

  std::vector<std::string> closed();
  // The most closes that ran at the same time.
  int mostClosesAtOnce();
  std::vector<std::pair<std::string, SignalingMessage>> received();
  std::size_t attachedCount();

 private:
  std::mutex mutex_;
  std::vector<std::string> closed_;
  int closing_ = 0;
  int mostClosing_ = 0;
  std::map<std::string, SignalingSend> sends_;
  std::size_t attached_ = 0;
  std::vector<std::pair<std::string, SignalingMessage>> received_;
};

}  // namespace tessaran::testing
