// host_webrtc_session_manager.h: every live stream of a simulator screen to
// a paired viewer.
//
// Each session is one ViewerSession (viewer_session.h): its stream session,
// signaling, statistics, control inbox, adaptation loop and log pump. All
// sessions of one simulator share one SimulatorCapture (simulator_capture.h),
// which the manager makes with the simulator's first session and releases
// with the last; the capture starts, retargets and watches itself and hands
// its frames to the manager, which feeds them into every session of the
// simulator. The manager keeps the two tables (session id -> viewer, UDID ->
// capture), creates and closes sessions, and answers what the viewers and the
// captures ask of each other. While any session exists the host is kept awake.
//
// Actor: every operation runs on the manager's own strand and may be awaited
// from any executor; the viewers and the captures run on it too (their
// headers say why). An operation that waits (for the main strand, a capture
// start or stop, a signaling send) lets other operations run, so each one
// looks its table entries up again after every wait and keeps only copies
// across one. Stream sessions and capture sessions are used only on the main
// strand (the host's capture strand), never on the manager's own.
//
// Frames: each simulator's capture is the source of its frames, and each
// open viewer's frame sink is one of its sinks (simulator_capture.h,
// viewer_session_frames.h): the manager adds the sink when the viewer opens
// and removes it before the stream session closes. A frame goes from the
// capture's thread through the sinks into the stream sessions' send paths,
// never through the manager's strand or the main strand.
//
// Tasks: the viewers' and the captures' own (see their headers); the short
// tasks of a creation or a close hold the manager only while they run.
//
//   auto manager = HostWebRTCSessionManager::create(executor, {...collaborators}, dependencies);
//   auto replaced = co_await manager->createSession(id, udid, deviceToken, windowID, screen, configuration);  // CaptureError...
//   co_await manager->attachSignaling(id, send);
//   co_await manager->closeSession(id);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/async/deadline.h"
#include "base/async/strand_actor.h"
#include "base/clock/clock.h"
#include "host_services/host_server_collaborators.h"
#include "host_services/host_webrtc_session_manager_dependencies.h"
#include "host_services/host_webrtc_session_manager_types.h"
#include "host_services/simulator_capture.h"
#include "host_services/viewer_session.h"
#include "logging/log.h"
#include "webrtc/rtc_peer.h"
#include "webrtc/stats_snapshot.h"
#include "webrtc/webrtc_stream_session.h"

