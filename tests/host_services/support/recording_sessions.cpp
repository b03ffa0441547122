/*
 * Stands in for a session manager by keeping a send operation for each session and logging what
 * arrives. Attaching stores the send, signaling messages are answered through it, and closing
 * takes it out and uses it for the bye. One mutex guards the logs and the sends; it is released
 * before any send or hook is awaited, since a suspended coroutine must not hold it.
 */
#include "host_services/support/recording_sessions.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>

namespace tessaran::testing {

asio::awaitable<void> RecordingSessions::closeSession(std::string sessionID) {
  {
    std::lock_guard lock(mutex_);
    // Two overlapping closes take closing_ to 2, and mostClosing_ stays 2 after both finish.
    mostClosing_ = std::max(mostClosing_, ++closing_);
  }
  if (beforeClose) co_await beforeClose(sessionID);
  // A real close takes a while: let anything that could run beside it run.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  SignalingSend send;
  {
    std::lock_guard lock(mutex_);
    closed_.push_back(sessionID);
    // Copied out and erased under the lock, so a second close of the same session is logged again
    // but sends no bye.
    if (auto found = sends_.find(sessionID); found != sends_.end()) send = found->second;
    sends_.erase(sessionID);
  }
  if (send) {
    auto sending = send(SignalingMessage::bye());
    co_await std::move(sending);
  }
  // Lowered only after the bye has been sent, so the sending counts as part of the close.
  std::lock_guard lock(mutex_);
  --closing_;
}

asio::awaitable<std::optional<SessionStatsResponse>> RecordingSessions::stats(std::string sessionID) {
  if (std::find(sessionsWithStats.begin(), sessionsWithStats.end(), sessionID) == sessionsWithStats.end()) {
    co_return std::nullopt;
  }
  SessionStatsResponse response;
  response.sessionId = sessionID;
  co_return response;
}

asio::awaitable<void> RecordingSessions::attachSignaling(std::string sessionID, SignalingSend send) {
  std::lock_guard lock(mutex_);
  // Attaching again replaces the earlier send, yet attached_ still rises: it counts calls, not
  // sessions.
  sends_[sessionID] = std::move(send);
  ++attached_;
  co_return;
}

asio::awaitable<SignalingOutcome> RecordingSessions::handleSignaling(std::string sessionID,
                                                                     SignalingMessage message) {
  SignalingSend send;
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    // Logged before any decision, so byes and refused offers appear in received() too.
    received_.emplace_back(sessionID, message);
    if (auto found = sends_.find(sessionID); found != sends_.end()) send = found->second;
    if (const auto* offer = message.as<SignalingOffer>()) refused = refusedOffers.contains(offer->sdp);
  }
  if (message.type() == SignalingMessage::Type::bye) co_return SignalingOutcome::sessionEnded;
  if (message.type() != SignalingMessage::Type::offer) co_return SignalingOutcome::sessionGoesOn;
  // GCC12-COAWAIT: a braced temporary inside the co_await is destroyed twice.
  auto reply = refused ? SignalingMessage::bye("offer_refused") : SignalingMessage::answer(SignalingAnswer{"v=0 answer"});
  // Without an attached send the reply is dropped, but the outcome is the same.
  if (send) {
    auto sending = send(std::move(reply));
    co_await std::move(sending);
  }
  if (!refused) co_return SignalingOutcome::sessionGoesOn;
  // The session is gone: whatever closes it later finds nobody to tell.
  std::lock_guard lock(mutex_);
  sends_.erase(sessionID);
  co_return SignalingOutcome::sessionEnded;
}

asio::awaitable<bool> RecordingSessions::handleLogSubscription(std::string, LogSubscriptionPayload, std::string) {
  co_return false;
}

std::vector<std::string> RecordingSessions::closed() {
  // The getters return copies taken under the lock, so a test can read them while sessions are
  // still running.
  std::lock_guard lock(mutex_);
  return closed_;
}

int RecordingSessions::mostClosesAtOnce() {
  std::lock_guard lock(mutex_);
  return mostClosing_;
}

std::vector<std::pair<std::string, SignalingMessage>> RecordingSessions::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t RecordingSessions::attachedCount() {
  std::lock_guard lock(mutex_);
  return attached_;
}

}  // namespace tessaran::testing
