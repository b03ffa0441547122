// Changing a running stream: a viewer's new configuration, and the capture
// targets the viewer's adaptive loop asks for.
#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

// Returns nullopt only when the session has no viewer. Otherwise the viewer's own limits change
// first and the caller gets the effective configuration back, even when the capture is shared or
// absent and so stays as it was.
asio::awaitable<std::optional<StreamConfiguration>> HostWebRTCSessionManager::reconfigureSession(
    std::string sessionID, StreamConfiguration configuration) {
  const Self self = shared_from_this();
  auto viewer = self->viewerOf(sessionID);
  if (!viewer) co_return std::nullopt;
  const std::string udid = viewer->udid();
  const std::size_t viewers = self->viewerCount(udid);
  const StreamConfiguration effective =
      effectiveConfiguration(std::move(configuration), static_cast<std::int64_t>(viewers));

  auto limiting = viewer->applyLimits(effective);
  co_await std::move(limiting);

  // A capture shared by several viewers is never reconfigured by one of them.
  if (viewers > 1) co_return effective;
  auto capture = self->capturesByUDID_.find(udid);
  if (capture == self->capturesByUDID_.end()) co_return effective;
  auto simulatorCapture = capture->second;
  auto reconfiguring = simulatorCapture->reconfigure(effective);
  co_await std::move(reconfiguring);
  // The map may have changed during the wait, so it is searched again instead of reusing the old
  // iterator. If the udid now leads to a different capture object, that one is left alone.
  if (auto current = self->capturesByUDID_.find(udid);
      current != self->capturesByUDID_.end() && current->second == simulatorCapture) {
    self->forgetIdleCapture(udid);
  }
  co_return effective;
}

// Hops to the strand before the body reads the capture map. retargetViewerCapture runs the same
// body without a hop, so its caller must already be on the strand.
asio::awaitable<void> HostWebRTCSessionManager::retargetCapture(std::string sessionID, std::optional<std::int64_t> fps,
                                                                std::optional<std::int64_t> maxDimension) {
  return callOnStrand(strand_, shared_from_this(), &HostWebRTCSessionManager::retargetViewer, std::move(sessionID), fps,
                      maxDimension);
}

asio::awaitable<void> HostWebRTCSessionManager::retargetViewerCapture(std::string sessionID,
                                                                      std::optional<std::int64_t> fps,
                                                                      std::optional<std::int64_t> maxDimension) {
  // An asio awaitable starts lazily: retargetViewer takes its own reference only once it runs, so
  // one is handed over here for the time before that.
  return keepingAlive(shared_from_this(), retargetViewer(std::move(sessionID), fps, maxDimension));
}

asio::awaitable<void> HostWebRTCSessionManager::retargetViewer(std::string sessionID, std::optional<std::int64_t> fps,
                                                               std::optional<std::int64_t> maxDimension) {
  const Self self = shared_from_this();
  auto viewer = self->viewerOf(sessionID);
  if (!viewer) co_return;
  const std::string udid = viewer->udid();
  auto capture = self->capturesByUDID_.find(udid);
  // The configuration inside current() is dereferenced below, so a capture without one has to end
  // here.
  if (capture == self->capturesByUDID_.end() || !capture->second->current()) co_return;
  if (self->viewerCount(udid) > 1) {
    self->hostWebRTCLogger_.info("signalingV2: skipped shared capture retarget for multi-viewer session");
    co_return;
  }
  const auto target = viewer->targetCapture(capture->second->current()->configuration, fps, maxDimension);
  if (!target) co_return;
  // The target carries both a rate and a size; the two flags tell the capture which of them the
  // caller actually named.
  auto retargeting = capture->second->retarget(target->fps, target->maxDimension, fps.has_value(), maxDimension.has_value());
  co_await std::move(retargeting);
}

}  // namespace tessaran
