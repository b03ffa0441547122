#include "host_services/host_webrtc_session_manager.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>

#include "base/unicode/unicode.h"
#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

namespace {

std::string trimmedLowerDashed(std::string_view text) {
  std::string result = unicode::lowercased(unicode::trimmed(text));
  std::replace(result.begin(), result.end(), '_', '-');
  return result;
}

// webrtcbin reports a jitter over an unknown clock rate as -0.0: a zero of
// either sign is written as 0.
std::optional<double> withoutNegativeZero(std::optional<double> value) {
  if (value && *value == 0) return 0.0;
  return value;
}

}  // namespace

// ---- Types

StreamConfiguration effectiveConfiguration(StreamConfiguration configuration, std::int64_t viewerCount) {
  if (configuration.adaptivePolicy == AdaptivePolicy::qualityFirst || viewerCount < 2) return configuration;
  struct Caps {
    std::int64_t fps, maxDimension, maxBitrateBps;
  };
  const Caps caps = viewerCount <= 3   ? Caps{30, 1080, 3'500'000}
                    : viewerCount <= 5 ? Caps{24, 720, 1'500'000}
                                       : Caps{15, 480, 600'000};
  configuration.fps = std::min(configuration.fps, caps.fps);
  configuration.maxDimension = std::min(configuration.maxDimension.value_or(caps.maxDimension), caps.maxDimension);
  configuration.maxBitrateBps = std::min(configuration.maxBitrateBps.value_or(caps.maxBitrateBps), caps.maxBitrateBps);
  return configuration;
}

CaptureBackendPreference captureBackendPreference(const EnvironmentLookup& environment) {
  std::optional<std::string> value = environment ? environment("TESSARAN_CAPTURE_BACKEND") : std::nullopt;
  if (!value) return CaptureBackendPreference::automatic;
  const std::string text = trimmedLowerDashed(*value);
  struct Alias {
    std::string_view text;
    CaptureBackendPreference preference;
  };
  static constexpr Alias kAliases[] = {
      {"", CaptureBackendPreference::automatic},
      {"auto", CaptureBackendPreference::automatic},
      {"automatic", CaptureBackendPreference::automatic},
      {"iosurface", CaptureBackendPreference::iosurface},
      {"io-surface", CaptureBackendPreference::iosurface},
      {"fb", CaptureBackendPreference::iosurface},
      {"framebuffer", CaptureBackendPreference::iosurface},
      {"window", CaptureBackendPreference::window},
      {"sck", CaptureBackendPreference::window},
      {"screencapturekit", CaptureBackendPreference::window},
      {"screen-capture-kit", CaptureBackendPreference::window},
      {"window-polling", CaptureBackendPreference::windowPolling},
      {"polling", CaptureBackendPreference::windowPolling},
      {"screenshot-window", CaptureBackendPreference::windowPolling},
      {"simctl", CaptureBackendPreference::simctlScreenshot},
      {"simctl-screenshot", CaptureBackendPreference::simctlScreenshot},
      {"screenshot", CaptureBackendPreference::simctlScreenshot},
  };
  for (const auto& alias : kAliases) {
    if (alias.text == text) return alias.preference;
  }
  return CaptureBackendPreference::automatic;
}

std::optional<std::string> processEnvironment(std::string_view name) {
  // The environment is set once before any thread starts and never changed after.
  const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
  if (!value) return std::nullopt;
  return std::string(value);
}

CaptureError::CaptureError(Case errorCase, std::string message)
    : TypedError(errorCase, errorCase == Case::pureCaptureUnavailable ? std::string("pure capture unavailable on host")
                                                                      : "pure capture failed: " + message),
      message_(std::move(message)) {}

// ---- Statistics

SessionStatsResponse HostWebRTCSessionManager::StreamStatsAccumulator::makeStatsResponse(
    const std::optional<WebRTCStatsSnapshot>& snapshot) const {
  const auto windowMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  const double windowSeconds = static_cast<double>(windowMilliseconds) / 1000.0;
  std::int64_t bytes = 0;
  for (const auto& sample : samples) bytes += sample.bytes;
  const auto measures =
      measureCaptureWindow(windowSeconds, static_cast<std::int64_t>(samples.size()), bytes, targetFps);

  SessionStatsResponse response;
  response.timestamp = std::chrono::system_clock::now();
  SessionCaptureStats& capture = response.capture;
  capture.fps = measures.fps;
  capture.targetFps = targetFps;
  capture.estimatedBitrateKbps = encodedBitrateKbps.value_or(measures.estimatedBitrateKbps);
  capture.droppedFrames = measures.droppedFrames;
  capture.width = lastWidth;
  capture.height = lastHeight;
  capture.captureMode = std::string(captureModeText(captureMode));
  capture.pureCaptureAvailable = pureCaptureAvailable;
  capture.captureError = captureError;
  capture.maxDimension = targetMaxDimension;
  capture.maxBitrateBps = targetMaxBitrateBps;
  capture.degradationPreference = degradationPreference;
  capture.captureBufferDepth = captureBufferDepth;

  SessionConnectionStats& connection = response.connection;
  connection.peerConnectionState = connectionState;
  connection.dataChannelState = dataChannelState;
  if (snapshot) {
    connection.roundTripTimeMs = withoutNegativeZero(snapshot->roundTripTimeMs);
    connection.packetsLost = snapshot->packetsLost;
    connection.packetsReceived = snapshot->packetsReceived;
    connection.jitterMs = withoutNegativeZero(snapshot->jitterMs);
    connection.packetLossPercent = packetLossPercent(snapshot->packetsLost, snapshot->packetsReceived);
    // A sending peer counts no received packets: the viewer's latest report says how much it lost.
    if (!connection.packetLossPercent && snapshot->fractionLost) {
      connection.packetLossPercent = std::clamp(*snapshot->fractionLost, 0.0, 1.0) * 100.0;
    }
    if (snapshot->availableOutgoingBitrateBps) {
      connection.availableOutgoingBitrateKbps = *snapshot->availableOutgoingBitrateBps / 1000.0;
    }
  }
  return response;
}

void HostWebRTCSessionManager::StreamStatsAccumulator::pruneSamples(Instant now) {
  std::erase_if(samples, [&](const FrameSample& sample) { return now - sample.timestamp > window; });
}

void HostWebRTCSessionManager::StreamStatsAccumulator::noteBytesSent(const std::optional<WebRTCStatsSnapshot>& snapshot,
                                                                    Instant now) {
  if (!snapshot || !snapshot->outboundBytesSent) return;
  const std::int64_t bytes = *snapshot->outboundBytesSent;
  if (!sentBytes.empty() && now < sentBytes.back().timestamp) sentBytes.clear();
  // A new sender counts from zero again, somewhere after the previous read.
  if (!sentBytes.empty() && bytes < sentBytes.back().bytes) sentBytes = {{sentBytes.back().timestamp, 0}};
  sentBytes.push_back({now, bytes});
  // The rate spans at least the previous read, else about two windows.
  while (sentBytes.size() > 2 && now - sentBytes[1].timestamp >= 2 * window) sentBytes.erase(sentBytes.begin());
  if (sentBytes.size() < 2) return;
  const auto& first = sentBytes.front();
  const double seconds = std::chrono::duration<double>(now - first.timestamp).count();
  if (seconds <= 0) return;
  encodedBitrateKbps = static_cast<std::int64_t>(static_cast<double>(bytes - first.bytes) * 8.0 / 1000.0 / seconds);
}

void HostWebRTCSessionManager::SessionState::applyConfiguration(const StreamConfiguration& limits,
                                                                 const StreamConfiguration& requested) {
  currentMaxBitrateBps = limits.maxBitrateBps;
  currentMaxFramerate = limits.fps;
  maxAllowedBitrateBps = limits.maxBitrateBps;
  maxAllowedFramerate = limits.fps;
  maxAllowedDimension = limits.maxDimension;
  stats.targetFps = limits.fps;
  stats.targetMaxBitrateBps = limits.maxBitrateBps;
  stats.targetMaxDimension = limits.maxDimension;
  degradationPreference = requested.degradationPreference;
  adaptivePolicy = requested.adaptivePolicy;
  stats.degradationPreference = std::string(rawValue(requested.degradationPreference));
  stats.captureBufferDepth = requested.captureBufferDepth;
}

// ---- Construction

std::shared_ptr<HostWebRTCSessionManager> HostWebRTCSessionManager::create(asio::any_io_executor executor,
                                                                           Collaborators collaborators,
                                                                           Dependencies dependencies) {
  return std::shared_ptr<HostWebRTCSessionManager>(
      new HostWebRTCSessionManager(std::move(executor), std::move(collaborators), std::move(dependencies)));
}

HostWebRTCSessionManager::HostWebRTCSessionManager(asio::any_io_executor executor, Collaborators collaborators,
                                                   Dependencies dependencies)
    : strand_(asio::make_strand(executor)),
      collaborators_(std::move(collaborators)),
      dependencies_([&] {
        if (!dependencies.sleep) dependencies.sleep = steadySleep();
        if (!dependencies.clock) dependencies.clock = ContinuousClock::now;
        if (!dependencies.blocking) dependencies.blocking = executor;
        return std::move(dependencies);
      }()),
      captureBackendPreference_(tessaran::captureBackendPreference(dependencies_.environment)),
      hostWebRTCLogger_("webrtc") {}

HostWebRTCSessionManager::~HostWebRTCSessionManager() {
  // Tasks hold the manager weakly; a sleeping watchdog wakes to find it gone.
}

// ---- Texts

std::string HostWebRTCSessionManager::iceCandidateFailureText(std::string_view sessionID, const std::exception& error) {
  return "failed to add ICE candidate (session=" + manager_text::sessionID(sessionID) +
         "): " + manager_text::description(error);
}

// ---- Public operations: each runs its body on the strand.

asio::awaitable<void> HostWebRTCSessionManager::createSession(std::string sessionID, std::string udid,
                                                              std::string deviceToken,
                                                              std::optional<std::uint32_t> windowID,
                                                              std::optional<SimulatorScreenInfo> screen,
                                                              StreamConfiguration configuration) {
  return asio::co_spawn(strand_,
                        createSessionOnStrand(shared_from_this(), std::move(sessionID), std::move(udid),
                                              std::move(deviceToken), windowID, std::move(screen),
                                              std::move(configuration)),
                        asio::use_awaitable);
}

asio::awaitable<std::optional<StreamConfiguration>> HostWebRTCSessionManager::updateSession(
    std::string sessionID, StreamConfiguration configuration) {
  return asio::co_spawn(strand_, updateSessionOnStrand(shared_from_this(), std::move(sessionID), std::move(configuration)),
                        asio::use_awaitable);
}

asio::awaitable<void> HostWebRTCSessionManager::closeSession(std::string sessionID) {
  return asio::co_spawn(strand_, closeSessionOnStrand(shared_from_this(), std::move(sessionID), ByeToViewer::send),
                        asio::use_awaitable);
}

asio::awaitable<std::optional<SessionStatsResponse>> HostWebRTCSessionManager::stats(std::string sessionID) {
  return asio::co_spawn(strand_, statsOnStrand(shared_from_this(), std::move(sessionID)), asio::use_awaitable);
}

asio::awaitable<void> HostWebRTCSessionManager::attachSignaling(std::string sessionID, SignalingSend send) {
  return runOnStrand(strand_, [self = shared_from_this(), sessionID = std::move(sessionID), send = std::move(send)] {
    auto found = self->sessions_.find(sessionID);
    if (found == self->sessions_.end()) return;  // dropped
    found->second.send = send;
  });
}

asio::awaitable<void> HostWebRTCSessionManager::requestKeyframes(std::string udid, std::string reason) {
  return asio::co_spawn(strand_, requestKeyframesOnStrand(shared_from_this(), std::move(udid), std::move(reason)),
                        asio::use_awaitable);
}

asio::awaitable<void> HostWebRTCSessionManager::requestKeyframe(std::string sessionID) {
  return asio::co_spawn(strand_, requestKeyframeOnStrand(shared_from_this(), std::move(sessionID)), asio::use_awaitable);
}

asio::awaitable<void> HostWebRTCSessionManager::boostCaptureFrames(std::string udid, std::string reason,
                                                                   double durationSeconds) {
  return asio::co_spawn(strand_,
                        boostCaptureFramesOnStrand(shared_from_this(), std::move(udid), std::move(reason), durationSeconds),
                        asio::use_awaitable);
}

asio::awaitable<std::optional<WindowBounds>> HostWebRTCSessionManager::controlBounds(
    std::string udid, std::optional<std::uint32_t> windowID) {
  return asio::co_spawn(strand_, controlBoundsOnStrand(shared_from_this(), std::move(udid), windowID),
                        asio::use_awaitable);
}

asio::awaitable<void> HostWebRTCSessionManager::noteInteraction(std::string udid, std::string reason,
                                                                double boostSeconds) {
  return asio::co_spawn(strand_,
                        noteInteractionOnStrand(shared_from_this(), std::move(udid), std::move(reason), boostSeconds),
                        asio::use_awaitable);
}

asio::awaitable<void> HostWebRTCSessionManager::markCaptureUnavailable(std::string udid, std::string message) {
  return asio::co_spawn(strand_, markCaptureUnavailableOnStrand(shared_from_this(), std::move(udid), std::move(message)),
                        asio::use_awaitable);
}

asio::awaitable<void> HostWebRTCSessionManager::retargetCapture(std::string sessionID, std::optional<std::int64_t> fps,
                                                                std::optional<std::int64_t> maxDimension) {
  return asio::co_spawn(strand_, retargetCaptureOnStrand(shared_from_this(), std::move(sessionID), fps, maxDimension),
                        asio::use_awaitable);
}

asio::awaitable<void> HostWebRTCSessionManager::retargetSender(std::string sessionID, std::int64_t bitrateBps,
                                                               std::int64_t fps) {
  return asio::co_spawn(strand_, retargetSenderOnStrand(shared_from_this(), std::move(sessionID), bitrateBps, fps),
                        asio::use_awaitable);
}

// ---- Inspection

asio::awaitable<std::optional<HostWebRTCSessionManager::SessionState>> HostWebRTCSessionManager::session(
    std::string sessionID) {
  return runOnStrand(strand_, [self = shared_from_this(), sessionID = std::move(sessionID)] {
    auto found = self->sessions_.find(sessionID);
    return found == self->sessions_.end() ? std::optional<SessionState>() : std::optional<SessionState>(found->second);
  });
}

asio::awaitable<std::optional<HostWebRTCSessionManager::CaptureState>> HostWebRTCSessionManager::capture(
    std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    const CaptureState* running = self->runningCapture(udid);
    return running ? std::optional<CaptureState>(*running) : std::optional<CaptureState>();
  });
}

asio::awaitable<std::size_t> HostWebRTCSessionManager::sessionCount() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->sessions_.size(); });
}

asio::awaitable<bool> HostWebRTCSessionManager::hasCaptureWatchdog(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    auto found = self->capturesByUDID_.find(udid);
    return found != self->capturesByUDID_.end() && found->second->hasWatchdog();
  });
}

asio::awaitable<std::uint64_t> HostWebRTCSessionManager::replacedFrameCount(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    auto found = self->capturesByUDID_.find(udid);
    return found == self->capturesByUDID_.end() ? std::uint64_t{0} : found->second->replacedFrameCount();
  });
}

asio::awaitable<bool> HostWebRTCSessionManager::hasStreamingActivity() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->hasStreamingActivity_; });
}

std::size_t HostWebRTCSessionManager::viewerCount(const std::string& udid) const {
  auto found = sessionIDsByUDID_.find(udid);
  return found == sessionIDsByUDID_.end() ? 0 : found->second.size();
}

}  // namespace tessaran
