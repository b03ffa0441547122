// Starting a simulator's capture by the host's backend preference, and the
// watchdog that replaces a capture which stopped delivering frames.
#include "host_services/capture_fallback.h"
#include "host_services/detail/host_webrtc_session_manager_internal.h"
#include "telemetry/telemetry_engine.h"

namespace tessaran {

// ---- Start

asio::awaitable<HostWebRTCSessionManager::CaptureState> HostWebRTCSessionManager::startCapture(
    Self self, std::string udid, std::optional<std::uint32_t> windowID, StreamConfiguration configuration) {
  const Log& log = self->hostWebRTCLogger_;
  const auto preference = self->captureBackendPreference_;
  log.info("capture backend preference (udid=" + manager_text::udid(udid) +
           " preference=" + std::string(rawValue(preference)) + ")");

  CaptureState state;
  state.udid = udid;
  state.windowID = windowID;
  state.configuration = configuration;

  switch (preference) {
    case CaptureBackendPreference::window:
    case CaptureBackendPreference::windowPolling: {
      const bool polling = preference == CaptureBackendPreference::windowPolling;
      if (!windowID) {
        throw CaptureError::pureCaptureFailed(polling ? "window polling requested but no windowID is available"
                                                      : "window capture requested but no windowID is available");
      }
      const CaptureMode mode = polling ? CaptureMode::windowPolling : CaptureMode::window;
      auto starting = startSession(self, udid, mode, windowID, configuration);
      state.capture = co_await std::move(starting);
      state.captureMode = mode;
      co_return state;
    }
    case CaptureBackendPreference::simctlScreenshot: {
      auto starting = startSession(self, udid, CaptureMode::simctlScreenshot, windowID, configuration);
      state.capture = co_await std::move(starting);
      state.captureMode = CaptureMode::simctlScreenshot;
      co_return state;
    }
    case CaptureBackendPreference::iosurface:
    case CaptureBackendPreference::automatic:
      break;
  }

  std::exception_ptr iosurfaceFailure;
  try {
    auto starting = startSession(self, udid, CaptureMode::iosurface, windowID, configuration);
    state.capture = co_await std::move(starting);
    state.captureMode = CaptureMode::iosurface;
    co_return state;
  } catch (...) {
    if (preference == CaptureBackendPreference::iosurface) throw;
    iosurfaceFailure = std::current_exception();
  }

  // Automatic: simctl screenshots in place of the framebuffer (never the
  // window backends). Their own failure is the one the caller sees.
  std::string description;
  try {
    std::rethrow_exception(iosurfaceFailure);
  } catch (const std::exception& error) {
    log.info(iosurfaceFallbackFailureText(udid, error));
    description = manager_text::description(error);
  } catch (...) {
    description = std::string(manager_text::kUnknownError);
  }
  auto starting = startSession(self, udid, CaptureMode::simctlScreenshot, windowID, configuration);
  state.capture = co_await std::move(starting);
  state.captureMode = CaptureMode::simctlScreenshot;
  state.captureError = manager_text::message("iosurface failed: " + description);
  co_return state;
}

asio::awaitable<std::shared_ptr<HostCaptureSession>> HostWebRTCSessionManager::startSession(
    Self self, std::string udid, CaptureMode mode, std::optional<std::uint32_t> windowID,
    StreamConfiguration configuration) {
  auto captures = self->dependencies_.captures;
  if (!captures) throw CaptureError::pureCaptureUnavailable();
  const int fps = captureInt(configuration.fps);
  auto sink = self->frameSink(udid);
  std::shared_ptr<HostCaptureSession> session;
  switch (mode) {
    case CaptureMode::iosurface: {
      if (!captures->iosurfaceFrameworksAvailable()) throw CaptureError::pureCaptureUnavailable();
      auto make = [captures, udid, fps, maxDimension = configuration.maxDimension, sink] {
        return captures->makeIOSurface(udid, HostStreamCaptureSettings{.fps = fps, .maxDimension = maxDimension}, sink);
      };
      auto making = self->onMain(std::move(make));
      session = co_await std::move(making);
      break;
    }
    case CaptureMode::window: {
      auto telemetry =
          self->dependencies_.telemetryEngine ? self->dependencies_.telemetryEngine() : TelemetryEngine::shared();
      auto make = [captures, windowID = windowID.value_or(0), configuration, fps, telemetry, sink] {
        HostStreamCaptureSettings settings{.fps = fps,
                                                         .maxDimension = configuration.maxDimension,
                                                         .queueDepth = captureInt(configuration.captureBufferDepth),
                                                         .contentAspectRatio = configuration.contentAspectRatio};
        return captures->makeWindow(windowID, settings, telemetry,
                                    [sink](PixelBufferRef frame, std::int64_t ns) { sink(std::move(frame), ns, true); });
      };
      auto making = self->onMain(std::move(make));
      session = co_await std::move(making);
      break;
    }
    case CaptureMode::windowPolling: {
      auto make = [captures, windowID = windowID.value_or(0), configuration, fps, sink] {
        HostStreamCaptureSettings settings{
            .fps = fps, .maxDimension = configuration.maxDimension, .contentAspectRatio = configuration.contentAspectRatio};
        return captures->makeWindowPolling(
            windowID, settings, [sink](PixelBufferRef frame, std::int64_t ns) { sink(std::move(frame), ns, true); });
      };
      auto making = self->onMain(std::move(make));
      session = co_await std::move(making);
      break;
    }
    case CaptureMode::simctlScreenshot:
    case CaptureMode::unavailable: {
      auto make = [captures, udid, configuration, fps, sink, environment = self->dependencies_.environment] {
        HostStreamCaptureSettings settings{
            .fps = fps, .maxDimension = configuration.maxDimension, .developerDir = environment("DEVELOPER_DIR")};
        return captures->makeSimctlScreenshot(
            udid, settings, [sink](PixelBufferRef frame, std::int64_t ns) { sink(std::move(frame), ns, true); });
      };
      auto making = self->onMain(std::move(make));
      session = co_await std::move(making);
      mode = CaptureMode::simctlScreenshot;
      break;
    }
  }

  if (mode == CaptureMode::iosurface) {
    std::string description;
    try {
      auto starting = session->start();
      co_await std::move(starting);
    } catch (const std::exception& error) {
      description = manager_text::description(error);
    }
    // A session whose start failed is released, never stopped.
    if (!description.empty()) throw CaptureError::pureCaptureFailed(description);
  } else {
    auto starting = session->start();
    co_await std::move(starting);  // its error goes on unchanged
  }
  self->hostWebRTCLogger_.info("capture started (udid=" + manager_text::udid(udid) +
                               " mode=" + std::string(captureModeText(mode)) +
                               " fps=" + std::to_string(configuration.fps) + ")");
  co_return session;
}

// ---- Watchdog

void HostWebRTCSessionManager::startCaptureWatchdog(const std::string& udid) {
  cancelCaptureWatchdog(udid);
  auto control = std::make_shared<TaskControl>();
  captureWatchdogs_[udid] = control;
  spawn(runCaptureWatchdog(weak_from_this(), udid, dependencies_.clock(), control));
}

void HostWebRTCSessionManager::cancelCaptureWatchdog(const std::string& udid) {
  auto found = captureWatchdogs_.find(udid);
  if (found == captureWatchdogs_.end()) return;
  found->second->cancel();
  captureWatchdogs_.erase(found);
}

asio::awaitable<void> HostWebRTCSessionManager::runCaptureWatchdog(Weak weak, std::string udid, Instant startedAt,
                                                                   std::shared_ptr<TaskControl> control) {
  for (;;) {
    SleepFunction sleep;
    if (auto self = weak.lock()) sleep = self->dependencies_.sleep;
    if (!sleep) co_return;
    // The manager is held only while checking, never while sleeping.
    auto sleeping = control->sleepFor(sleep, kWatchdogPeriod);
    if (!co_await std::move(sleeping)) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    auto checking = checkCapture(self, udid, startedAt);
    if (co_await std::move(checking)) co_return;
    if (control->cancelled) co_return;
  }
}

asio::awaitable<bool> HostWebRTCSessionManager::checkCapture(Self self, std::string udid, Instant startedAt) {
  auto found = self->capturesByUDID_.find(udid);
  if (found == self->capturesByUDID_.end()) co_return true;
  const CaptureState& state = found->second;
  if (state.captureMode != CaptureMode::iosurface && state.captureMode != CaptureMode::window) co_return true;

  const Instant now = self->dependencies_.clock();
  const bool recent = now - state.lastFrameAt.value_or(startedAt) < kFrameTimeout;
  bool stalled = !recent;
  if (state.captureMode == CaptureMode::iosurface && state.lastInteractionAt &&
      now - *state.lastInteractionAt >= kInteractionSettleTime) {
    // The interaction should have changed the screen by now.
    stalled = !state.lastContentFrameAt || !recent || *state.lastInteractionAt > *state.lastContentFrameAt;
  }
  if (!stalled) co_return false;

  const CaptureState stalledState = state;
  self->hostWebRTCLogger_.info("capture stalled; attempting fallback (udid=" + manager_text::udid(udid) +
                               " mode=" + std::string(captureModeText(stalledState.captureMode)) + ")");
  auto stopping = stalledState.capture->stop();
  co_await std::move(stopping);
  auto fallingBack = fallBack(self, stalledState);
  co_await std::move(fallingBack);
  co_return true;
}

std::vector<HostWebRTCSessionManager::CaptureMode> captureFallbackModes(CaptureBackendPreference preference,
                                                                        std::optional<std::uint32_t> windowID) {
  using CaptureMode = HostWebRTCSessionManager::CaptureMode;
  std::vector<CaptureMode> modes;
  const bool prefersWindow =
      preference == CaptureBackendPreference::window || preference == CaptureBackendPreference::windowPolling;
  // Without a window id a polling capture would grab window 0: nothing of the simulator's.
  if (prefersWindow && windowID) modes.push_back(CaptureMode::windowPolling);
  modes.push_back(CaptureMode::simctlScreenshot);
  return modes;
}

asio::awaitable<void> HostWebRTCSessionManager::fallBack(Self self, CaptureState stalled) {
  const std::string& udid = stalled.udid;
  const std::string stalledName(captureModeText(stalled.captureMode));
  const std::string stallText = manager_text::message(stalledName + " stalled");
  const auto preference = self->captureBackendPreference_;

  // The stalled record is replaced only while it is still the simulator's
  // capture: its last viewer may have left, or a reconfiguration may have
  // restarted it, while the stop or a start was awaited. A capture started
  // for a record that is gone would run for ever with nobody to stop it.
  const auto stillCurrent = [&] {
    auto found = self->capturesByUDID_.find(udid);
    return found != self->capturesByUDID_.end() && found->second.capture == stalled.capture;
  };

  for (const CaptureMode mode : captureFallbackModes(preference, stalled.windowID)) {
    std::shared_ptr<HostCaptureSession> replacement;
    try {
      auto starting = startSession(self, udid, mode, stalled.windowID, stalled.configuration);
      replacement = co_await std::move(starting);
    } catch (const std::exception& error) {
      self->hostWebRTCLogger_.info(iosurfaceFallbackFailureText(udid, error));
      continue;
    }
    if (!stillCurrent()) {
      auto stopping = replacement->stop();
      co_await std::move(stopping);
      co_return;
    }
    CaptureState next;
    next.udid = udid;
    next.capture = replacement;
    next.windowID = stalled.windowID;
    next.captureMode = mode;
    next.captureError = stallText;
    next.configuration = stalled.configuration;
    self->capturesByUDID_[udid] = next;
    self->updateSessionsCaptureMode(udid, mode);
    self->updateSessionsCaptureError(udid, stallText);
    auto requesting = requestKeyframesOnStrand(self, udid, "capture_fallback");
    co_await std::move(requesting);
    co_return;
  }

  if (!stillCurrent()) co_return;
  const std::string unavailableText = stalledName + " capture stalled";
  CaptureState& record = self->capturesByUDID_[udid];
  record.captureMode = CaptureMode::unavailable;
  record.captureError = unavailableText;
  record.lastFrameAt.reset();
  record.lastContentFrameAt.reset();
  record.lastInteractionAt.reset();
  record.didLogFirstFrame = false;
  auto marking = markCaptureUnavailableOnStrand(self, udid, unavailableText);
  co_await std::move(marking);
}

}  // namespace tessaran
