// simulator_capture.h: the one running capture of a simulator's screen that
// all its viewers share.
//
// It starts the capture by the host's backend preference (a later viewer's
// start waits for one under way and shares its result), is the source of the
// capture's frames for its sinks (one per viewer), restarts or retargets it
// for a new configuration, and watches it: a capture that stops delivering
// frames is replaced by the next backend that starts, or declared
// unavailable when none does. The session manager keeps one per simulator
// while anybody watches it and asks it for all of this.
//
// Strand: every member runs on the strand given as `Dependencies::strand`
// (the session manager's own) except where said otherwise; the capture
// sessions themselves are made on the main strand. An operation that waits
// lets other operations run, so each one looks at the running capture again
// after every wait.
//
// Frames go one way: the capture's thread hands each frame to every sink in
// turn, on that thread (a sink takes it on any thread: a viewer's stream
// session hands it to its encoder's send path, the one place that drops a
// frame), and notes its instant for the watchdog in atomics. No strand is
// crossed per frame. Sinks are added and removed on the strand; the list is
// copied under a short lock, and each sink has a lock of its own held while
// a frame is pushed into it, so that once removeSink returns the sink gets no
// frame, even one already on its way.
//
// Tasks: the watchdog holds the capture weakly.
//
//   auto capture = SimulatorCapture::create(udid, dependencies, viewers);
//   auto state = co_await capture->share(windowID, [&] { return configuration; });  // CaptureError...
//   co_await capture->boost("session_start", 15);
//   capture->addSink(viewerSink);  ...  capture->removeSink(viewerSink);
//   co_await capture->release();
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/deadline.h"
#include "base/async/strand_actor.h"
#include "base/async/task_scope.h"
#include "base/clock/clock.h"
#include "host_services/host_webrtc_session_manager_dependencies.h"
#include "host_services/host_webrtc_session_manager_types.h"
#include "logging/log.h"

namespace tessaran {

class TelemetryEngine;

class SimulatorCapture final : public std::enable_shared_from_this<SimulatorCapture> {
 public:
  using Instant = ContinuousClock::time_point;

  enum class Mode { iosurface, window, windowPolling, simctlScreenshot, unavailable };

  // Where the capture's frames go: one viewer's stream.
  class Sink {
   public:
    virtual ~Sink() = default;
    // A frame taken at `arrival`; on the capture's thread, one at a time.
    virtual void pushFrame(const PixelBufferRef& frame, std::int64_t timestampNs, Instant arrival) = 0;
    // Frames the sink took and never encoded; any thread.
    virtual std::uint64_t droppedFrameCount() const = 0;
  };

  // The running capture and what the watchdog knows of it.
  struct State {
    std::string udid;
    std::shared_ptr<HostCaptureSession> capture;
    std::optional<std::uint32_t> windowID;
    Mode captureMode = Mode::unavailable;
    std::optional<std::string> captureError;
    StreamConfiguration configuration;
    std::optional<Instant> lastFrameAt;
    std::optional<Instant> lastContentFrameAt;
    std::optional<Instant> lastInteractionAt;
    bool didLogFirstFrame = false;
  };

  // What the capture asks of the simulator's viewers (the session manager).
  // Called on the strand; held weakly: once it is gone, nobody is told.
  class Viewers {
   public:
    virtual ~Viewers() = default;
    // Whether anybody watches the simulator or is about to.
    virtual bool watching(const std::string& udid) const = 0;
    // The watchdog replaced a stalled capture by one of `mode`.
    virtual asio::awaitable<void> captureReplaced(std::string udid, Mode mode, std::string error) = 0;
    // No capture could be (re)started: the viewers are told and end.
    virtual asio::awaitable<void> captureUnavailable(std::string udid, std::string message) = 0;
  };

  struct Dependencies {
    // Where every member runs (the session manager's strand).
    Strand strand;
    // Where capture sessions are made.
    Strand mainStrand;
    std::shared_ptr<HostStreamCaptureFactory> captures;
    CaptureBackendPreference preference = CaptureBackendPreference::automatic;
    // Empty: TelemetryEngine::shared().
    std::function<std::shared_ptr<TelemetryEngine>()> telemetryEngine;
    ContinuousNow clock = ContinuousClock::now;
    SleepFunction sleep;  // empty: no watchdog runs
    EnvironmentLookup environment = processEnvironment;
    Log log = Log("webrtc");
  };

  static std::shared_ptr<SimulatorCapture> create(std::string udid, Dependencies dependencies,
                                                  std::weak_ptr<Viewers> viewers);
  ~SimulatorCapture();
  SimulatorCapture(const SimulatorCapture&) = delete;
  SimulatorCapture& operator=(const SimulatorCapture&) = delete;

