/*
 * Carries calls on the session manager over to its strand, where the tables of viewers and
 * captures are read without a lock, and holds the rules that turn quality names, viewer counts and
 * an environment variable into settings. A call about one viewer finds it by session id on the
 * strand and runs its operation there; a call about a session's life or a whole simulator goes to
 * a member coroutine. Callers get results or copies, not references into the tables. The manager
 * must already be owned by a shared pointer, because the calls take shared_from_this to keep it
 * alive while they run.
 */
#include "host_services/host_webrtc_session_manager.h"

#include <algorithm>
#include <iterator>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>

#include "base/unicode/unicode.h"
#include "host_services/detail/host_webrtc_session_manager_internal.h"

namespace tessaran {

namespace {

// Brings a setting to the one spelling the alias table uses, so the table needs no variants for
// case, outer blanks or underscores: " IO_Surface " becomes "io-surface". Text of blanks alone
// becomes the empty string, which the table lists too.
std::string trimmedLowerDashed(std::string_view text) {
  std::string result = unicode::lowercased(unicode::trimmed(text));
  std::replace(result.begin(), result.end(), '_', '-');
  return result;
}

}  // namespace

// ---- Types

StreamConfiguration effectiveConfiguration(StreamConfiguration configuration, std::int64_t viewerCount) {
  // One viewer, or none, keeps its configuration as asked. So does a quality-first configuration
  // however many watch, which is the policy the "high" and "ultra" presets set.
  if (configuration.adaptivePolicy == AdaptivePolicy::qualityFirst || viewerCount < 2) return configuration;
  struct Caps {
    std::int64_t fps, maxDimension, maxBitrateBps;
  };
  // The tiers are 2 to 3 viewers, 4 to 5, and 6 or more. The tests run in order and counts below 2
  // have already returned, so each needs only its upper bound.
  const Caps caps = viewerCount <= 3   ? Caps{30, 1080, 3'500'000}
                    : viewerCount <= 5 ? Caps{24, 720, 1'500'000}
                                       : Caps{15, 480, 600'000};
  // A cap only lowers a value, and an absent limit takes the cap itself. With 4 viewers, 60 fps,
  // no maximum dimension and 1,000,000 bps become 24 fps, 720 and 1,000,000 bps: the bitrate was
  // already below its cap of 1,500,000. The argument is a copy, so the caller's configuration
  // keeps what was asked for and can be capped afresh when the viewer count changes.
  configuration.fps = std::min(configuration.fps, caps.fps);
  configuration.maxDimension = std::min(configuration.maxDimension.value_or(caps.maxDimension), caps.maxDimension);
  configuration.maxBitrateBps = std::min(configuration.maxBitrateBps.value_or(caps.maxBitrateBps), caps.maxBitrateBps);
  return configuration;
}

CaptureBackendPreference captureBackendPreference(const EnvironmentLookup& environment) {
  // An empty lookup function counts as an unset variable; calling it without this test would throw
  // std::bad_function_call.
  std::optional<std::string> value = environment ? environment("TESSARAN_CAPTURE_BACKEND") : std::nullopt;
  if (!value) return CaptureBackendPreference::automatic;
  const std::string text = trimmedLowerDashed(*value);
  struct Alias {
    std::string_view text;
    CaptureBackendPreference preference;
  };
  // Entries are compared with text that is already trimmed, lowered and dashed, so a new alias
  // must be written that way: one with a capital letter or an underscore would never match.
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
  // An unknown name is not an error: it selects the automatic choice, as an unset or blank
  // variable does.
  return CaptureBackendPreference::automatic;
}

// The default lookup of the manager's dependencies. A variable that is set but empty gives an
// empty string, not nothing; captureBackendPreference treats the two alike, but another caller can
// tell them apart.
std::optional<std::string> processEnvironment(std::string_view name) {
  // The environment is set once before any thread starts and never changed after.
  const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
  if (!value) return std::nullopt;
  return std::string(value);
}

// The base class is initialized before message_, so the text is built while the message is still
// whole and only then is the message moved away. For pureCaptureUnavailable the text leaves the
// message out, but message_ still keeps it.
CaptureError::CaptureError(Case errorCase, std::string message)
    : TypedError(errorCase, errorCase == Case::pureCaptureUnavailable ? std::string("pure capture unavailable on host")
                                                                      : "pure capture failed: " + message),
      message_(std::move(message)) {}

// ---- Construction

std::shared_ptr<HostWebRTCSessionManager> HostWebRTCSessionManager::create(asio::any_io_executor executor,
                                                                           Collaborators collaborators,
                                                                           Dependencies dependencies) {
  // The constructor is private, which std::make_shared could not reach, so the object is made with
  // new and handed straight to its shared pointer. Without that owner shared_from_this would
  // throw.
  return std::shared_ptr<HostWebRTCSessionManager>(
      new HostWebRTCSessionManager(std::move(executor), std::move(collaborators), std::move(dependencies)));
}

// Members are initialized in the order the class declares them, not the order written here. The
// capture preference reads dependencies_.environment, so dependencies_ must stay declared before
// it. The preference is read this once; a later change of the environment has no effect on a
// running manager.
HostWebRTCSessionManager::HostWebRTCSessionManager(asio::any_io_executor executor, Collaborators collaborators,
                                                   Dependencies dependencies)
    : strand_(asio::make_strand(executor)),
      collaborators_(std::move(collaborators)),
      dependencies_([&] {
        // The defaults are filled in before the value is stored, because dependencies_ is const
        // afterwards and the code that uses these three can call them without testing for empty.
        // The lambda also reads executor, so the strand above must copy it, not move it.
        if (!dependencies.sleep) dependencies.sleep = steadySleep();
        if (!dependencies.clock) dependencies.clock = ContinuousClock::now;
        if (!dependencies.blocking) dependencies.blocking = executor;
        // The explicit move is needed: the lambda captures dependencies by reference, and a plain
        // return would copy it.
        return std::move(dependencies);
      }()),
      captureBackendPreference_(tessaran::captureBackendPreference(dependencies_.environment)),
      hostWebRTCLogger_("webrtc") {}

HostWebRTCSessionManager::~HostWebRTCSessionManager() {
  // Tasks hold the manager weakly; a sleeping watchdog wakes to find it gone.
}

// ---- Quality presets

StreamConfiguration HostWebRTCSessionManager::qualityPreset(std::string_view name, std::int64_t fps,
                                                           std::optional<SessionResolutionPreference> resolution) {
  struct Preset {
    std::string_view name;
    std::int64_t maxDimension;
    std::int64_t maxBitrateBps;
    std::int64_t maxFps;
    WebRTCDegradationPreference degradation;
    std::int64_t bufferDepth;
    AdaptivePolicy policy;
  };
  // "balanced" and "medium" are two names for the same values. The frame rate column is an upper
  // limit for the caller's request, not a rate that the preset sets.
  static constexpr Preset kPresets[] = {
      {"low", 480, 600'000, 120, WebRTCDegradationPreference::maintainFramerate, 3, AdaptivePolicy::balanced},
      {"balanced", 720, 1'500'000, 120, WebRTCDegradationPreference::maintainFramerate, 3, AdaptivePolicy::balanced},
      {"medium", 720, 1'500'000, 120, WebRTCDegradationPreference::maintainFramerate, 3, AdaptivePolicy::balanced},
      {"high", 1280, 12'000'000, 60, WebRTCDegradationPreference::maintainFramerate, 1, AdaptivePolicy::qualityFirst},
      {"ultra", 1280, 24'000'000, 60, WebRTCDegradationPreference::maintainFramerate, 1, AdaptivePolicy::qualityFirst},
  };
  // Used for a name not in the table, the empty one included. It has the numbers of "balanced" but
  // a different degradation preference, so an unknown name is not quite the same as asking for
  // "balanced".
  static constexpr Preset kOther{"", 720, 1'500'000, 120, WebRTCDegradationPreference::balanced, 3,
                                 AdaptivePolicy::balanced};
  // Only the case is evened out, not the blanks: "HIGH" finds its preset, while " high" falls
  // through to kOther.
  const std::string lowered = unicode::lowercased(name);
  const auto* chosen = std::find_if(std::begin(kPresets), std::end(kPresets),
                                    [&](const Preset& preset) { return preset.name == lowered; });
  const Preset& preset = chosen == std::end(kPresets) ? kOther : *chosen;

  StreamConfiguration configuration;
  // The lower bound turns a zero or negative rate into 1. For "high", a request for 120 gives 60;
  // for "low" it stays 120.
  configuration.fps = std::clamp<std::int64_t>(fps, 1, preset.maxFps);
  configuration.maxDimension = preset.maxDimension;
  configuration.maxBitrateBps = preset.maxBitrateBps;
  configuration.degradationPreference = preset.degradation;
  configuration.captureBufferDepth = preset.bufferDepth;
  configuration.adaptivePolicy = preset.policy;
  // This comes after the preset's values because an explicit size preference replaces the preset's
  // dimension, upwards as well as downwards. The bitrate stays the preset's: "low" with cap1600
  // gives 1600 at 600,000 bps.
  switch (resolution.value_or(SessionResolutionPreference::automatic)) {
    case SessionResolutionPreference::automatic:
      break;
    case SessionResolutionPreference::cap1600:
      configuration.maxDimension = 1600;
      break;
    case SessionResolutionPreference::cap1920:
      configuration.maxDimension = 1920;
      break;
    case SessionResolutionPreference::native:
      // No value means no limit on size. With a balanced policy, effectiveConfiguration still puts
      // a cap in its place once two viewers share the simulator.
      configuration.maxDimension.reset();
      break;
  }
  return configuration;
}

// ---- Public operations: each runs its body on the strand.

asio::awaitable<std::vector<std::string>> HostWebRTCSessionManager::createSession(
    std::string sessionID, std::string udid, std::string deviceToken, std::optional<std::uint32_t> windowID,
    std::optional<SimulatorScreenInfo> screen, StreamConfiguration configuration) {
  // The arguments are moved into the call because the work runs later on the strand, when the
  // caller's own variables may be gone.
  return callOnStrand(strand_, shared_from_this(), &HostWebRTCSessionManager::openSession, std::move(sessionID),
                      std::move(udid), std::move(deviceToken), windowID, std::move(screen), std::move(configuration));
}

asio::awaitable<std::optional<StreamConfiguration>> HostWebRTCSessionManager::updateSession(
    std::string sessionID, StreamConfiguration configuration) {
  return callOnStrand(strand_, shared_from_this(), &HostWebRTCSessionManager::reconfigureSession, std::move(sessionID),
                      std::move(configuration));
}

asio::awaitable<void> HostWebRTCSessionManager::closeSession(std::string sessionID) {
  // The host is the one ending the session here, so the viewer has to be told; ByeToViewer::skip
  // is for a viewer that said goodbye itself.
  return callOnStrand(strand_, shared_from_this(), &HostWebRTCSessionManager::endSession, std::move(sessionID),
                      ByeToViewer::send);
}

asio::awaitable<void> HostWebRTCSessionManager::replaceSession(std::string sessionID) {
  return callOnStrand(strand_, shared_from_this(), &HostWebRTCSessionManager::endReplacedSession,
                      std::move(sessionID));
}

// ---- Operations of one viewer: each finds the open viewer on the strand; an unknown id gets nothing.

asio::awaitable<std::optional<SessionStatsResponse>> HostWebRTCSessionManager::stats(std::string sessionID) {
  // The third argument both selects the overload with a result and fixes its type. An unknown
  // session thus gives an empty optional, not an error.
  return onViewer(
      std::move(sessionID), [](const std::shared_ptr<ViewerSession>& viewer) { return viewer->stats(); },
      std::optional<SessionStatsResponse>());
}

asio::awaitable<void> HostWebRTCSessionManager::attachSignaling(std::string sessionID, SignalingSend send) {
  // Attaching is a plain call with nothing to wait for, so it needs no coroutine of its own and
  // runs as one uninterrupted step on the strand.
  return runOnStrand(strand_, [self = shared_from_this(), sessionID = std::move(sessionID), send = std::move(send)] {
    if (auto viewer = self->viewerOf(sessionID)) viewer->attachSignaling(send);  // else dropped
  });
}

template <class Operation>
asio::awaitable<void> HostWebRTCSessionManager::onViewer(std::string sessionID, Operation operation) {
  // The lambda captures nothing on purpose. A coroutine copies its parameters into its own frame,
  // but captures stay in the lambda object, which is destroyed when onViewer returns, before the
  // awaitable has run.
  auto body = [](Self self, std::string sessionID, Operation operation) -> asio::awaitable<void> {
    // The lookup belongs inside the body, which runs on the strand: viewers_ may not be read from
    // the caller's executor, and the session may have closed by the time the strand gets to this
    // call.
    auto viewer = self->viewerOf(sessionID);
    if (!viewer) co_return;
    // The local shared pointer keeps the viewer alive through the wait even if the session is
    // closed and leaves the table meanwhile. The operation lives in this frame just as long, so
    // what it captured stays valid for the coroutine it started.
    auto running = operation(viewer);
    co_await std::move(running);
  };
  // Awaiting the spawned body brings the caller back on its own executor, and an exception from
  // the operation is rethrown there.
  return asio::co_spawn(strand_, body(shared_from_this(), std::move(sessionID), std::move(operation)),
                        asio::use_awaitable);
}

template <class Result, class Operation>
asio::awaitable<Result> HostWebRTCSessionManager::onViewer(std::string sessionID, Operation operation, Result absent) {
  // Works as the overload above does, but an unknown id has to yield something, so the caller
  // supplies the value that stands for "no such session".
  auto body = [](Self self, std::string sessionID, Operation operation, Result absent) -> asio::awaitable<Result> {
    auto viewer = self->viewerOf(sessionID);
    if (!viewer) co_return absent;
    auto running = operation(viewer);
    co_return co_await std::move(running);
  };
  return asio::co_spawn(strand_,
                        body(shared_from_this(), std::move(sessionID), std::move(operation), std::move(absent)),
                        asio::use_awaitable);
}

asio::awaitable<SignalingOutcome> HostWebRTCSessionManager::handleSignaling(std::string sessionID,
                                                                          SignalingMessage message) {
  // Unknown sessions are ignored without a word: the socket runs on.
  return onViewer(
      std::move(sessionID),
      [message = std::move(message)](const std::shared_ptr<ViewerSession>& viewer) mutable {
        // The lambda is mutable so that the message can be moved on instead of copied. It can
        // therefore run only once, which holds because onViewer calls its operation a single time.
        return viewer->handleSignaling(std::move(message));
      },
      SignalingOutcome::sessionGoesOn);
}

asio::awaitable<void> HostWebRTCSessionManager::handleControlMessage(std::vector<std::uint8_t> message,
                                                                     std::string sessionID) {
  return onViewer(std::move(sessionID), [message = std::move(message)](const std::shared_ptr<ViewerSession>& viewer) {
    return viewer->handleControlMessage(message);
  });
}

asio::awaitable<void> HostWebRTCSessionManager::requestKeyframe(std::string sessionID) {
  return onViewer(std::move(sessionID),
                  [](const std::shared_ptr<ViewerSession>& viewer) { return viewer->requestKeyframe(); });
}

asio::awaitable<void> HostWebRTCSessionManager::retargetSender(std::string sessionID, std::int64_t bitrateBps,
                                                               std::int64_t fps) {
  return onViewer(std::move(sessionID), [bitrateBps, fps](const std::shared_ptr<ViewerSession>& viewer) {
    return viewer->retargetSender(bitrateBps, fps);
  });
}

asio::awaitable<void> HostWebRTCSessionManager::adaptiveTick(std::string sessionID) {
  return onViewer(std::move(sessionID), [](const std::shared_ptr<ViewerSession>& viewer) { return viewer->adaptiveTick(); });
}

asio::awaitable<bool> HostWebRTCSessionManager::hasAdaptiveLoop(std::string sessionID) {
  // Answers false both for an unknown session and for an open one without the loop; the null test
  // must come first, as viewerOf gives null for an unknown id.
  return runOnStrand(strand_, [self = shared_from_this(), sessionID = std::move(sessionID)] {
    auto viewer = self->viewerOf(sessionID);
    return viewer && viewer->hasAdaptiveLoop();
  });
}

asio::awaitable<bool> HostWebRTCSessionManager::hasSignalingV2Loop(std::string sessionID) {
  return runOnStrand(strand_, [self = shared_from_this(), sessionID = std::move(sessionID)] {
    auto viewer = self->viewerOf(sessionID);
    return viewer && viewer->hasSignalingV2Loop();
  });
}

asio::awaitable<bool> HostWebRTCSessionManager::hasLogPump(std::string sessionID) {
  return runOnStrand(strand_, [self = shared_from_this(), sessionID = std::move(sessionID)] {
    auto viewer = self->viewerOf(sessionID);
    return viewer && viewer->hasLogPump();
  });
}

// ---- Operations of a simulator

asio::awaitable<void> HostWebRTCSessionManager::requestKeyframes(std::string udid, std::string reason) {
  // Operations of a simulator skip onViewer: they are keyed by UDID and may concern several
  // viewers, so the member coroutine does its own lookups on the strand.
  return callOnStrand(strand_, shared_from_this(), &HostWebRTCSessionManager::askForKeyframes, std::move(udid),
                      std::move(reason));
}

asio::awaitable<void> HostWebRTCSessionManager::boostCaptureFrames(std::string udid, std::string reason,
                                                                   double durationSeconds) {
  return callOnStrand(strand_, shared_from_this(), &HostWebRTCSessionManager::boostFrames, std::move(udid),
                      std::move(reason), durationSeconds);
}

asio::awaitable<std::optional<WindowBounds>> HostWebRTCSessionManager::controlBounds(
    std::string udid, std::optional<std::uint32_t> windowID) {
  return callOnStrand(strand_, shared_from_this(), &HostWebRTCSessionManager::findControlBounds, std::move(udid),
                      windowID);
}

asio::awaitable<void> HostWebRTCSessionManager::noteInteraction(std::string udid, std::string reason,
                                                                double boostSeconds) {
  return callOnStrand(strand_, shared_from_this(), &HostWebRTCSessionManager::recordInteraction, std::move(udid),
                      std::move(reason), boostSeconds);
}

asio::awaitable<void> HostWebRTCSessionManager::markCaptureUnavailable(std::string udid, std::string message) {
  return callOnStrand(strand_, shared_from_this(), &HostWebRTCSessionManager::failViewersOfCapture, std::move(udid),
                      std::move(message));
}

// ---- Inspection

asio::awaitable<std::optional<HostWebRTCSessionManager::SessionState>> HostWebRTCSessionManager::session(
    std::string sessionID) {
  return runOnStrand(strand_, [self = shared_from_this(), sessionID = std::move(sessionID)] {
    auto viewer = self->viewerOf(sessionID);
    // The state is copied while still on the strand, so the caller holds a snapshot that later
    // changes do not touch. Both branches name the optional type because the conditional needs one
    // common type.
    return viewer ? std::optional<SessionState>(viewer->state()) : std::optional<SessionState>();
  });
}

asio::awaitable<std::optional<HostWebRTCSessionManager::CaptureState>> HostWebRTCSessionManager::capture(
    std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    // Uses find rather than operator[], here and in the queries below, so that asking about an
    // unknown simulator does not leave an empty entry in the table.
    auto found = self->capturesByUDID_.find(udid);
    return found == self->capturesByUDID_.end() ? std::optional<CaptureState>() : found->second->running();
  });
}

asio::awaitable<std::size_t> HostWebRTCSessionManager::sessionCount() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->viewers_.size(); });
}

