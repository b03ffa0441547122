// Session creation and closing, and the process activity that keeps the host
// awake while sessions exist.
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <cmath>

#include "host_services/detail/host_webrtc_session_manager_internal.h"
#include "telemetry/streaming_pipeline_flag.h"
#include "telemetry/telemetry_engine.h"

namespace tessaran {

namespace {

constexpr std::string_view kActivityReason = "Tessaran active simulator stream";

std::optional<double> contentAspectRatio(const std::optional<SimulatorScreenInfo>& screen) {
  if (!screen) return std::nullopt;
  const double width = screen->widthPoints;
  const double height = screen->heightPoints;
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return std::nullopt;
  return width / height;
}

}  // namespace

// ---- Creation

asio::awaitable<std::vector<std::string>> HostWebRTCSessionManager::openSession(
    std::string sessionID, std::string udid, std::string deviceToken, std::optional<std::uint32_t> windowID,
    std::optional<SimulatorScreenInfo> screen, StreamConfiguration configuration) {
  const Self self = shared_from_this();
  if (self->viewers_.contains(sessionID)) co_return std::vector<std::string>{};

  configuration.contentAspectRatio = contentAspectRatio(screen);
  self->cacheScreenBounds(udid, screen);
  // Until this creation ends, closing the simulator's last session keeps the
  // capture this creation is about to share, and the activity stays.
  struct CreationMark {
    CreationMark(Self self, std::string udid) : self(std::move(self)), udid(std::move(udid)) {
      ++this->self->creationsInProgress_[this->udid];
    }
    CreationMark(const CreationMark&) = delete;
    CreationMark& operator=(const CreationMark&) = delete;
    ~CreationMark() {
      auto found = self->creationsInProgress_.find(udid);
      if (found != self->creationsInProgress_.end() && --found->second == 0) self->creationsInProgress_.erase(found);
    }
    Self self;
    std::string udid;
  };
  std::optional<CreationMark> mark;
  mark.emplace(self, udid);
  // Until this creation ends, a close of its id waits for it and wins.
  struct IDMark {
    IDMark(Self self, std::string sessionID) : self(std::move(self)), sessionID(std::move(sessionID)) {
      auto& creation = this->self->creationsByID_[this->sessionID];
      ++creation.count;
      if (!creation.done) {
        creation.done =
            std::make_shared<asio::steady_timer>(this->self->strand_, asio::steady_timer::time_point::max());
      }
    }
    IDMark(const IDMark&) = delete;
    IDMark& operator=(const IDMark&) = delete;
    ~IDMark() {
      auto found = self->creationsByID_.find(sessionID);
      if (found == self->creationsByID_.end() || --found->second.count > 0) return;
      found->second.done->cancel();  // wakes the closes that wait
      self->creationsByID_.erase(found);
    }
    Self self;
    std::string sessionID;
  };
  const IDMark idMark(self, sessionID);

  co_await beginStreamingActivity(self);

  std::exception_ptr failure;
  CaptureState capture;
  try {
    // GCC12-COAWAIT: the awaitable and its copied arguments are built first.
    auto starting = captureForCreation(self, udid, windowID, configuration);
    capture = co_await std::move(starting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) failure = self->closedDuringCreation(sessionID);
  if (failure) {
    mark.reset();
    auto releasing = releaseAfterFailedCreation(self, udid);
    co_await std::move(releasing);
    std::rethrow_exception(failure);
  }
  const StreamConfiguration& captureConfiguration = capture.configuration;

  auto telemetry = self->dependencies_.telemetryEngine ? self->dependencies_.telemetryEngine() : TelemetryEngine::shared();
  auto flag = self->dependencies_.streamingPipelineFlag ? self->dependencies_.streamingPipelineFlag()
                                                        : StreamingPipelineFlag::shared();
  const bool pipelineFlagOn = flag && flag->isEnabled();

  // The viewer exists before its stream session so that the session's
  // callbacks lead to it; it takes part only once opened.
  SessionState state;
  state.id = sessionID;
  state.udid = udid;
  state.windowID = capture.windowID;
  state.captureMode = capture.captureMode;
  state.deviceToken = std::move(deviceToken);
  state.stats.captureMode = capture.captureMode;
  state.stats.pureCaptureAvailable = capture.captureMode == CaptureMode::iosurface;
  state.stats.captureError = capture.captureError;
  state.stats.sentBytes = {{self->dependencies_.clock(), 0}};  // the sender starts from nothing
  state.applyConfiguration(captureConfiguration, configuration);
  const std::shared_ptr<ViewerSession> viewer = self->makeViewer(std::move(state));

  std::shared_ptr<WebRTCStreamSession> session;
  try {
    const bool hevc = self->dependencies_.environment("TESSARAN_ENABLE_HEVC_SCREEN_ENCODER") == std::string("1");
    WebRTCStreamSession::Configuration sessionConfiguration;
    for (const auto& server : configuration.iceServers) {
      sessionConfiguration.iceServers.push_back({server.urls, server.username, server.credential});
    }
    sessionConfiguration.maxBitrateBps = captureConfiguration.maxBitrateBps;
    sessionConfiguration.maxFramerate = captureConfiguration.fps;
    sessionConfiguration.degradationPreference = configuration.degradationPreference;
    auto makeAndStart = [self, hevc, telemetry, sessionConfiguration, viewer] {
      // makeStreamSession
      std::shared_ptr<IVideoEncoderFactory> encoderFactory;
      if (hevc && self->dependencies_.makeScreenContentEncoderFactory) {
        encoderFactory = self->dependencies_.makeScreenContentEncoderFactory();
      }
      auto made = WebRTCStreamSession::create(self->dependencies_.mainStrand, self->dependencies_.makePeerFactory,
                                              std::move(encoderFactory));
      made->telemetry = telemetry;
      // startStreamSession
      try {
        made->start(sessionConfiguration);
      } catch (...) {
        made->close();
        throw;
      }
      viewer->installCallbacks(*made);
      return made;
    };
    // GCC12-COAWAIT: the capturing lambda is built in a statement of its own.
    auto onMain = self->onMain(std::move(makeAndStart));
    session = co_await std::move(onMain);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (auto closed = self->closedDuringCreation(sessionID)) {
      // Closed while the stream session was made: it ends before anyone saw it.
      auto closing = self->onMain([session] { session->close(); });
      co_await std::move(closing);
      failure = closed;
    }
  }
  if (failure) {
    viewer->end();
    mark.reset();
    auto releasing = releaseAfterFailedCreation(self, udid);
    co_await std::move(releasing);
    std::rethrow_exception(failure);
  }

  if (self->viewers_.contains(sessionID)) {
    // Another creation with this id finished while this one waited.
    viewer->end();
    auto closing = self->onMain([session] { session->close(); });
    co_await std::move(closing);
    co_return std::vector<std::string>{};
  }

  viewer->open(session);
  self->viewers_[sessionID] = viewer;
  self->sessionIDsByUDID_[udid].insert(sessionID);
  self->connectFrames(*viewer);
  mark.reset();

  // One live session per client and simulator: creations of one client that
  // overlapped (each found no other when it began) all get this far, and
  // each one that opens ends those that opened before it, so the last one
  // is left.
  auto replacing = endOthersOfClient(viewer);
  std::vector<std::string> replaced = co_await std::move(replacing);

  auto boosting = boostFrames(udid, "session_start", kSessionStartBoostSeconds);
  co_await std::move(boosting);

  // One adaptation path per session: the viewer's targets over signaling-v2
  // with the pipeline flag on, the host's own loop with it off.
  if (viewer->isOpen()) {
    if (pipelineFlagOn) {
      viewer->startSignalingV2Loop();
    } else {
      viewer->startAdaptiveLoop();
    }
  }

  const bool hevcForLog = self->dependencies_.environment("TESSARAN_ENABLE_HEVC_SCREEN_ENCODER") == std::string("1");
  self->hostWebRTCLogger_.info(
      "create session id=" + manager_text::sessionID(sessionID) + " udid=" + manager_text::udid(udid) +
      " mode=" + std::string(captureModeText(capture.captureMode)) +
      " encoder=" + (hevcForLog ? "hevc-screen-content" : "libwebrtc-default") +
      " fps=" + std::to_string(captureConfiguration.fps) +
      " maxDim=" + manager_text::optionalNumber(captureConfiguration.maxDimension, "auto") +
      " maxBitrate=" + manager_text::optionalNumber(captureConfiguration.maxBitrateBps, "auto"));
  co_return replaced;
}

asio::awaitable<std::vector<std::string>> HostWebRTCSessionManager::endOthersOfClient(
    std::shared_ptr<ViewerSession> viewer) {
  const Self self = shared_from_this();
  std::vector<std::string> others;
  for (const auto& other : self->viewersOf(viewer->udid())) {
    if (other != viewer && other->deviceToken() == viewer->deviceToken()) others.push_back(other->id());
  }
  for (const auto& id : others) {
    self->hostWebRTCLogger_.info("session replaced by a newer one of its client (session=" +
                                 manager_text::sessionID(id) + " newer=" + manager_text::sessionID(viewer->id()) + ")");
    auto ending = self->endSession(id, ByeToViewer::send);
    co_await std::move(ending);
  }
  co_return others;
}

asio::awaitable<HostWebRTCSessionManager::CaptureState> HostWebRTCSessionManager::captureForCreation(
    Self self, std::string udid, std::optional<std::uint32_t> windowID, StreamConfiguration requested) {
  // Creations for one simulator share its capture and its start.
  auto capture = self->captureOf(udid);
  auto sharing = capture->share(windowID, [&self, &requested] {
    const auto viewerCount = static_cast<std::int64_t>(self->viewers_.size()) + 1;
    return effectiveConfiguration(std::move(requested), viewerCount);
  });
  // Whatever kept every backend from starting, the session has no capture:
  // the caller is told so as a CaptureError that names the cause.
  std::optional<CaptureError> failure;
  try {
    CaptureState state = co_await std::move(sharing);
    if (self->dependencies_.captureStarts) self->dependencies_.captureStarts(udid, std::nullopt);
    co_return state;
  } catch (const CaptureError& error) {
    failure = error;
  } catch (const std::exception& error) {
    failure = CaptureError::pureCaptureFailed(manager_text::description(error));
  }
  const std::string cause = SimulatorCapture::errorText(*failure);
  self->hostWebRTCLogger_.error("capture could not start (udid=" + udid + "): " + cause);
  if (self->dependencies_.captureStarts) self->dependencies_.captureStarts(udid, cause);
  throw *failure;
}

// ---- Closing

std::exception_ptr HostWebRTCSessionManager::closedDuringCreation(const std::string& sessionID) const {
  auto found = creationsByID_.find(sessionID);
  if (found == creationsByID_.end() || !found->second.closed) return nullptr;
  if (found->second.replaced) return std::make_exception_ptr(SessionReplaced());
  return std::make_exception_ptr(WebRTCError(WebRTCError::Case::missingConnection));
}

asio::awaitable<void> HostWebRTCSessionManager::endReplacedSession(std::string sessionID) {
  const Self self = shared_from_this();
  auto creating = self->creationsByID_.find(sessionID);
  const bool live = self->viewerOf(sessionID) != nullptr;
  if (!live && creating == self->creationsByID_.end()) co_return;
  // A creation still under way learns why it ends: its client answers for
  // a replaced session, not for a stream that could not start.
  if (!live) creating->second.replaced = true;
  self->hostWebRTCLogger_.info("session replaced by a newer one of its client (session=" +
                               manager_text::sessionID(sessionID) + ")");
  auto ending = self->endSession(std::move(sessionID), ByeToViewer::send);
  co_await std::move(ending);
}

asio::awaitable<void> HostWebRTCSessionManager::endSession(std::string sessionID, ByeToViewer bye) {
  const Self self = shared_from_this();
  auto viewer = self->viewerOf(sessionID);
  if (!viewer) {
    // Still being created: the creation ends it (and releases its capture) when it gets this far.
    auto creating = self->creationsByID_.find(sessionID);
    if (creating == self->creationsByID_.end()) co_return;
    creating->second.closed = true;
    auto done = creating->second.done;
    co_await done->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return;
  }
  // One close per session at a time: a second one (say a DELETE racing the
  // watchdog) waits for the first to finish.
  if (auto closing = self->sessionsClosing_.find(sessionID); closing != self->sessionsClosing_.end()) {
    auto done = closing->second;
    co_await done->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return;
  }
  struct ClosingMark {
    ClosingMark(Self self, std::string sessionID) : self(std::move(self)), sessionID(std::move(sessionID)) {
      this->self->sessionsClosing_[this->sessionID] =
          std::make_shared<asio::steady_timer>(this->self->strand_, asio::steady_timer::time_point::max());
    }
    ClosingMark(const ClosingMark&) = delete;
    ClosingMark& operator=(const ClosingMark&) = delete;
    ~ClosingMark() {
      auto found = self->sessionsClosing_.find(sessionID);
      if (found == self->sessionsClosing_.end()) return;
      found->second->cancel();  // wakes the closes that wait
      self->sessionsClosing_.erase(found);
    }
    Self self;
    std::string sessionID;
  };
  const ClosingMark closingMark(self, sessionID);
  if (bye == ByeToViewer::send) {
    auto sending = viewer->sayBye();
    co_await std::move(sending);
    if (self->viewerOf(sessionID) != viewer) co_return;
  }
  // No frame reaches the session once it closes.
  self->disconnectFrames(*viewer);
  auto closing = self->onMain([session = viewer->stream()] { session->close(); });
  co_await std::move(closing);
  // The session's log pump and adaptation loops stop with it.
  viewer->end();
  const std::string udid = viewer->udid();
  self->viewers_.erase(sessionID);
  auto ids = self->sessionIDsByUDID_.find(udid);
  if (ids != self->sessionIDsByUDID_.end()) {
    ids->second.erase(sessionID);
    if (ids->second.empty()) self->sessionIDsByUDID_.erase(ids);
  }
  auto releasing = releaseCaptureIfUnused(self, udid);
  co_await std::move(releasing);
  self->endStreamingActivityIfIdle();
}

asio::awaitable<void> HostWebRTCSessionManager::viewerLeft(std::string sessionID) {
  return keepingAlive(shared_from_this(), endSession(std::move(sessionID), ByeToViewer::skip));
}

asio::awaitable<void> HostWebRTCSessionManager::releaseCaptureIfUnused(Self self, std::string udid) {
  if (self->watching(udid)) co_return;
  std::shared_ptr<SimulatorCapture> capture;
  if (auto found = self->capturesByUDID_.find(udid); found != self->capturesByUDID_.end()) {
    capture = found->second;
    // A restart under way keeps the capture: later creations wait for it.
    if (!capture->isStarting()) self->capturesByUDID_.erase(found);
  }
  if (capture) {
    auto releasing = capture->release();
    co_await std::move(releasing);
  }
  if (self->collaborators_.hidQueue) {
    auto forgetting = self->collaborators_.hidQueue->invalidate(udid);
    co_await std::move(forgetting);
  }
}

asio::awaitable<void> HostWebRTCSessionManager::releaseAfterFailedCreation(Self self, std::string udid) {
  // Nothing else may hold the capture started for the failed session: release
  // it (with its watchdog) and the activity, as closing the last session does.
  auto releasing = releaseCaptureIfUnused(self, std::move(udid));
  co_await std::move(releasing);
  self->endStreamingActivityIfIdle();
}

// ---- The process activity

asio::awaitable<void> HostWebRTCSessionManager::beginStreamingActivity(Self self) {
  if (self->hasStreamingActivity_) co_return;
  // Marked before the bus call so that creations meanwhile do not begin a second one.
  self->hasStreamingActivity_ = true;
  std::unique_ptr<StreamingActivityToken> token;
  if (auto provider = self->dependencies_.activity) {
    auto beginning = runOn(self->dependencies_.blocking, [provider] { return provider->begin(std::string(kActivityReason)); });
    token = co_await std::move(beginning);
  }
  if (!self->hasStreamingActivity_ || self->streamingActivity_) co_return;  // ended meanwhile, or already held
  self->streamingActivity_ = std::move(token);
  self->hostWebRTCLogger_.info("streaming activity assertion began");
}

void HostWebRTCSessionManager::endStreamingActivityIfIdle() {
  if (!viewers_.empty() || !hasStreamingActivity_ || !creationsInProgress_.empty()) return;
  streamingActivity_.reset();
  hasStreamingActivity_ = false;
  hostWebRTCLogger_.info("streaming activity assertion ended");
}

}  // namespace tessaran

