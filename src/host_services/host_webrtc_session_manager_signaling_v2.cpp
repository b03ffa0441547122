// The signaling-v2 loop: a viewer's adaptive targets, taken one after another
// from the session's signaling-v2 channel, reach the sender limits and the
// capture through an AdaptiveTargetApplier.
#include "host_services/detail/host_webrtc_session_manager_internal.h"
#include "webrtc/adaptive_target_applier.h"

namespace tessaran {

namespace {

std::string targetText(const SignalingV2::AdaptiveTarget& target) {
  return "bps=" + std::to_string(target.bitrateBps) + " fps=" + std::to_string(target.fps) +
         " dim=" + std::to_string(target.maxDimension);
}

}  // namespace

void HostWebRTCSessionManager::startSignalingV2Loop(const std::string& sessionID,
                                                    std::shared_ptr<WebRTCStreamSession> session) {
  if (auto running = signalingV2Tasks_.find(sessionID); running != signalingV2Tasks_.end()) running->second->cancel();

  // The sinks hold the manager weakly: once it is gone they return at once.
  Weak weak = weak_from_this();
  AdaptiveTargetApplier::Sinks sinks;
  sinks.setSenderLimits = [weak, sessionID](std::int64_t bitrateBps, std::int64_t fps) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->retargetSender(sessionID, bitrateBps, fps);
  };
  sinks.setCaptureFps = [weak, sessionID](std::int64_t fps) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->retargetCapture(sessionID, fps, std::nullopt);
  };
  sinks.setResolutionCap = [weak, sessionID](std::int64_t maxDimension) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->retargetCapture(sessionID, std::nullopt, maxDimension);
  };
  sinks.selectLayer = [log = hostWebRTCLogger_](SignalingV2::LayerPreference layer) -> asio::awaitable<void> {
    log.debug("signalingV2: selectLayer(" + std::string(rawValue(layer)) + ") — simulcast not yet enabled");
    co_return;
  };
  auto applier = AdaptiveTargetApplier::create(strand_.get_inner_executor(), std::move(sinks));

  auto control = std::make_shared<TaskControl>();
  signalingV2Tasks_[sessionID] = control;
  spawn(runSignalingV2Loop(session, dependencies_.mainStrand, std::move(applier), hostWebRTCLogger_,
                           manager_text::sessionID(sessionID), control));
}

asio::awaitable<bool> HostWebRTCSessionManager::hasSignalingV2Loop(std::string sessionID) {
  return runOnStrand(strand_, [self = shared_from_this(), sessionID = std::move(sessionID)] {
    return self->signalingV2Tasks_.contains(sessionID);
  });
}

asio::awaitable<void> HostWebRTCSessionManager::runSignalingV2Loop(std::weak_ptr<WebRTCStreamSession> weakSession,
                                                                   Strand mainStrand,
                                                                   std::shared_ptr<AdaptiveTargetApplier> applier,
                                                                   Log log, std::string safeSessionID,
                                                                   std::shared_ptr<TaskControl> control) {
  auto session = weakSession.lock();
  if (!session) co_return;
  auto take = [session] { return session->signalingV2Shared(); };
  auto taking = runOnStrand(mainStrand, std::move(take));
  std::shared_ptr<SignalingV2DataChannel> channel = co_await std::move(taking);
  SignalingV2DataChannel::Incoming incoming = channel->incoming();
  // Only the stream is kept: it ends when the session's channel is finished or gone.
  channel.reset();
  session.reset();

  for (;;) {
    auto waiting = control->unlessCancelled(incoming.next());
    std::optional<std::optional<SignalingV2::Envelope>> received = co_await std::move(waiting);
    if (!received || !*received || control->cancelled) co_return;
    const auto* target = (*received)->as<SignalingV2::AdaptiveTarget>();
    if (!target) continue;  // the other kinds are the viewer's own business
    if (target->bitrateBps <= 0 || target->fps <= 0 || target->maxDimension <= 0) {
      // The sinks only cap from above, so such a target would reach the
      // encoder and the capture as it is: it is neither applied nor remembered.
      log.debug("signalingV2 adaptiveTarget dropped session=" + safeSessionID + " " + targetText(*target));
      continue;
    }
    auto applying = applier->apply(*target);
    if (co_await std::move(applying)) {
      log.debug("signalingV2 adaptiveTarget session=" + safeSessionID + " " + targetText(*target));
    }
  }
}

}  // namespace tessaran