asio::awaitable<std::size_t> HostWebRTCSessionManager::frameSinkCount(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    auto found = self->capturesByUDID_.find(udid);
    // Zero can mean that the simulator has no capture or that its capture has no sinks; the caller
    // cannot tell which from the number.
    return found == self->capturesByUDID_.end() ? std::size_t{0} : found->second->sinkCount();
  });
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

// ---- The viewers' table

std::shared_ptr<ViewerSession> HostWebRTCSessionManager::makeViewer(ViewerSession::State state) {
  // The viewer holds the manager weakly, as its host.
  const auto host = weakAs<ViewerSession::Host>();
  // The weak host avoids a cycle: viewers_ owns the viewers, so a strong pointer back would keep
  // both alive for good. The viewer gets the manager's own strand, which lets the two call each
  // other without locks. Nothing is entered in viewers_ or sessionIDsByUDID_ here; that is left to
  // the caller.
  return ViewerSession::create(std::move(state),
                               {.strand = strand_,
                                .mainStrand = dependencies_.mainStrand,
                                .simctlQueue = collaborators_.simctlQueue,
                                .hidQueue = collaborators_.hidQueue,
                                .controlLocks = collaborators_.controlLocks,
                                .logStreamer = collaborators_.logStreamer,
                                .clock = dependencies_.clock,
                                .sleep = dependencies_.sleep,
                                .maxWaitingControlMessages = dependencies_.maxWaitingControlMessages,
                                .log = hostWebRTCLogger_},
                               host);
}

