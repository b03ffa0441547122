// Changing a running stream: a viewer's new configuration, and the capture
// and sender targets the viewer's adaptive loop asks for.
#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

asio::awaitable<std::optional<StreamConfiguration>> HostWebRTCSessionManager::updateSessionOnStrand(
    Self self, std::string sessionID, StreamConfiguration configuration) {
  auto found = self->sessions_.find(sessionID);
  if (found == self->sessions_.end()) co_return std::nullopt;
  const std::string udid = found->second.udid;
  const std::size_t viewers = self->viewerCount(udid);
  const StreamConfiguration effective =
      effectiveConfiguration(std::move(configuration), static_cast<std::int64_t>(viewers));

  auto limit = [session = found->second.session, effective] {
    session->setSenderLimits(effective.maxBitrateBps, effective.fps, effective.degradationPreference);
  };
  auto limiting = self->onMain(std::move(limit));
  co_await std::move(limiting);

  found = self->sessions_.find(sessionID);
  if (found != self->sessions_.end()) {
    found->second.applyConfiguration(effective, effective);
  }

  // A capture shared by several viewers is never reconfigured by one of them.
  if (viewers > 1) co_return effective;
  auto capture = self->capturesByUDID_.find(udid);
  if (capture == self->capturesByUDID_.end()) co_return effective;
  auto simulatorCapture = capture->second;
  auto reconfiguring = simulatorCapture->reconfigure(effective);
  co_await std::move(reconfiguring);
  if (auto current = self->capturesByUDID_.find(udid);
      current != self->capturesByUDID_.end() && current->second == simulatorCapture) {
    self->forgetIdleCapture(udid);
  }
  co_return effective;
}

asio::awaitable<void> HostWebRTCSessionManager::retargetCaptureOnStrand(Self self, std::string sessionID,
                                                                        std::optional<std::int64_t> fps,
                                                                        std::optional<std::int64_t> maxDimension) {
  auto found = self->sessions_.find(sessionID);
  if (found == self->sessions_.end()) co_return;
  const std::string udid = found->second.udid;
  auto capture = self->capturesByUDID_.find(udid);
  if (capture == self->capturesByUDID_.end() || !capture->second->running()) co_return;
  const Log& log = self->hostWebRTCLogger_;
  if (self->viewerCount(udid) > 1) {
    log.info("signalingV2: skipped shared capture retarget for multi-viewer session");
    co_return;
  }

  SessionState& state = found->second;
  const CaptureState& record = *capture->second->running();
  const std::int64_t requestedFps = fps.value_or(record.configuration.fps);
  const std::int64_t cappedFps = std::min(requestedFps, state.maxAllowedFramerate);
  const std::optional<std::int64_t> requestedDimension = maxDimension ? maxDimension : record.configuration.maxDimension;
  std::optional<std::int64_t> cappedDimension = requestedDimension;
  if (state.maxAllowedDimension) {
    cappedDimension = requestedDimension ? std::min(*requestedDimension, *state.maxAllowedDimension)
                                         : *state.maxAllowedDimension;
  }
  const bool changed = cappedFps != record.configuration.fps || cappedDimension != record.configuration.maxDimension;

  state.stats.targetFps = cappedFps;
  state.currentMaxFramerate = cappedFps;
  state.stats.targetMaxDimension = cappedDimension;
  if (!changed) co_return;

  const auto sizeText = [](std::optional<std::int64_t> value) { return manager_text::optionalNumber(value, "auto"); };
  if (state.maxAllowedFramerate < requestedFps || cappedDimension != requestedDimension) {
    log.info("signalingV2: capped capture target (udid=" + manager_text::udid(udid) + " fps=" +
             std::to_string(requestedFps) + "->" + std::to_string(cappedFps) + " max=" + sizeText(requestedDimension) +
             "->" + sizeText(cappedDimension) + ")");
  }
  auto retargeting = capture->second->retarget(cappedFps, cappedDimension, fps.has_value(), maxDimension.has_value());
  co_await std::move(retargeting);
}

asio::awaitable<void> HostWebRTCSessionManager::retargetSenderOnStrand(Self self, std::string sessionID,
                                                                       std::int64_t bitrateBps, std::int64_t fps) {
  auto found = self->sessions_.find(sessionID);
  if (found == self->sessions_.end()) co_return;
  SessionState& state = found->second;
  const std::int64_t cappedBitrate =
      state.maxAllowedBitrateBps ? std::min(bitrateBps, *state.maxAllowedBitrateBps) : bitrateBps;
  const std::int64_t cappedFps = std::min(fps, state.maxAllowedFramerate);
  if (cappedBitrate != bitrateBps || state.maxAllowedFramerate < fps) {
    self->hostWebRTCLogger_.info("signalingV2: capped sender target (session=" + manager_text::sessionID(sessionID) +
                                 " bps=" + std::to_string(bitrateBps) + "->" + std::to_string(cappedBitrate) +
                                 " fps=" + std::to_string(fps) + "->" + std::to_string(cappedFps) + ")");
  }
  state.currentMaxBitrateBps = cappedBitrate;
  state.stats.targetMaxBitrateBps = cappedBitrate;
  state.currentMaxFramerate = cappedFps;
  state.stats.targetFps = cappedFps;
  auto limit = [session = state.session, cappedBitrate, cappedFps] {
    session->setSenderLimits(cappedBitrate, cappedFps, std::nullopt);
  };
  auto limiting = self->onMain(std::move(limit));
  co_await std::move(limiting);
}

}  // namespace tessaran
