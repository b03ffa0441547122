// viewer_session.h: one viewer's stream of a simulator screen: its stream
// session, its signaling (the WebSocket messages and the signaling-v2
// channel), its statistics, the inbox of its data-channel commands, the
// adaptation loop that runs for it and its log pump.
//
// The session manager makes one per session id once the simulator's capture
// runs, opens it when the stream session started (and adds the viewer's
// frame sink to the capture) and ends it when the session closes; in between
// it hands the viewer the capture's mode and the manager's operations that
// concern only this viewer. Frames never reach the viewer itself: its sink
// (viewer_session_frames.h) takes them on the capture's thread into the
// stream session and counts them, and the viewer reads the counts.
// What reaches beyond the viewer (the shared capture, the simulator's screen
// bounds, another session's log subscription, closing itself) it asks of the
// manager through `Host`, held weakly.
//
// Strand: every member runs on the strand given as `Dependencies::strand`,
// the session manager's own, except where said otherwise. The viewer shares
// it because the manager reads every viewer of a simulator together (a frame
// for all of them, a capture mode change, a log subscription across them) and
// hands them values without a hop; a strand of its own would turn each of
// those reads into a wait that lets a close overtake it. The stream session
// is used only on the main strand. An operation that waits lets other
// operations run, so each one checks after every wait that the viewer is
// still open.
//
// Tasks: the control drain, the adaptation loop and the log pump hold the
// viewer weakly; ending the viewer cancels the loop and the pump.
//
//   auto viewer = ViewerSession::create(state, dependencies, host);
//   // on the main strand: viewer->installCallbacks(*streamSession);
//   viewer->open(streamSession);
//   auto outcome = co_await viewer->handleSignaling(SignalingMessage::bye());  // sessionEnded
//   viewer->end();
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/strand_actor.h"
#include "base/async/task_scope.h"
#include "base/clock/clock.h"
#include "host_core/simulator_log_streamer.h"
#include "host_services/host_server_collaborators.h"
#include "host_services/host_webrtc_session_manager_dependencies.h"
#include "host_services/host_webrtc_session_manager_types.h"
#include "host_services/raw_touch_frame_order_tracker.h"
#include "host_services/simulator_capture.h"
#include "host_services/viewer_session_frames.h"
#include "logging/log.h"
#include "logging/log_repeat_limiter.h"
#include "webrtc/stats_snapshot.h"
#include "webrtc/webrtc_stream_session.h"

namespace tessaran {

class AdaptiveTargetApplier;
class HostControlLockManager;

class ViewerSession final : public std::enable_shared_from_this<ViewerSession> {
 public:
  using Instant = ContinuousClock::time_point;
  using CaptureMode = SimulatorCapture::Mode;

  struct FrameSample {
    Instant timestamp;
    std::int64_t bytes = 0;
    bool operator==(const FrameSample&) const = default;
  };

  struct StreamStatsAccumulator {
    static constexpr std::chrono::seconds kWindow{2};

    std::int64_t targetFps = 0;
    std::optional<std::int64_t> targetMaxBitrateBps;
    std::optional<std::int64_t> targetMaxDimension;
    std::string degradationPreference;
    std::int64_t captureBufferDepth = 0;
    CaptureMode captureMode = CaptureMode::unavailable;
    bool pureCaptureAvailable = false;
    std::optional<std::string> captureError;
    std::string connectionState = "new";
    std::optional<std::string> dataChannelState;
    std::vector<FrameSample> samples;  // oldest first
    std::optional<std::int64_t> lastWidth;
    std::optional<std::int64_t> lastHeight;
    std::chrono::nanoseconds window = kWindow;
    // The sender's encoded bytes so far at recent statistics reads (`bytes`
    // cumulative), oldest first, and the rate they give.
    std::vector<FrameSample> sentBytes;
    std::optional<std::int64_t> encodedBitrateKbps;

    // sessionId and udid are left empty for the caller. The estimated bitrate
    // is the encoded one once the sender's reported bytes span a window; 0
    // before that.
    SessionStatsResponse makeStatsResponse(const std::optional<WebRTCStatsSnapshot>& snapshot) const;
    // Drops the samples older than the window at `now`; one exactly as old stays.
    void pruneSamples(Instant now);
    // Takes the bytes sent from a statistics read at `now` into the encoded
    // rate, which is taken only over reads at least `window` apart.
    void noteBytesSent(const std::optional<WebRTCStatsSnapshot>& snapshot, Instant now);
  };

