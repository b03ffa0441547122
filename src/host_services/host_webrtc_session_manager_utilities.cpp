// Small services of the manager: keyframes, capture boost, control bounds,
// capture status on sessions.
#include <cmath>
#include <cstdio>

#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

// ---- Keyframes

asio::awaitable<void> HostWebRTCSessionManager::requestKeyframesOnStrand(Self self, std::string udid,
                                                                         std::string reason) {
  auto found = self->sessionIDsByUDID_.find(udid);
  if (found == self->sessionIDsByUDID_.end() || found->second.empty()) co_return;
  const std::set<std::string> ids = found->second;
  self->hostWebRTCLogger_.info("requesting keyframes (udid=" + manager_text::udid(udid) + " reason=" + reason + ")");
  for (const auto& id : ids) {
    auto requesting = requestKeyframeOnStrand(self, id);
    co_await std::move(requesting);
  }
}

asio::awaitable<void> HostWebRTCSessionManager::requestKeyframeOnStrand(Self self, std::string sessionID) {
  auto found = self->sessions_.find(sessionID);
  if (found == self->sessions_.end()) co_return;
  const Instant now = self->dependencies_.clock();
  // A session that never asked counts as having asked a minute ago.
  const Instant last = found->second.lastKeyframeRequestAt.value_or(now - std::chrono::seconds(60));
  if (now - last < kKeyframeSpacing) co_return;
  found->second.lastKeyframeRequestAt = now;
  auto request = [session = found->second.session] { session->requestKeyframe(); };
  auto requesting = self->onMain(std::move(request));
  co_await std::move(requesting);
}

// ---- Capture boost and interactions

asio::awaitable<void> HostWebRTCSessionManager::boostCaptureFramesOnStrand(Self self, std::string udid,
                                                                           std::string reason, double durationSeconds) {
  auto found = self->capturesByUDID_.find(udid);
  if (found == self->capturesByUDID_.end()) co_return;
  auto boosting = found->second->boost(std::move(reason), durationSeconds);
  co_await std::move(boosting);
}

asio::awaitable<void> HostWebRTCSessionManager::noteInteractionOnStrand(Self self, std::string udid, std::string reason,
                                                                        double boostSeconds) {
  auto found = self->capturesByUDID_.find(udid);
  if (found == self->capturesByUDID_.end()) co_return;
  auto noting = found->second->noteInteraction(std::move(reason), boostSeconds);
  co_await std::move(noting);
}

// ---- Control bounds

void HostWebRTCSessionManager::cacheScreenBounds(const std::string& udid,
                                                 const std::optional<SimulatorScreenInfo>& screen) {
  if (!screen) return;
  const double width = screen->widthPoints;
  const double height = screen->heightPoints;
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return;
  screenBoundsCache_[udid] = WindowBounds{.x = 0, .y = 0, .width = width, .height = height};
}

asio::awaitable<std::optional<WindowBounds>> HostWebRTCSessionManager::controlBoundsOnStrand(
    Self self, std::string udid, std::optional<std::uint32_t> windowID) {
  if (auto cached = self->screenBoundsCache_.find(udid); cached != self->screenBoundsCache_.end()) {
    co_return cached->second;
  }
  const Log& log = self->hostWebRTCLogger_;
  const std::string missing = "control bounds missing (udid=" + manager_text::udid(udid) + ")";
  auto inventory = self->collaborators_.inventory;
  if (inventory) {
    std::optional<std::vector<SimulatorInfo>> simulators;
    try {
      auto fetching = inventory->fetchSimulators();
      simulators = co_await std::move(fetching);
    } catch (const std::exception&) {
      // The window's bounds are the fallback.
    }
    if (simulators) {
      for (const auto& simulator : *simulators) {
        if (simulator.udid != udid) continue;
        if (!simulator.screen) break;
        WindowBounds bounds{.x = 0, .y = 0, .width = simulator.screen->widthPoints, .height = simulator.screen->heightPoints};
        self->screenBoundsCache_[udid] = bounds;
        log.info("control bounds screen (udid=" + manager_text::udid(udid) + ")");
        co_return bounds;
      }
    }
  }
  if (!windowID || !inventory) {
    log.info(missing);
    co_return std::nullopt;
  }
  std::optional<std::vector<WindowInfo>> windows;
  try {
    auto fetching = inventory->fetchWindows();
    windows = co_await std::move(fetching);
  } catch (const std::exception&) {
  }
  if (windows) {
    for (const auto& window : *windows) {
      if (window.windowID != *windowID) continue;
      log.info("control bounds window fallback (udid=" + manager_text::udid(udid) + ")");
      co_return window.bounds;  // not cached: the window may move
    }
  }
  log.info(missing);
  co_return std::nullopt;
}

// ---- Capture status on sessions

asio::awaitable<void> HostWebRTCSessionManager::markCaptureUnavailableOnStrand(Self self, std::string udid,
                                                                               std::string message) {
  const std::string text = manager_text::message(message);
  std::set<std::string> ids;
  if (auto found = self->sessionIDsByUDID_.find(udid); found != self->sessionIDsByUDID_.end()) ids = found->second;
  for (const auto& id : ids) {
    auto found = self->sessions_.find(id);
    if (found == self->sessions_.end()) continue;
    found->second.captureMode = CaptureMode::unavailable;
    found->second.stats.captureMode = CaptureMode::unavailable;
    found->second.stats.pureCaptureAvailable = false;
    found->second.stats.captureError = text;
    // Closing tells the viewer (bye), with the failure already in its statistics.
    auto closing = closeSessionOnStrand(self, id, ByeToViewer::send);
    co_await std::move(closing);
  }
}

void HostWebRTCSessionManager::updateSessionsCaptureMode(const std::string& udid, CaptureMode mode) {
  auto ids = sessionIDsByUDID_.find(udid);
  if (ids == sessionIDsByUDID_.end()) return;
  for (const auto& id : ids->second) {
    auto found = sessions_.find(id);
    if (found == sessions_.end()) continue;
    found->second.captureMode = mode;
    found->second.stats.captureMode = mode;
    found->second.stats.pureCaptureAvailable = mode == CaptureMode::iosurface;
    if (mode == CaptureMode::iosurface) found->second.stats.captureError.reset();
  }
}

void HostWebRTCSessionManager::updateSessionsCaptureError(const std::string& udid,
                                                          const std::optional<std::string>& error) {
  auto ids = sessionIDsByUDID_.find(udid);
  if (ids == sessionIDsByUDID_.end()) return;
  const std::optional<std::string> text = error ? std::optional<std::string>(manager_text::message(*error)) : std::nullopt;
  for (const auto& id : ids->second) {
    auto found = sessions_.find(id);
    if (found != sessions_.end()) found->second.stats.captureError = text;
  }
}

}  // namespace tessaran