namespace tessaran {

class HostControlLockManager;
class StreamingPipelineFlag;

class HostWebRTCSessionManager final : public StreamingSessionManager,
                                       private SimulatorCapture::Viewers,
                                       private ViewerSession::Host,
                                       public std::enable_shared_from_this<HostWebRTCSessionManager> {
 public:
  using Instant = ContinuousClock::time_point;
  using CaptureBackendPreference = tessaran::CaptureBackendPreference;
  using AdaptivePolicy = tessaran::AdaptivePolicy;
  using StreamConfiguration = tessaran::StreamConfiguration;
  using CaptureError = tessaran::CaptureError;

  using CaptureMode = SimulatorCapture::Mode;

  using SessionState = ViewerSession::State;
  using CaptureState = SimulatorCapture::State;

  // The five collaborators of the server.
  struct Collaborators {
    std::shared_ptr<SimulatorInventory> inventory;
    std::shared_ptr<HostCommandQueue> simctlQueue;
    std::shared_ptr<HostCommandQueue> hidQueue;  // absent when the HID preflight failed
    std::shared_ptr<HostControlLockManager> controlLocks;
    std::shared_ptr<SimulatorLogStreamer> logStreamer;
  };

  struct Dependencies {
    // The main strand: stream sessions and captures are used only here.
    Strand mainStrand;
    std::shared_ptr<HostStreamCaptureFactory> captures;
    // Makes each stream session's peer layer; empty or giving nothing: sessions cannot start.
    RtcPeerFactoryMaker makePeerFactory;
    // The HEVC screen-content encoder factory, when the build has one.
    std::function<std::shared_ptr<IVideoEncoderFactory>()> makeScreenContentEncoderFactory;
    // Absent: no activity is taken (the log lines are still written).
    std::shared_ptr<StreamingActivityProvider> activity;
    // Where the activity's bus call runs.
    asio::any_io_executor blocking;
    ContinuousNow clock = ContinuousClock::now;
    SleepFunction sleep;  // empty: steadySleep()
    EnvironmentLookup environment = processEnvironment;
    // Read once per session creation; empty: TelemetryEngine::shared() and StreamingPipelineFlag::shared().
    std::function<std::shared_ptr<TelemetryEngine>()> telemetryEngine;
    std::function<std::shared_ptr<StreamingPipelineFlag>()> streamingPipelineFlag;

    // Data-channel control path: messages of one session waiting for the
    // one before them; a message beyond this is dropped.
    std::size_t maxWaitingControlMessages = 256;
    // Told of every capture a session creation starts or finds running (no
    // failure) and of every one it could not start (why), on the strand;
    // the host's health checks name the cause. Empty: nobody is told.
    std::function<void(const std::string& udid, const std::optional<std::string>& failure)> captureStarts;
  };

  static std::shared_ptr<HostWebRTCSessionManager> create(asio::any_io_executor executor, Collaborators collaborators,
                                                          Dependencies dependencies);
  ~HostWebRTCSessionManager() override;

  // ---- StreamingSessionManager

  // Fails with CaptureError when no capture could start (the cause in its
  // message, and told to `Dependencies::captureStarts`) or with the stream
  // session's error; an id already live changes nothing. A close of the id
  // that arrives meanwhile wins: the creation ends what it made and fails
  // with WebRTCError(missingConnection), or with SessionReplaced when the
  // close was replaceSession. The new session, once open, ends
  // every other session of the same client (`deviceToken`) on the simulator,
  // with a bye, and gives back their ids: of creations of one client that
  // overlap, the last to open is the one left.
  asio::awaitable<std::vector<std::string>> createSession(std::string sessionID, std::string udid,
                                                          std::string deviceToken,
                                                          std::optional<std::uint32_t> windowID,
                                                          std::optional<SimulatorScreenInfo> screen,
                                                          StreamConfiguration configuration) override;
  asio::awaitable<std::optional<StreamConfiguration>> updateSession(std::string sessionID,
                                                                    StreamConfiguration configuration) override;
  CaptureBackendPreference captureBackendPreference() const override { return captureBackendPreference_; }
  // The host ends the session: the viewer gets `bye` on its signaling socket,
  // then the peer connection closes (its data channels with it). A session
  // still being created is ended by its creation; this waits for that.
  asio::awaitable<void> closeSession(std::string sessionID) override;
  // closeSession for the client's newer session: a creation of the id under
  // way fails with SessionReplaced.
  asio::awaitable<void> replaceSession(std::string sessionID) override;
  asio::awaitable<std::optional<SessionStatsResponse>> stats(std::string sessionID) override;
  asio::awaitable<void> attachSignaling(std::string sessionID, SignalingSend send) override;
  // An offer the session cannot take ends it: the viewer gets
  // {"type":"bye","reason":"offer_refused"}, then the session closes (its
  // capture stops with its last session).
  asio::awaitable<SignalingOutcome> handleSignaling(std::string sessionID, SignalingMessage message) override;
  asio::awaitable<bool> handleLogSubscription(std::string udid, LogSubscriptionPayload payload,
                                              std::string deviceToken) override;

  // ---- Keyframes, boost, control bounds

  asio::awaitable<void> requestKeyframes(std::string udid, std::string reason);
  asio::awaitable<void> requestKeyframe(std::string sessionID);
  asio::awaitable<void> boostCaptureFrames(std::string udid, std::string reason, double durationSeconds);
  asio::awaitable<std::optional<WindowBounds>> controlBounds(std::string udid, std::optional<std::uint32_t> windowID);
  // A viewer interacted: the watchdog reads the instant; the capture is boosted
  // unless the previous interaction is less than a second old.
  asio::awaitable<void> noteInteraction(std::string udid, std::string reason, double boostSeconds);

  // ---- Capture status

  asio::awaitable<void> markCaptureUnavailable(std::string udid, std::string message);

  // ---- Retargeting (the signaling-v2 sinks)

  asio::awaitable<void> retargetCapture(std::string sessionID, std::optional<std::int64_t> fps,
                                        std::optional<std::int64_t> maxDimension);
  asio::awaitable<void> retargetSender(std::string sessionID, std::int64_t bitrateBps, std::int64_t fps);

  // ---- The two adaptation loops (viewer_session_loops.cpp). Session creation starts one loop per
  //      session: the host's adaptive loop while the streaming pipeline flag is off, the signaling-v2
  //      loop while it is on.

  // One round of the host's adaptive loop for the session; never fails.
  asio::awaitable<void> adaptiveTick(std::string sessionID);
  asio::awaitable<bool> hasAdaptiveLoop(std::string sessionID);
  asio::awaitable<bool> hasSignalingV2Loop(std::string sessionID);

  // ---- Frames

  // Frames of the simulator's capture that its viewers' send paths dropped
  // (replaced by a newer one before they were encoded, beyond the frame
  // rate, or skipped while the link was behind), since its capture was made.
  asio::awaitable<std::uint64_t> replacedFrameCount(std::string udid);

  // ---- Inspection (copies, for the host's own views and for tests)

  asio::awaitable<std::optional<SessionState>> session(std::string sessionID);
  asio::awaitable<std::optional<CaptureState>> capture(std::string udid);
  asio::awaitable<std::size_t> sessionCount();
  // The frame sinks on the simulator's capture: one per open viewer.
  asio::awaitable<std::size_t> frameSinkCount(std::string udid);
  asio::awaitable<bool> hasCaptureWatchdog(std::string udid);
  asio::awaitable<bool> hasStreamingActivity();

  // ---- Texts

  static std::string_view captureModeText(CaptureMode mode) { return SimulatorCapture::modeText(mode); }
  static std::string captureErrorText(const std::exception& error) { return SimulatorCapture::errorText(error); }
  static std::string iceCandidateFailureText(std::string_view sessionID, const std::exception& error) {
    return ViewerSession::iceCandidateFailureText(sessionID, error);
  }

  static constexpr double kSessionStartBoostSeconds = 15;

  // ---- Data-channel control path (viewer_session_control.cpp; the presets in host_webrtc_session_manager.cpp)

  // One message of a session's data channels: a binary multi-touch frame or
  // a JSON CommandEnvelope, checked against the session and the control lock,
  // carried out by the HID queue (else simctl) and, unless continuous,
  // acknowledged on "control". Never fails; undecodable input gets no ack.
  // The session's own messages reach it one at a time, in arrival order.
  asio::awaitable<void> handleControlMessage(std::vector<std::uint8_t> message, std::string sessionID);
  // A quality name (any case) with a frame rate and size preference, as the
  // routes turn them into a configuration; no ICE servers, no aspect ratio.
  static StreamConfiguration qualityPreset(std::string_view name, std::int64_t fps,
                                           std::optional<SessionResolutionPreference> resolution);

  // ---- Log subscriptions (host_webrtc_session_manager_log_streaming.cpp, viewer_session_loops.cpp)

  // handleLogSubscription (above) starts and stops them.
  // Whether the session has a log pump (for the host's own views and tests).
  asio::awaitable<bool> hasLogPump(std::string sessionID);
  // A log line is dropped while the viewer's "tessaran.adaptive_v2" channel
  // holds more than this unsent.
  static constexpr std::uint64_t kLogLineBufferLimit = ViewerSession::kLogLineBufferLimit;

 private:
  using Self = std::shared_ptr<HostWebRTCSessionManager>;
  using Weak = std::weak_ptr<HostWebRTCSessionManager>;

  HostWebRTCSessionManager(asio::any_io_executor executor, Collaborators collaborators, Dependencies dependencies);

  // The member coroutines below run on strand_: a public operation hands one
  // over with callOnStrand; a viewer or capture, already on the strand, awaits
  // it with the manager kept alive (keepingAlive).

  // Lifecycle (host_webrtc_session_manager_session_lifecycle.cpp).
  asio::awaitable<std::vector<std::string>> openSession(std::string sessionID, std::string udid,
                                                        std::string deviceToken,
                                                        std::optional<std::uint32_t> windowID,
                                                        std::optional<SimulatorScreenInfo> screen,
                                                        StreamConfiguration configuration);
  // Ends, with a bye, the open sessions of the viewer's client on its
  // simulator other than the viewer's own; their ids.
  asio::awaitable<std::vector<std::string>> endOthersOfClient(std::shared_ptr<ViewerSession> viewer);
  static asio::awaitable<CaptureState> captureForCreation(Self self, std::string udid,
                                                          std::optional<std::uint32_t> windowID,
                                                          StreamConfiguration requested);
  static asio::awaitable<void> beginStreamingActivity(Self self);
  // Whether closing tells the viewer: the host's own ending sends `bye`
  // first; the viewer's own bye gets none back.
  enum class ByeToViewer { send, skip };
  asio::awaitable<void> endSession(std::string sessionID, ByeToViewer bye);
  asio::awaitable<void> endReplacedSession(std::string sessionID);
  // What a creation of the id fails with when a close of it arrived while it
  // was being created (SessionReplaced for a replacement); null when none did.
  std::exception_ptr closedDuringCreation(const std::string& sessionID) const;
  static asio::awaitable<void> releaseCaptureIfUnused(Self self, std::string udid);
  static asio::awaitable<void> releaseAfterFailedCreation(Self self, std::string udid);
  void endStreamingActivityIfIdle();
  // The simulator's capture, made when there is none.
  std::shared_ptr<SimulatorCapture> captureOf(const std::string& udid);
  // Forgets a capture with nothing running, starting or watching.
  void forgetIdleCapture(const std::string& udid);
  // The viewer's frame sink on its simulator's capture, and off it: after
  // disconnectFrames no frame reaches the viewer's stream session.
  void connectFrames(const ViewerSession& viewer);
  void disconnectFrames(const ViewerSession& viewer);
  // The manager as one of the interfaces it serves, held weakly by a viewer or a capture.
  template <class Interface>
  std::weak_ptr<Interface> weakAs() {
    return std::shared_ptr<Interface>(shared_from_this(), static_cast<Interface*>(this));
  }
  // Runs `operation(viewer)` on the strand for the open viewer of the id; an unknown id changes nothing.
  template <class Operation>
  asio::awaitable<void> onViewer(std::string sessionID, Operation operation);
  // The same for an operation with a result: an unknown id gives `absent`.
  template <class Result, class Operation>
  asio::awaitable<Result> onViewer(std::string sessionID, Operation operation, Result absent);
  // A new viewer with the manager as its host.
  std::shared_ptr<ViewerSession> makeViewer(ViewerSession::State state);
  // The open viewer of the id, if any.
  std::shared_ptr<ViewerSession> viewerOf(const std::string& sessionID) const;
  // The simulator's viewers, in the order of their ids.
  std::vector<std::shared_ptr<ViewerSession>> viewersOf(const std::string& udid) const;
  std::size_t viewerCount(const std::string& udid) const;

  // What the simulators' captures ask of their viewers (host_webrtc_session_manager_capture.cpp).
  bool watching(const std::string& udid) const override;
  asio::awaitable<void> captureReplaced(std::string udid, CaptureMode mode, std::string error) override;
  asio::awaitable<void> captureUnavailable(std::string udid, std::string message) override;

  // What the viewers ask of the manager (host_webrtc_session_manager_capture.cpp, _utilities.cpp,
  // _capture_retargeting.cpp, _log_streaming.cpp).
  const CaptureState* runningCapture(const std::string& udid) const override;
  asio::awaitable<void> viewerLeft(std::string sessionID) override;
  asio::awaitable<void> retargetViewerCapture(std::string sessionID, std::optional<std::int64_t> fps,
                                              std::optional<std::int64_t> maxDimension) override;
  asio::awaitable<void> viewerInteracted(std::string udid, std::string reason, double boostSeconds) override;
  asio::awaitable<std::optional<WindowBounds>> screenBounds(std::string udid,
                                                            std::optional<std::uint32_t> windowID) override;
  asio::awaitable<bool> subscribeLogs(std::string udid, LogSubscriptionPayload payload,
                                      std::string deviceToken) override;

  // Retargeting (host_webrtc_session_manager_capture_retargeting.cpp).
  asio::awaitable<std::optional<StreamConfiguration>> reconfigureSession(std::string sessionID,
                                                                         StreamConfiguration configuration);
  asio::awaitable<void> retargetViewer(std::string sessionID, std::optional<std::int64_t> fps,
                                       std::optional<std::int64_t> maxDimension);

  // Utilities (host_webrtc_session_manager_utilities.cpp).
  asio::awaitable<void> askForKeyframes(std::string udid, std::string reason);
  asio::awaitable<void> boostFrames(std::string udid, std::string reason, double durationSeconds);
  asio::awaitable<std::optional<WindowBounds>> findControlBounds(std::string udid,
                                                                 std::optional<std::uint32_t> windowID);
  asio::awaitable<void> recordInteraction(std::string udid, std::string reason, double boostSeconds);
  void cacheScreenBounds(const std::string& udid, const std::optional<SimulatorScreenInfo>& screen);
  asio::awaitable<void> failViewersOfCapture(std::string udid, std::string message);

  // Log subscriptions (host_webrtc_session_manager_log_streaming.cpp).
  asio::awaitable<bool> startLogSubscription(std::string udid, LogSubscriptionPayload payload, std::string deviceToken);

  // Runs `body` on the main strand and resumes here.
  template <class Body>
  auto onMain(Body body) {
    return runOnStrand(dependencies_.mainStrand, std::move(body));
  }

  const Strand strand_;
  const Collaborators collaborators_;
  const Dependencies dependencies_;
  const CaptureBackendPreference captureBackendPreference_;
  const Log hostWebRTCLogger_;

  std::map<std::string, std::shared_ptr<ViewerSession>> viewers_;            // strand_ only; open viewers
  std::map<std::string, std::set<std::string>> sessionIDsByUDID_;            // strand_ only; an index of viewers_
  std::map<std::string, std::shared_ptr<SimulatorCapture>> capturesByUDID_;  // strand_ only
  std::map<std::string, WindowBounds> screenBoundsCache_;                    // strand_ only
  std::unique_ptr<StreamingActivityToken> streamingActivity_;                // strand_ only
  bool hasStreamingActivity_ = false;                                        // strand_ only
  // Creations in progress per simulator: they keep its capture.
  std::map<std::string, int> creationsInProgress_;  // strand_ only
  // Creations in progress per session id: a close that finds the id here
  // marks it closed and waits for `done`, which the last of them fires.
  struct CreationOfID {
    int count = 0;
    bool closed = false;
    bool replaced = false;  // the close was the client's newer session
    std::shared_ptr<asio::steady_timer> done;
  };
  std::map<std::string, CreationOfID> creationsByID_;  // strand_ only
  // Sessions whose close is under way: a second close of one waits for the
  // first, which fires the timer when the session is gone.
  std::map<std::string, std::shared_ptr<asio::steady_timer>> sessionsClosing_;  // strand_ only
};

}  // namespace tessaran
