// The simulators' captures: the table of them, the viewers' frame sinks on
// them, and what a capture asks of its viewers (a replaced or unavailable
// capture into their statistics).
#include "host_services/detail/host_webrtc_session_manager_internal.h"
#include "telemetry/telemetry_engine.h"

namespace tessaran {

// ---- The table

std::shared_ptr<SimulatorCapture> HostWebRTCSessionManager::captureOf(const std::string& udid) {
  // Indexing inserts an empty slot for a new udid, and the reference lets the code below fill that
  // slot in place. Later calls for the same udid find it filled and share the one capture.
  auto& capture = capturesByUDID_[udid];
  if (!capture) {
    // The capture holds the manager weakly, as the viewers it asks.
    const auto viewers = weakAs<SimulatorCapture::Viewers>();
    capture = SimulatorCapture::create(udid,
                                       {.strand = strand_,
                                        .mainStrand = dependencies_.mainStrand,
                                        .captures = dependencies_.captures,
                                        .preference = captureBackendPreference_,
                                        .telemetryEngine = dependencies_.telemetryEngine,
                                        .clock = dependencies_.clock,
                                        .sleep = dependencies_.sleep,
                                        .environment = dependencies_.environment,
                                        .log = hostWebRTCLogger_},
                                       viewers);
  }
  return capture;
}

// Null has two causes: no capture in the table, or one whose current() is null. The lookup uses
// find, so asking never adds an entry as captureOf would. The pointer is borrowed: copy what is
// needed before a co_await, as adaptiveTickOnStrand does with the frame rate and bitrate.
const HostWebRTCSessionManager::CaptureState* HostWebRTCSessionManager::runningCapture(const std::string& udid) const {
  auto found = capturesByUDID_.find(udid);
  return found == capturesByUDID_.end() ? nullptr : found->second->current();
}

void HostWebRTCSessionManager::forgetIdleCapture(const std::string& udid) {
  auto found = capturesByUDID_.find(udid);
  if (found == capturesByUDID_.end()) return;
  const auto& capture = *found->second;
  // A capture that is still starting may have no current state yet, so it is tested separately.
  // Erasing it here would make the next captureOf create a second one for the same udid.
  if (capture.current() || capture.isStarting() || watching(udid)) return;
  capturesByUDID_.erase(found);
}

// ---- What the captures ask of their viewers

bool HostWebRTCSessionManager::watching(const std::string& udid) const {
  // A creation in progress counts as watching: with 0 viewers and one creation pending this is
  // true, so forgetIdleCapture keeps the capture the new viewer will need.
  return viewerCount(udid) > 0 || creationsInProgress_.contains(udid);
}

// ---- The viewers' frame sinks

void HostWebRTCSessionManager::connectFrames(const ViewerSession& viewer) {
  // Nothing is created here: without a table entry the viewer gets no sink, so captureOf has to
  // come first.
  auto found = capturesByUDID_.find(viewer.udid());
  if (found != capturesByUDID_.end()) found->second->addSink(viewer.frameSink());
}

void HostWebRTCSessionManager::disconnectFrames(const ViewerSession& viewer) {
  auto found = capturesByUDID_.find(viewer.udid());
  if (found != capturesByUDID_.end()) found->second->removeSink(viewer.frameSink());
}

asio::awaitable<void> HostWebRTCSessionManager::captureReplaced(std::string udid, CaptureMode mode, std::string error) {
  // The coroutine frame owns this reference, which keeps the manager alive while the key frame
  // request below is awaited.
  auto self = shared_from_this();
  const std::optional<std::string> text = manager_text::message(error);
  // Every viewer is updated before the first suspension, so mode and error are already noted when
  // the key frames are requested.
  for (const auto& viewer : self->viewersOf(udid)) {
    viewer->noteCaptureMode(mode);
    viewer->noteCaptureError(text);
  }
  auto requesting = askForKeyframes(udid, "capture_fallback");
  co_await std::move(requesting);
}

asio::awaitable<void> HostWebRTCSessionManager::captureUnavailable(std::string udid, std::string message) {
  auto marking = failViewersOfCapture(std::move(udid), std::move(message));
  co_await std::move(marking);
}

}  // namespace tessaran
