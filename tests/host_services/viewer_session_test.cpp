// One viewer's session on its own, on a FakeRtcPeer stream session and a
// fake host: its statistics' values and texts, its lifecycle, signaling,
// statistics and limits, control inbox and log pump. The paths through the session manager are in the
// host_webrtc_session_manager_*_test.cpp files.
#include "host_services/viewer_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <array>
#include <atomic>
#include <thread>

#include "host_core/host_control_lock_manager.h"
#include "host_services/support/fake_captures.h"
#include "host_services/support/manual_sleeper.h"
#include "host_services/support/session_control_fakes.h"
#include "host_services/support/webrtc_log.h"
#include "webrtc/fake_rtc_peer.h"

namespace tessaran::testing::streaming {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The session manager as the viewer sees it: what the viewer asked of it.
class FakeHost final : public ViewerSession::Host {
 public:
  const SimulatorCapture::State* runningCapture(const std::string&) const override {
    return capture ? &*capture : nullptr;
  }
  asio::awaitable<void> viewerLeft(std::string sessionID) override {
    note("left " + sessionID);
    co_return;
  }
  asio::awaitable<void> retargetViewerCapture(std::string sessionID, std::optional<std::int64_t> fps,
                                              std::optional<std::int64_t> maxDimension) override {
    note("retarget " + sessionID + " " + std::to_string(fps.value_or(0)) + " " + std::to_string(maxDimension.value_or(0)));
    co_return;
  }
  asio::awaitable<void> viewerInteracted(std::string udid, std::string reason, double) override {
    note("interacted " + udid + " " + reason);
    co_return;
  }
  asio::awaitable<std::optional<WindowBounds>> screenBounds(std::string udid, std::optional<std::uint32_t>) override {
    note("bounds " + udid);
    co_return WindowBounds{.x = 0, .y = 0, .width = 390, .height = 844};
  }
  asio::awaitable<bool> subscribeLogs(std::string udid, LogSubscriptionPayload, std::string deviceToken) override {
    note("logs " + udid + " " + deviceToken);
    co_return true;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Read on the strand only; set before the viewer reads it.
  std::optional<SimulatorCapture::State> capture;

 private:
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(text));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// What the viewer sent over its signaling socket.
class SignalingSocket {
 public:
  SignalingSend send() {
    return [sent = sent_](SignalingMessage) -> asio::awaitable<void> {
      ++*sent;
      co_return;
    };
  }
  int count() const { return *sent_; }

 private:
  std::shared_ptr<std::atomic<int>> sent_ = std::make_shared<std::atomic<int>>(0);
};

// One viewer "S1" of "U1" for "client-S1", its stream session on a fake peer
// with the viewer's "control" channel open. The io_context runs on two threads.
class ViewerSessionTest : public ::testing::Test {
 private:
  // Declared first so that it goes last: timers of the members below belong to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::array<std::thread, 2> threads_;

 protected:
  ViewerSessionTest()
      : work_(asio::make_work_guard(io_)),
        strand(asio::make_strand(io_.get_executor())),
        mainStrand(asio::make_strand(io_.get_executor())) {
    LogSystem::flush();
    managerLog().clear();
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }

