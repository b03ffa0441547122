// The host's adaptive loop: every period it reads a session's statistics and
// the frames actually sent, sets the sender's bitrate and frame rate when the
// targets changed, and asks for a key frame after heavy loss or when many
// frames are missing.
#include "host_services/adaptive_policy.h"
#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

void HostWebRTCSessionManager::startAdaptiveLoop(const std::string& sessionID) {
  if (auto running = adaptiveTasks_.find(sessionID); running != adaptiveTasks_.end()) running->second->cancel();
  auto control = std::make_shared<TaskControl>();
  adaptiveTasks_[sessionID] = control;
  spawn(runAdaptiveLoop(weak_from_this(), sessionID, control));
}

void HostWebRTCSessionManager::cancelSessionLoops(const std::string& sessionID) {
  for (auto* tasks : {&adaptiveTasks_, &signalingV2Tasks_}) {
    auto found = tasks->find(sessionID);
    if (found == tasks->end()) continue;
    found->second->cancel();
    tasks->erase(found);
  }
}

asio::awaitable<void> HostWebRTCSessionManager::runAdaptiveLoop(Weak weak, std::string sessionID,
                                                                std::shared_ptr<TaskControl> control) {
  for (;;) {
    SleepFunction sleep;
    if (auto self = weak.lock()) sleep = self->dependencies_.sleep;
    // A manager that is gone can no longer cancel the loop: it ends here.
    if (!sleep) co_return;
    // The manager is held only during a round, never while sleeping.
    auto sleeping = control->sleepFor(sleep, adaptive_policy::kPeriod);
    if (!co_await std::move(sleeping)) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    auto ticking = adaptiveTickOnStrand(self, sessionID);
    co_await std::move(ticking);
    if (control->cancelled) co_return;
  }
}

asio::awaitable<void> HostWebRTCSessionManager::adaptiveTick(std::string sessionID) {
  return asio::co_spawn(strand_, adaptiveTickOnStrand(shared_from_this(), std::move(sessionID)), asio::use_awaitable);
}

asio::awaitable<bool> HostWebRTCSessionManager::hasAdaptiveLoop(std::string sessionID) {
  return runOnStrand(strand_, [self = shared_from_this(), sessionID = std::move(sessionID)] {
    return self->adaptiveTasks_.contains(sessionID);
  });
}

asio::awaitable<void> HostWebRTCSessionManager::adaptiveTickOnStrand(Self self, std::string sessionID) {
  auto found = self->sessions_.find(sessionID);
  if (found == self->sessions_.end()) co_return;
  const CaptureState* capture = self->runningCapture(found->second.udid);
  if (!capture) co_return;
  const std::int64_t configuredFps = capture->configuration.fps;
  const std::optional<std::int64_t> configuredBitrate = capture->configuration.maxBitrateBps;

  const Instant now = self->dependencies_.clock();
  auto fetching = fetchSnapshot(self, found->second.session);
  const std::optional<WebRTCStatsSnapshot> snapshot = co_await std::move(fetching);
  // Closed meanwhile: nothing is stored (a closed session is never re-created).
  found = self->sessions_.find(sessionID);
  if (found == self->sessions_.end()) co_return;
  SessionState& state = found->second;
  state.stats.pruneSamples(now);
  state.stats.noteBytesSent(snapshot, now);
  const SessionStatsResponse measured = state.stats.makeStatsResponse(snapshot);
  // Receiver reports come every few hundred milliseconds: a read between two
  // carries none, and that is no news about the path.
  if (snapshot && snapshot->roundTripTimeMs) state.lastRoundTripTimeMs = snapshot->roundTripTimeMs;

  const AdaptiveInputs inputs{
      .policy = state.adaptivePolicy,
      .configuredFps = configuredFps,
      .configuredBitrateBps = configuredBitrate,
      .availableOutgoingBitrateBps = snapshot ? snapshot->availableOutgoingBitrateBps : std::nullopt,
      .packetLossPercent = measured.connection.packetLossPercent,
      .roundTripTimeMs = state.lastRoundTripTimeMs,
      .missingFrames = measured.capture.droppedFrames,
  };
  const AdaptiveTargets targets = adaptiveTargets(inputs);
  const bool changed = targets.bitrateBps != state.currentMaxBitrateBps || state.currentMaxFramerate != targets.fps;
  if (changed) {
    state.currentMaxBitrateBps = targets.bitrateBps;
    state.currentMaxFramerate = targets.fps;
    state.stats.targetFps = targets.fps;
    state.stats.targetMaxBitrateBps = targets.bitrateBps;
    auto limit = [session = state.session, targets, preference = state.degradationPreference] {
      session->setSenderLimits(targets.bitrateBps, targets.fps, preference);
    };
    auto limiting = self->onMain(std::move(limit));
    co_await std::move(limiting);
    found = self->sessions_.find(sessionID);
    if (found == self->sessions_.end()) co_return;
  }

  SessionState& current = found->second;
  if (!adaptiveKeyframeDue(inputs, current.lastKeyframeRequestAt, now)) co_return;
  current.lastKeyframeRequestAt = now;
  auto request = [session = current.session] { session->requestKeyframe(); };
  auto requesting = self->onMain(std::move(request));
  co_await std::move(requesting);
}

}  // namespace tessaran
