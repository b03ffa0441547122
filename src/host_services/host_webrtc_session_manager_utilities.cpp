// Small services of the manager: keyframes for a simulator's viewers,
// capture boost and interactions, control bounds, an unavailable capture.
#include <cmath>
#include <cstdio>

#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

// ---- Keyframes

asio::awaitable<void> HostWebRTCSessionManager::askForKeyframes(std::string udid, std::string reason) {
  // The coroutine body starts when it is first awaited, so whoever holds the awaitable must keep
  // the manager alive until then. From here on this local reference does it across every
  // suspension below.
  const Self self = shared_from_this();
  const auto viewers = self->viewersOf(udid);
  if (viewers.empty()) co_return;
  self->hostWebRTCLogger_.info("requesting keyframes (udid=" + manager_text::udid(udid) + " reason=" + reason + ")");
  // Requests go out one after another: the next viewer is asked once the previous request has
  // completed, and an exception from one leaves the remaining viewers unasked.
  for (const auto& viewer : viewers) {
    auto requesting = viewer->requestKeyframe();
    co_await std::move(requesting);
  }
}

// ---- Capture boost and interactions

asio::awaitable<void> HostWebRTCSessionManager::boostFrames(std::string udid, std::string reason,
                                                            double durationSeconds) {
  const Self self = shared_from_this();
  auto found = self->capturesByUDID_.find(udid);
  if (found == self->capturesByUDID_.end()) co_return;
  // The iterator is last used before the await. Other work may change the map while this coroutine
  // is suspended, so nothing after that point may rely on `found`.
  auto boosting = found->second->boost(std::move(reason), durationSeconds);
  co_await std::move(boosting);
}

asio::awaitable<void> HostWebRTCSessionManager::recordInteraction(std::string udid, std::string reason,
                                                                  double boostSeconds) {
  const Self self = shared_from_this();
  auto found = self->capturesByUDID_.find(udid);
  // Without a capture there is nothing to note the interaction on, so an unknown simulator is
  // ignored without an error.
  if (found == self->capturesByUDID_.end()) co_return;
  auto noting = found->second->noteInteraction(std::move(reason), boostSeconds);
  co_await std::move(noting);
}

asio::awaitable<void> HostWebRTCSessionManager::viewerInteracted(std::string udid, std::string reason,
                                                                 double boostSeconds) {
  // An awaitable's body is lazy, so the shared_from_this() inside recordInteraction runs when it
  // is awaited. Taking a reference here, at the call itself, covers the time between the call and
  // that first step.
  return keepingAlive(shared_from_this(), recordInteraction(std::move(udid), std::move(reason), boostSeconds));
}

// ---- Control bounds

void HostWebRTCSessionManager::cacheScreenBounds(const std::string& udid,
                                                 const std::optional<SimulatorScreenInfo>& screen) {
  // An absent screen leaves an entry cached earlier in place.
  if (!screen) return;
  const double width = screen->widthPoints;
  const double height = screen->heightPoints;
  // The finiteness test is needed beside the sign test: NaN <= 0 is false, so a NaN width would
  // pass the comparisons alone and be cached as bounds.
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return;
  screenBoundsCache_[udid] = WindowBounds{.x = 0, .y = 0, .width = width, .height = height};
}

// Tries three sources in order: the cache, the simulator's screen from the inventory, then the
// bounds of the given window. The first two give a rectangle at origin 0,0 in screen points, while
// the last gives the window's own rectangle.
asio::awaitable<std::optional<WindowBounds>> HostWebRTCSessionManager::findControlBounds(
    std::string udid, std::optional<std::uint32_t> windowID) {
  const Self self = shared_from_this();
  // A cached screen wins even when a window ID is given, and it saves both inventory fetches.
  if (auto cached = self->screenBoundsCache_.find(udid); cached != self->screenBoundsCache_.end()) {
    co_return cached->second;
  }
  const Log& log = self->hostWebRTCLogger_;
  const std::string missing = "control bounds missing (udid=" + manager_text::udid(udid) + ")";
  auto inventory = self->collaborators_.inventory;
  if (inventory) {
    // Stays empty when the fetch throws, which leads to the same window fallback as a list without
    // this simulator.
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
        // The simulator was found but has no screen, so looking further is pointless; control
        // drops to the window fallback.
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
    // A failed fetch leaves `windows` empty and ends as missing bounds, so the caller gets nullopt
    // rather than the exception.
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

asio::awaitable<std::optional<WindowBounds>> HostWebRTCSessionManager::screenBounds(
    std::string udid, std::optional<std::uint32_t> windowID) {
  return keepingAlive(shared_from_this(), findControlBounds(std::move(udid), windowID));
}

// ---- An unavailable capture

asio::awaitable<void> HostWebRTCSessionManager::failViewersOfCapture(std::string udid, std::string message) {
  const Self self = shared_from_this();
  const std::string text = manager_text::message(message);
  // Viewers are closed one at a time, and each close may suspend. That is why openness is tested
  // inside the loop, just before each viewer's turn, and not once for the whole list.
  for (const auto& viewer : self->viewersOf(udid)) {
    // Closed meanwhile by another close: it already said bye.
    if (!viewer->isOpen()) continue;
    viewer->noteCaptureUnavailable(text);
    // Closing tells the viewer (bye), with the failure already in its statistics.
    auto closing = endSession(viewer->id(), ByeToViewer::send);
    co_await std::move(closing);
  }
}

}  // namespace tessaran