  struct State {
    std::string id;
    std::string udid;
    std::shared_ptr<WebRTCStreamSession> session;  // set when opened
    std::optional<std::uint32_t> windowID;
    CaptureMode captureMode = CaptureMode::unavailable;
    SignalingSend send;  // empty until attachSignaling
    std::string deviceToken;
    StreamStatsAccumulator stats;
    bool didLogFirstIceCandidate = false;
    std::optional<std::int64_t> currentMaxBitrateBps;
    std::optional<std::int64_t> currentMaxFramerate;
    std::optional<std::int64_t> maxAllowedBitrateBps;
    std::int64_t maxAllowedFramerate = 0;
    std::optional<std::int64_t> maxAllowedDimension;
    WebRTCDegradationPreference degradationPreference = WebRTCDegradationPreference::balanced;
    AdaptivePolicy adaptivePolicy = AdaptivePolicy::balanced;
    std::optional<Instant> lastKeyframeRequestAt;
    RawTouchFrameOrderTracker rawTouchOrderTracker;
    // The last round trip the statistics carried: a read without one keeps it.
    std::optional<double> lastRoundTripTimeMs;

    // The sender's targets and ceilings from `limits`; the degradation
    // preference, policy and buffer depth from what the viewer asked for.
    void applyConfiguration(const StreamConfiguration& limits, const StreamConfiguration& requested);
  };

  // What the viewer asks of the session manager. Called on the strand; held
  // weakly: once it is gone, these requests change nothing.
  class Host {
   public:
    virtual ~Host() = default;
    // The running capture of the simulator, if any.
    virtual const SimulatorCapture::State* runningCapture(const std::string& udid) const = 0;
    // The viewer said bye, or was told why its offer ended the session: the
    // session closes without a (further) bye.
    virtual asio::awaitable<void> viewerLeft(std::string sessionID) = 0;
    // A capture target from the viewer's signaling-v2 channel.
    virtual asio::awaitable<void> retargetViewerCapture(std::string sessionID, std::optional<std::int64_t> fps,
                                                        std::optional<std::int64_t> maxDimension) = 0;
    // A command reached the simulator's capture: the watchdog and the boost learn of it.
    virtual asio::awaitable<void> viewerInteracted(std::string udid, std::string reason, double boostSeconds) = 0;
    // The simulator's screen in points, for simctl's coordinates.
    virtual asio::awaitable<std::optional<WindowBounds>> screenBounds(std::string udid,
                                                                      std::optional<std::uint32_t> windowID) = 0;
    // A log subscription command: it concerns every session of the viewer on the simulator.
    virtual asio::awaitable<bool> subscribeLogs(std::string udid, LogSubscriptionPayload payload,
                                                std::string deviceToken) = 0;
  };

  struct Dependencies {
    // Where every member runs (the session manager's strand).
    Strand strand;
    // Where the stream session is used.
    Strand mainStrand;
    std::shared_ptr<HostCommandQueue> simctlQueue;
    std::shared_ptr<HostCommandQueue> hidQueue;  // absent when the HID preflight failed
    std::shared_ptr<HostControlLockManager> controlLocks;
    std::shared_ptr<SimulatorLogStreamer> logStreamer;
    ContinuousNow clock = ContinuousClock::now;
    SleepFunction sleep;  // empty: no adaptive loop runs
    // Messages waiting for the one before them; a message beyond this is dropped.
    std::size_t maxWaitingControlMessages = 256;
    Log log = Log("webrtc");
  };

  // A capture target the viewer's ceilings allow, when it differs from the running one.
  struct CaptureTarget {
    std::int64_t fps = 0;
    std::optional<std::int64_t> maxDimension;
  };

  static std::shared_ptr<ViewerSession> create(State state, Dependencies dependencies, std::weak_ptr<Host> host);
  ~ViewerSession();
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  // A copy, with the frames' statistics as the sink counted them so far.
  State state() const;
  const std::string& id() const { return state_.id; }
  const std::string& udid() const { return state_.udid; }
  const std::string& deviceToken() const { return state_.deviceToken; }
  const std::shared_ptr<WebRTCStreamSession>& stream() const { return state_.session; }
  bool isOpen() const { return phase_ == Phase::open; }

  // ---- Lifecycle

  // The stream session's callbacks lead to this viewer; on the main strand,
  // before the stream session starts talking.
  void installCallbacks(WebRTCStreamSession& session);
  // The stream session started: the viewer takes part from now on.
  void open(std::shared_ptr<WebRTCStreamSession> session);
  // The sink of the simulator's frames for this viewer's stream; set by open().
  const std::shared_ptr<ViewerFrameSink>& frameSink() const { return frameSink_; }
  // The session closed: the loop and the log pump stop, the subscription is
  // given back, and every operation still under way finds the viewer ended.
  void end();

  // ---- Signaling

  void attachSignaling(SignalingSend send);
  // Sends `bye` when the viewer's socket is attached.
  asio::awaitable<void> sayBye();
  // Offer, answer, candidate or bye from the viewer; failures are logged,
  // never thrown. The viewer's bye ends the session, and so does an offer
  // the stream session refuses: the viewer is told with a bye whose reason
  // is kOfferRefused, then the host closes the session (without a second bye).
  asio::awaitable<SignalingOutcome> handleSignaling(SignalingMessage message);
  static constexpr std::string_view kOfferRefused = "offer_refused";

  // ---- Statistics and limits