  const std::string& udid() const { return udid_; }
  // The running capture, with what its frames told the watchdog so far;
  // nothing before a start succeeded and after a release.
  std::optional<State> running() const;
  // The running capture's record, for its configuration; null when none runs.
  const State* current() const { return running_ ? &*running_ : nullptr; }
  bool isStarting() const { return static_cast<bool>(starting_); }
  // A watchdog runs: one ends by itself once it replaced the capture or gave
  // up on it, or when the capture is not of a kind it watches.
  bool hasWatchdog() const { return watchdog_.running(); }

  // The shared capture start: the running capture, else the one a start
  // under way gives, else a new start with `configuration()` (read once no
  // start is under way). Fails with the start's error; a start that fails
  // leaves nothing running, so the next caller starts again.
  asio::awaitable<State> share(std::optional<std::uint32_t> windowID,
                               std::function<StreamConfiguration()> configuration);
  // Restarts the running capture when the frame rate, size or buffer depth of
  // `configuration` differ from its own; shares go on waiting for the restart.
  // A failed restart marks the viewers' capture unavailable.
  asio::awaitable<void> reconfigure(StreamConfiguration configuration);
  // Stores a new frame rate and size for the running capture and applies
  // them in place where the backend can; `fpsAsked`/`maxDimensionAsked` say
  // which of them the viewer asked for (the window backends take only those).
  asio::awaitable<void> retarget(std::int64_t fps, std::optional<std::int64_t> maxDimension, bool fpsAsked,
                                 bool maxDimensionAsked);
  // More frames for a while, where the backend can.
  asio::awaitable<void> boost(std::string reason, double durationSeconds);
  // A viewer interacted: the watchdog reads the instant; the capture is
  // boosted unless the previous interaction is less than a second old.
  asio::awaitable<void> noteInteraction(std::string reason, double boostSeconds);
  // Stops the running capture and its watchdog, and removes every sink.
  // A start under way goes on (its caller decides).
  asio::awaitable<void> release();

  // The sink gets every frame from now on, until removed.
  void addSink(std::shared_ptr<Sink> sink);
  // Once this returns the sink gets no frame; a sink never added changes nothing.
  void removeSink(const std::shared_ptr<Sink>& sink);
  std::size_t sinkCount() const;
  // Frames of this capture that its sinks, present and removed, took and
  // never encoded; any thread.
  std::uint64_t replacedFrameCount() const;

  // ---- Texts
  static std::string_view modeText(Mode mode);
  static std::string errorText(const std::exception& error);
  static std::string iosurfaceFallbackFailureText(std::string_view udid, const std::exception& error);
  static std::string reconfigureFailureText(std::string_view udid, const std::exception& error);

  static constexpr std::chrono::seconds kWatchdogPeriod{2};
  static constexpr std::chrono::seconds kFrameTimeout{3};
  static constexpr std::chrono::seconds kInteractionSettleTime{2};

 private:
  struct FrameSource;
  using Self = std::shared_ptr<SimulatorCapture>;
  using Weak = std::weak_ptr<SimulatorCapture>;

  SimulatorCapture(std::string udid, Dependencies dependencies, std::weak_ptr<Viewers> viewers);

  static asio::awaitable<State> start(Self self, std::optional<std::uint32_t> windowID,
                                      StreamConfiguration configuration);
  static asio::awaitable<std::shared_ptr<HostCaptureSession>> startSession(Self self, Mode mode,
                                                                          std::optional<std::uint32_t> windowID,
                                                                          StreamConfiguration configuration);
  std::shared_ptr<asio::steady_timer> beginStart();
  void endStart(const std::shared_ptr<asio::steady_timer>& done);

  void startWatchdog();
  void cancelWatchdog();
  static asio::awaitable<void> runWatchdog(Weak weak, Instant startedAt);
  // One check of the frames since `judgedFrom`; true when the watchdog is done.
  static asio::awaitable<bool> check(Self self, Instant judgedFrom);
  static asio::awaitable<void> fallBack(Self self, State stalled);

  // The frame handler a capture session of `mode` is built with; any thread.
  HostIOSurfaceFrameHandler frameHandler(Mode mode);

  template <class Body>
  auto onMain(Body body) {
    return runOnStrand(dependencies_.mainStrand, std::move(body));
  }

  const std::string udid_;
  const Dependencies dependencies_;
  const std::weak_ptr<Viewers> viewers_;

  std::optional<State> running_;                       // strand only
  std::shared_ptr<asio::steady_timer> starting_;       // strand only; fired when a start ends
  // The watchdog; cancelled by the next start and by a release.
  TaskSlot watchdog_;                                  // strand only
  const std::shared_ptr<FrameSource> frames_;          // its own locks and atomics inside
};

}  // namespace tessaran
