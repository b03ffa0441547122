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
  const CaptureState old = capture->second;
  if (old.configuration.fps == effective.fps && old.configuration.maxDimension == effective.maxDimension &&
      old.configuration.captureBufferDepth == effective.captureBufferDepth) {
    co_return effective;
  }

  self->hostWebRTCLogger_.info("reconfiguring capture (udid=" + manager_text::udid(udid) +
                               " fps=" + std::to_string(effective.fps) +
                               " max=" + manager_text::optionalNumber(effective.maxDimension, "-") + ")");
  // New creations for the simulator wait for the restart and share its result.
  auto done = self->beginCaptureStart(udid);
  auto stopping = old.capture->stop();
  co_await std::move(stopping);
  if (auto current = self->capturesByUDID_.find(udid);
      current != self->capturesByUDID_.end() && current->second.capture == old.capture) {
    self->capturesByUDID_.erase(current);
  }
  self->cancelCaptureWatchdog(udid);

  std::shared_ptr<CaptureState> restarted;
  std::exception_ptr failure;
  try {
    auto starting = startCapture(self, udid, old.windowID, effective);
    restarted = std::make_shared<CaptureState>(co_await std::move(starting));
  } catch (...) {
    failure = std::current_exception();
  }
  self->endCaptureStart(udid, done);

  if (restarted) {
    if (self->viewerCount(udid) == 0 && !self->creationsInProgress_.contains(udid)) {
      // Every viewer left during the restart: nobody would stop this capture.
      auto stoppingNew = restarted->capture->stop();
      co_await std::move(stoppingNew);
      co_return effective;
    }
    self->capturesByUDID_[udid] = *restarted;
    self->startCaptureWatchdog(udid);
    co_return effective;
  }

  std::string errorText;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    self->hostWebRTCLogger_.info(captureReconfigureFailureText(udid, error));
    errorText = captureErrorText(error);
  } catch (...) {
    errorText = "pure capture failed: " + std::string(manager_text::kUnknownError);
  }
  auto marking = markCaptureUnavailableOnStrand(self, udid, errorText);
  co_await std::move(marking);
  co_return effective;
}

asio::awaitable<void> HostWebRTCSessionManager::retargetCaptureOnStrand(Self self, std::string sessionID,
                                                                        std::optional<std::int64_t> fps,
                                                                        std::optional<std::int64_t> maxDimension) {
  auto found = self->sessions_.find(sessionID);
  if (found == self->sessions_.end()) co_return;
  const std::string udid = found->second.udid;
  auto capture = self->capturesByUDID_.find(udid);
  if (capture == self->capturesByUDID_.end()) co_return;
  const Log& log = self->hostWebRTCLogger_;
  if (self->viewerCount(udid) > 1) {
    log.info("signalingV2: skipped shared capture retarget for multi-viewer session");
    co_return;
  }

  SessionState& state = found->second;
  CaptureState& record = capture->second;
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
  record.configuration.fps = cappedFps;
  record.configuration.maxDimension = cappedDimension;
  const CaptureMode mode = record.captureMode;
  auto live = std::dynamic_pointer_cast<HostStreamCaptureLiveSettings>(record.capture);
  const std::string retargetedTail =
      "(udid=" + manager_text::udid(udid) + " fps=" + std::to_string(cappedFps) + " max=" + sizeText(cappedDimension) + ")";

  if (!live || (mode != CaptureMode::window && mode != CaptureMode::windowPolling &&
                mode != CaptureMode::simctlScreenshot)) {
    log.info("signalingV2: capture retarget stored; live capture type does not support in-place retarget");
    co_return;
  }
  // The simctl capture takes both values always; the window captures only what was asked for.
  const bool always = mode == CaptureMode::simctlScreenshot;
  try {
    if (fps || always) {
      auto setting = live->setFps(captureInt(cappedFps));
      co_await std::move(setting);
    }
    if (maxDimension || always) {
      auto setting = live->setMaxDimension(cappedDimension);
      co_await std::move(setting);
    }
  } catch (const std::exception& error) {
    log.info(captureReconfigureFailureText(udid, error));
    co_return;
  }
  const char* kind = mode == CaptureMode::window          ? "signalingV2: retargeted capture "
                     : mode == CaptureMode::windowPolling ? "signalingV2: retargeted polling capture "
                                                          : "signalingV2: retargeted simctl capture ";
  log.info(kind + retargetedTail);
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