  asio::awaitable<SessionStatsResponse> stats();
  // The capture changed to `mode`; an iosurface capture clears the error.
  void noteCaptureMode(CaptureMode mode);
  void noteCaptureError(std::optional<std::string> text);
  void noteCaptureUnavailable(std::string text);
  // The viewer's new configuration, already capped for the viewer count.
  asio::awaitable<void> applyLimits(StreamConfiguration effective);
  // The target the viewer's ceilings allow for the running capture's
  // `running` configuration; nothing when it would not change it.
  std::optional<CaptureTarget> targetCapture(const StreamConfiguration& running, std::optional<std::int64_t> fps,
                                             std::optional<std::int64_t> maxDimension);
  asio::awaitable<void> retargetSender(std::int64_t bitrateBps, std::int64_t fps);
  // At most one key frame request per kKeyframeSpacing.
  asio::awaitable<void> requestKeyframe();

  // ---- Adaptation: the host's loop while the streaming pipeline flag is
  //      off, the viewer's signaling-v2 targets while it is on.

  // Both replace a loop already running. The has* report a loop that runs:
  // not one cancelled, nor one that ended by itself (its stream finished).
  void startAdaptiveLoop();
  void startSignalingV2Loop();
  bool hasAdaptiveLoop() const { return adaptiveLoop_.running(); }
  bool hasSignalingV2Loop() const { return signalingV2Loop_.running(); }
  // One round of the adaptive loop; never fails.
  asio::awaitable<void> adaptiveTick();

  // ---- Data-channel commands

  // The stream session's onDataMessage; any thread.
  std::function<void(std::vector<std::uint8_t>)> controlMessageSink();
  // One command; never fails. Undecodable input gets no ack.
  asio::awaitable<void> handleControlMessage(std::vector<std::uint8_t> message);

  // ---- Log pump

  // Replaces the pump with one for the subscription's lines.
  void startLogPump(SimulatorLogStreamer::Subscription subscription);
  // Cancels the pump and gives its subscription back (not awaited).
  void stopLogPump();
  // A pump runs: started, not stopped, and its lines have not ended.
  bool hasLogPump() const { return logPump_.running(); }

  // ---- Texts
  // "sender stats session=<id> outFps=... encoder=..."; absent values as "-".
  static std::string senderStatsLine(std::string_view sessionID, const WebRTCStatsSnapshot& snapshot);
  static std::string iceCandidateFailureText(std::string_view sessionID, const std::exception& error);

  static constexpr std::chrono::seconds kKeyframeSpacing{1};
  // Seconds of forced frames after a viewer's command.
  static constexpr double kInteractionBoostSeconds = 15;
  // A log line is dropped while the viewer's "tessaran.adaptive_v2" channel
  // holds more than this unsent.
  static constexpr std::uint64_t kLogLineBufferLimit = 1024 * 1024;

 private:
  struct ControlInbox;
  enum class Phase { made, open, ended };
  using Self = std::shared_ptr<ViewerSession>;
  using Weak = std::weak_ptr<ViewerSession>;

  ViewerSession(State state, Dependencies dependencies, std::weak_ptr<Host> host);

  static asio::awaitable<void> forwardLocalCandidate(Self self, WebRTCIceCandidate candidate);
  static asio::awaitable<std::optional<WebRTCStatsSnapshot>> fetchSnapshot(Strand mainStrand,
                                                                          std::shared_ptr<WebRTCStreamSession> session);
  static asio::awaitable<CommandAck> executeCommand(Self self, CommandEnvelope envelope, std::string decodeKind);
  static asio::awaitable<void> runAdaptiveLoop(Weak weak);
  static asio::awaitable<void> runSignalingV2Loop(std::weak_ptr<WebRTCStreamSession> session, Strand mainStrand,
                                                  std::shared_ptr<AdaptiveTargetApplier> applier, Log log,
                                                  std::string safeSessionID);
  void cancelLoops();
  // Takes the sink's frame counts into `stats` (their window as at the newest frame).
  void readFrames(StreamStatsAccumulator& stats) const;
  // Runs a short task on the strand; its failure is logged.
  void spawn(asio::awaitable<void> task);

  template <class Body>
  auto onMain(Body body) {
    return runOnStrand(dependencies_.mainStrand, std::move(body));
  }

  const Dependencies dependencies_;
  const std::weak_ptr<Host> host_;
  const std::shared_ptr<ControlInbox> inbox_;  // its own lock inside

  State state_;                                         // strand only
  Phase phase_ = Phase::made;                           // strand only
  std::shared_ptr<ViewerFrameSink> frameSink_;          // strand only; set by open()
  // One slot per kind of task; each is cancelled by the next start of its
  // kind and by end(). Their tasks wait cancellably and step to the end.
  TaskSlot adaptiveLoop_;                               // strand only
  TaskSlot signalingV2Loop_;                            // strand only
  TaskSlot logPump_;                                    // strand only
  std::optional<std::string> logSubscriptionID_;        // strand only; the streamer's id of the pump's lines
  // A viewer can send thousands of candidates that fail alike: one line a second.
  LogRepeatLimiter iceFailureLines_;                    // strand only
};

}  // namespace tessaran