// Call it on the strand only. The result keeps the viewer object alive but does not prove that the
// session is still open after a wait, so look the id up again then.
std::shared_ptr<ViewerSession> HostWebRTCSessionManager::viewerOf(const std::string& sessionID) const {
  auto found = viewers_.find(sessionID);
  return found == viewers_.end() ? nullptr : found->second;
}

// Returns its own list of shared pointers, so a caller can wait between viewers while sessions
// open and close without its loop being upset by changes to the tables.
std::vector<std::shared_ptr<ViewerSession>> HostWebRTCSessionManager::viewersOf(const std::string& udid) const {
  std::vector<std::shared_ptr<ViewerSession>> viewers;
  auto ids = sessionIDsByUDID_.find(udid);
  if (ids == sessionIDsByUDID_.end()) return viewers;
  for (const auto& id : ids->second) {
    // An id that the index holds but viewers_ does not is passed over, so the list has no null
    // entries.
    if (auto viewer = viewerOf(id)) viewers.push_back(std::move(viewer));
  }
  return viewers;
}

// Counts the ids in the index without looking up the viewers, so it matches the length of
// viewersOf only while both tables are changed together.
std::size_t HostWebRTCSessionManager::viewerCount(const std::string& udid) const {
  auto found = sessionIDsByUDID_.find(udid);
  return found == sessionIDsByUDID_.end() ? 0 : found->second.size();
}

}  // namespace tessaran