  ~ViewerSessionTest() override {
    if (viewer) onStrand([viewer = viewer] { viewer->end(); });
    if (stream) onMain([stream = stream] { stream->close(); });
    // Ending cancelled the loop; its sleep ends on the threads.
    eventually([&] { return sleeper.sleeping() == 0; }, 5s);
    viewer.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Makes the viewer with `limits` as its ceilings and, unless told not to, opens it.
  void start(StreamConfiguration limits = {.fps = 30, .maxDimension = 1280, .maxBitrateBps = 4'000'000},
             bool open = true) {
    ViewerSession::State state;
    state.id = "S1";
    state.udid = "U1";
    state.deviceToken = "client-S1";
    state.applyConfiguration(limits, limits);
    viewer = ViewerSession::create(std::move(state),
                                   {.strand = strand,
                                    .mainStrand = mainStrand,
                                    .simctlQueue = simctl,
                                    .controlLocks = controlLocks,
                                    .logStreamer = streamer,
                                    .clock = clock.source(),
                                    .sleep = sleeper.function(),
                                    .maxWaitingControlMessages = 2},
                                   host);
    auto made = onMain([this] {
      auto stream = WebRTCStreamSession::create(mainStrand, [this](std::shared_ptr<IVideoEncoderFactory>) {
        return std::static_pointer_cast<RtcPeerFactory>(peers);
      });
      stream->start({});
      viewer->installCallbacks(*stream);
      control = peers->lastPeer()->openRemoteDataChannel("control");
      return stream;
    });
    stream = made;
    if (open) onStrand([viewer = viewer, made] { viewer->open(made); });
  }

  asio::any_io_executor executor() { return io_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> awaitable) {
    return asio::co_spawn(strand, std::move(awaitable), asio::use_future).get();
  }
  template <class Body>
  std::invoke_result_t<Body&> onStrand(Body body) {
    return run(runOnStrand(strand, std::move(body)));
  }
  template <class Body>
  std::invoke_result_t<Body&> onMain(Body body) {
    return run(runOnStrand(mainStrand, std::move(body)));
  }
  ViewerSession::State state() {
    return onStrand([viewer = viewer] { return viewer->state(); });
  }
  // What the host sent on the viewer's "control" channel, as text.
  std::vector<std::string> acks() {
    return onMain([channel = control] {
      std::vector<std::string> texts;
      for (const auto& message : channel->sentMessages) texts.push_back(textOf(message));
      return texts;
    });
  }
  static std::vector<std::uint8_t> tap(std::int64_t ts, std::optional<std::string> token) {
    return jsonBytes(CommandEnvelope{
            .v = 1, .ts = ts, .udid = "U1", .payload = CommandPayload::tap({.x = 1, .y = 2}), .lockToken = std::move(token)});
  }

  ManualClock clock;
  ManualSleeper sleeper{clock};
  Strand strand;
  Strand mainStrand;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeRtcPeerFactory> peers = std::make_shared<FakeRtcPeerFactory>();
  std::shared_ptr<ScriptedQueue> simctl = std::make_shared<ScriptedQueue>();
  std::shared_ptr<HostControlLockManager> controlLocks =
      HostControlLockManager::create(io_.get_executor(), clock.source(), 30s);
  std::shared_ptr<FakeLogStreamer> streamer = std::make_shared<FakeLogStreamer>(io_.get_executor());
  std::shared_ptr<ViewerSession> viewer;
  std::shared_ptr<WebRTCStreamSession> stream;  // touch on the main strand only
  std::shared_ptr<FakeRtcDataChannel> control;  // touch on the main strand only
};

// ---- Values and texts

TEST(StatsResponse, MeasuresTheWindowAndTheSnapshot) {
  ViewerSession::StreamStatsAccumulator stats;
  stats.targetFps = 30;
  stats.degradationPreference = "balanced";
  stats.captureBufferDepth = 3;
  stats.captureMode = SimulatorCapture::Mode::iosurface;
  stats.pureCaptureAvailable = true;

  auto empty = stats.makeStatsResponse(std::nullopt);
  EXPECT_EQ(empty.capture.fps, 0.0);
  EXPECT_EQ(empty.capture.estimatedBitrateKbps, 0);
  EXPECT_EQ(empty.capture.droppedFrames, 60);
  EXPECT_EQ(empty.capture.captureMode, "iosurface");
  EXPECT_EQ(empty.capture.pureCaptureAvailable, true);
  EXPECT_EQ(empty.capture.degradationPreference, "balanced");
  EXPECT_EQ(empty.capture.captureBufferDepth, 3);
  EXPECT_EQ(empty.connection.peerConnectionState, "new");
  EXPECT_EQ(empty.connection.roundTripTimeMs, std::nullopt);
  EXPECT_EQ(empty.sessionId, "");

  for (int i = 0; i < 30; ++i) stats.samples.push_back({ViewerSession::Instant(std::chrono::seconds(i)), 10'000});
  WebRTCStatsSnapshot snapshot;
  snapshot.packetsLost = 5;
  snapshot.packetsReceived = 95;
  snapshot.roundTripTimeMs = 12.5;
  snapshot.availableOutgoingBitrateBps = 2'500'000;
  auto full = stats.makeStatsResponse(snapshot);
  EXPECT_EQ(full.capture.fps, 15.0);
  // The captured pixels are no bitrate of the stream: nothing is measured
  // until the sender's bytes span a window, then their rate is.
  EXPECT_EQ(full.capture.estimatedBitrateKbps, 0);
  stats.encodedBitrateKbps = 1500;
  EXPECT_EQ(stats.makeStatsResponse(snapshot).capture.estimatedBitrateKbps, 1500);
  stats.encodedBitrateKbps.reset();
  EXPECT_EQ(full.capture.droppedFrames, 30);
  EXPECT_EQ(full.connection.packetLossPercent, 5.0);
  EXPECT_EQ(full.connection.roundTripTimeMs, 12.5);
  EXPECT_EQ(full.connection.availableOutgoingBitrateKbps, 2500.0);

  snapshot.packetsLost = 0;
  snapshot.packetsReceived = 0;
  EXPECT_EQ(stats.makeStatsResponse(snapshot).connection.packetLossPercent, std::nullopt);

  // A sending peer: no received count, the viewer's latest report gives the share lost.
  WebRTCStatsSnapshot sending;
  sending.packetsLost = 40;
  sending.fractionLost = 0.0625;
  auto sent = stats.makeStatsResponse(sending);
  EXPECT_EQ(sent.connection.packetsLost, 40);
  EXPECT_EQ(sent.connection.packetsReceived, std::nullopt);
  EXPECT_EQ(sent.connection.packetLossPercent, 6.25);
  // A receiving peer's own counts stay the measure.
  snapshot.packetsLost = 5;
  snapshot.packetsReceived = 95;
  snapshot.fractionLost = 0.5;
  EXPECT_EQ(stats.makeStatsResponse(snapshot).connection.packetLossPercent, 5.0);
}

TEST(StatsAccumulator, KeepsASampleExactlyAWindowOld) {
  ViewerSession::StreamStatsAccumulator stats;
  const ViewerSession::Instant now(std::chrono::seconds(100));
  for (auto age : {1000ms, 1900ms, 2000ms, 2500ms}) stats.samples.push_back({now - age, 1});
  stats.pruneSamples(now);
  ASSERT_EQ(stats.samples.size(), 3u);
  EXPECT_EQ(stats.samples.back().timestamp, now - 2000ms);
}

TEST(FrameTally, KeepsTheNewestFramesOfTheWindowAsTheyCame) {
  using namespace std::chrono_literals;
  FrameTally tally;
  EXPECT_TRUE(tally.samples(2s).empty());
  EXPECT_EQ(tally.lastWidth(), std::nullopt);
  const FrameTally::Instant start(1h);
  // More frames than it holds: the oldest go, the rest stay in order.
  const auto total = static_cast<std::int64_t>(FrameTally::kCapacity) + 10;
  for (std::int64_t index = 0; index < total; ++index) tally.note(4, 2, index, start + index * 1ms);
  auto samples = tally.samples(1h);
  ASSERT_EQ(samples.size(), FrameTally::kCapacity);
  EXPECT_EQ(samples.front().bytes, 10);
  EXPECT_EQ(samples.back().bytes, total - 1);
  EXPECT_EQ(samples.back().arrival, start + (total - 1) * 1ms);
  // The window is measured from the newest frame; one exactly a window older stays.
  samples = tally.samples(5ms);
  ASSERT_EQ(samples.size(), 6u);
  EXPECT_EQ(samples.front().bytes, total - 6);
  EXPECT_EQ(tally.lastWidth(), 4);
  EXPECT_EQ(tally.lastHeight(), 2);
}

TEST(SenderStatsLine, FormatsEachValueOrADash) {
  WebRTCStatsSnapshot snapshot;
  EXPECT_EQ(ViewerSession::senderStatsLine("S", snapshot),
            "sender stats session=S outFps=- outSize=- encoded=- sent=- bytes=- avail=- reason=- encoder=-");
  snapshot.outboundFramesPerSecond = 59.94;
  snapshot.outboundFrameWidth = 592;
  snapshot.outboundFrameHeight = 1280;
  snapshot.framesEncoded = 10;
  snapshot.framesSent = 9;
  snapshot.outboundBytesSent = 0;
  snapshot.availableOutgoingBitrateBps = 2'499'999.6;
  snapshot.qualityLimitationReason = "bandwidth";
  snapshot.encoderImplementation = "vp8enc";
  EXPECT_EQ(ViewerSession::senderStatsLine(std::string(130, 's'), snapshot),
            "sender stats session=" + std::string(128, 's') +
                "... outFps=59.9 outSize=592x1280 encoded=10 sent=9 bytes=0 avail=2500000 reason=bandwidth "
                "encoder=vp8enc");
}

// ---- Lifecycle and signaling

TEST_F(ViewerSessionTest, ByeGoesToTheHostAndAnEndedViewerIgnoresTheViewer) {
  start();
  SignalingSocket sent;
  onStrand([viewer = viewer, send = sent.send()] { viewer->attachSignaling(send); });
  run(viewer->handleSignaling(SignalingMessage::bye()));
  EXPECT_THAT(host->asked(), ElementsAre("left S1"));

  onStrand([viewer = viewer] { viewer->end(); });
  run(viewer->handleSignaling(SignalingMessage::offer({.sdp = "v=0\r\n"})));
  run(viewer->sayBye());  // the socket is still attached: a host's own close tells it
  EXPECT_EQ(sent.count(), 1);
  EXPECT_THAT(onMain([peer = peers->lastPeer()] { return peer->localDescriptions; }), IsEmpty());
  EXPECT_THAT(host->asked(), ElementsAre("left S1"));
}

TEST_F(ViewerSessionTest, ASocketAttachedBeforeTheViewerOpensIsNotKept) {
  start({}, false);
  SignalingSocket sent;
  onStrand([viewer = viewer, send = sent.send()] { viewer->attachSignaling(send); });
  run(viewer->sayBye());
  EXPECT_EQ(sent.count(), 0);
}

// ---- Statistics and limits

TEST_F(ViewerSessionTest, FramesAndTheCapturesModeMakeTheStatistics) {
  start();
  onStrand([viewer = viewer] { viewer->noteCaptureUnavailable("pure capture failed: gone"); });
  // The frames come on the capture's thread, into the viewer's sink.
  auto sink = onStrand([viewer = viewer] { return viewer->frameSink(); });
  ASSERT_TRUE(sink);
  sink->pushFrame(frameOf(8, 4), 1, clock.now() - 3s);  // older than the window at the read
  sink->pushFrame(frameOf(8, 4), 2, clock.now());
  sink->pushFrame(frameOf(16, 8), 3, clock.now());
  auto response = run(viewer->stats());
  EXPECT_EQ(response.sessionId, "S1");
  EXPECT_EQ(response.udid, "U1");
  EXPECT_EQ(response.capture.captureMode, "unavailable");
  EXPECT_EQ(response.capture.captureError, "pure capture failed: gone");
  EXPECT_EQ(response.capture.width, 16);
  EXPECT_EQ(response.capture.height, 8);
  EXPECT_EQ(state().stats.samples.size(), 2u);

  // A replacement by the framebuffer capture clears the error; another keeps it.
  onStrand([viewer = viewer] { viewer->noteCaptureMode(SimulatorCapture::Mode::window); });
  EXPECT_EQ(run(viewer->stats()).capture.captureError, "pure capture failed: gone");
  onStrand([viewer = viewer] { viewer->noteCaptureMode(SimulatorCapture::Mode::iosurface); });
  response = run(viewer->stats());
  EXPECT_EQ(response.capture.captureError, std::nullopt);
  EXPECT_TRUE(response.capture.pureCaptureAvailable);
}

TEST_F(ViewerSessionTest, TargetsAreCappedByTheViewersCeilings) {
  start({.fps = 30, .maxDimension = 1280, .maxBitrateBps = 4'000'000});
  const StreamConfiguration running{.fps = 30, .maxDimension = 1280};
  const struct {
    std::optional<std::int64_t> fps, maxDimension;
    std::optional<std::int64_t> expectedFps, expectedDimension;  // absent: no change
  } cases[] = {
      {60, std::nullopt, std::nullopt, std::nullopt},  // capped back to what runs
      {15, std::nullopt, 15, 1280},
      {std::nullopt, 720, 30, 720},
      {std::nullopt, 4000, std::nullopt, std::nullopt},
  };
  for (const auto& testCase : cases) {
    auto target = onStrand([viewer = viewer, running, testCase] {
      return viewer->targetCapture(running, testCase.fps, testCase.maxDimension);
    });
    EXPECT_EQ(target.has_value(), testCase.expectedFps.has_value());
    if (!target || !testCase.expectedFps) continue;
    EXPECT_EQ(target->fps, *testCase.expectedFps);
    EXPECT_EQ(target->maxDimension, testCase.expectedDimension);
  }

  run(viewer->retargetSender(9'000'000, 60));
  EXPECT_EQ(state().currentMaxBitrateBps, 4'000'000);
  EXPECT_EQ(state().stats.targetFps, 30);
  EXPECT_THAT(linesStartingWith("signalingV2: capped sender target"),
              ElementsAre("signalingV2: capped sender target (session=S1 bps=9000000->4000000 fps=60->30)"));
}

TEST_F(ViewerSessionTest, AnAdaptiveRoundNeedsTheSimulatorsRunningCapture) {
  start();
  run(viewer->adaptiveTick());
  EXPECT_EQ(state().currentMaxFramerate, 30);  // nothing runs: the round changed nothing
  onStrand([this] { host->capture = SimulatorCapture::State{.udid = "U1", .configuration = {.fps = 30}}; });
  run(viewer->adaptiveTick());
  // No frames came: the round lowers the sender and asks for a key frame.
  EXPECT_LT(state().currentMaxFramerate.value_or(30), 30);
  EXPECT_TRUE(state().lastKeyframeRequestAt.has_value());

  // The loop runs every period until the viewer ends.
  onStrand([viewer = viewer] { viewer->startAdaptiveLoop(); });
  EXPECT_TRUE(onStrand([viewer = viewer] { return viewer->hasAdaptiveLoop(); }));
  ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
  onStrand([viewer = viewer] { viewer->end(); });
  EXPECT_FALSE(onStrand([viewer = viewer] { return viewer->hasAdaptiveLoop(); }));
  ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 0; }));
}

// ---- Control inbox

TEST_F(ViewerSessionTest, CommandsAreHandledInArrivalOrderAndBeyondTheBoundDropped) {
  start();
  const auto token = run(controlLocks->acquire("U1", "client-S1"))->token;
  auto gate = std::make_shared<StartGate>(executor());
  simctl->gateNext = gate;
  // The first one waits at simctl; two wait in the inbox; the fourth is dropped.
  for (std::int64_t ts : {1, 2, 3, 4}) onMain([channel = control, bytes = tap(ts, token)] { channel->receive(bytes); });
  ASSERT_TRUE(eventually([&] { return gate->entered(); }));
  gate->release();
  ASSERT_TRUE(eventually([&] { return acks().size() == 3; }));
  EXPECT_THAT(simctl->timestamps(), ElementsAre(1, 2, 3));
  EXPECT_THAT(linesStartingWith("control message dropped"),
              ElementsAre("control message dropped: queue full (session=S1 dropped=1)"));
  EXPECT_THAT(host->asked(), ElementsAre("interacted U1 interaction_received", "bounds U1",
                                         "interacted U1 interaction_received", "bounds U1",
                                         "interacted U1 interaction_received", "bounds U1"));
}

TEST_F(ViewerSessionTest, CommandsBeforeTheViewerOpensOrAfterItEndsGetNoAnswer) {
  start({}, false);
  run(viewer->handleControlMessage(tap(1, std::nullopt)));
  onStrand([viewer = viewer, made = stream] {
    viewer->open(made);
    viewer->end();
  });
  run(viewer->handleControlMessage(tap(2, std::nullopt)));
  EXPECT_THAT(acks(), IsEmpty());
  EXPECT_THAT(host->asked(), IsEmpty());
  EXPECT_THAT(simctl->calls(), IsEmpty());
}

// ---- Log pump

TEST_F(ViewerSessionTest, ThePumpForwardsLinesUntilStoppedAndGivesItsSubscriptionBack) {
  start();
  auto channel = onMain([peer = peers->lastPeer()] { return peer->openRemoteDataChannel("tessaran.adaptive_v2"); });
  auto subscription = run(streamer->subscribe("U1", std::nullopt));
  onStrand([viewer = viewer, subscription] { viewer->startLogPump(subscription); });
  streamer->write(0, {"first"});
  ASSERT_TRUE(eventually([&] { return onMain([channel] { return channel->sentMessages.size(); }) == 1; }));
  EXPECT_THAT(onMain([channel] { return textOf(channel->sentMessages[0]); }), ::testing::HasSubstr("first"));

  onStrand([viewer = viewer] { viewer->end(); });
  EXPECT_FALSE(onStrand([viewer = viewer] { return viewer->hasLogPump(); }));
  ASSERT_TRUE(eventually([&] { return streamer->unsubscribed().size() == 1; }));
  EXPECT_THAT(streamer->unsubscribed(), ElementsAre("U1 " + subscription.id));
}

TEST_F(ViewerSessionTest, APumpWhoseLinesEndedIsOverAndTheNextStartRunsAFreshOne) {
  start();
  auto channel = onMain([peer = peers->lastPeer()] { return peer->openRemoteDataChannel("tessaran.adaptive_v2"); });
  auto first = run(streamer->subscribe("U1", std::nullopt));
  onStrand([viewer = viewer, first] { viewer->startLogPump(first); });
  EXPECT_TRUE(onStrand([viewer = viewer] { return viewer->hasLogPump(); }));
  // The simulator's log ends the lines by itself: the pump is over, not running.
  first.lines->finish(SimulatorLogStreamer::End::finished());
  ASSERT_TRUE(eventually([&] { return !onStrand([viewer = viewer] { return viewer->hasLogPump(); }); }));

  // A new subscription starts a pump again, which forwards its lines.
  auto second = run(streamer->subscribe("U1", std::nullopt));
  onStrand([viewer = viewer, second] { viewer->startLogPump(second); });
  EXPECT_TRUE(onStrand([viewer = viewer] { return viewer->hasLogPump(); }));
  streamer->write(1, {"again"});
  ASSERT_TRUE(eventually([&] { return onMain([channel] { return channel->sentMessages.size(); }) == 1; }));
  EXPECT_THAT(onMain([channel] { return textOf(channel->sentMessages[0]); }), ::testing::HasSubstr("again"));
  // The first subscription was given back when the second took its place.
  ASSERT_TRUE(eventually([&] { return streamer->unsubscribed().size() == 1; }));
  EXPECT_THAT(streamer->unsubscribed(), ElementsAre("U1 " + first.id));
}

}  // namespace
}  // namespace tessaran::testing::streaming
