// A simulator's capture on its own: the start shared by its viewers, the
// frames it hands to its sinks, the watchdog's checks and fallbacks, and its
// texts.
// The end-to-end paths through the session manager are in
// host_webrtc_session_manager_capture_test.cpp.
#include "host_services/simulator_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "host_services/capture_fallback.h"
#include "host_services/support/fake_captures.h"
#include "host_services/support/manual_sleeper.h"
#include "host_services/support/webrtc_log.h"

namespace tessaran::testing::streaming {
namespace {

using ::testing::ElementsAre;

std::exception_ptr failure(const char* text) { return std::make_exception_ptr(std::runtime_error(text)); }

// A viewer's end of the frames: what reached it, and what it says it dropped.
class RecordingSink : public SimulatorCapture::Sink {
 public:
  void pushFrame(const PixelBufferRef&, std::int64_t timestampNs, SimulatorCapture::Instant) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(timestampNs);
  }
  std::uint64_t droppedFrameCount() const override { return dropped; }
  std::vector<std::int64_t> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::atomic<std::uint64_t> dropped = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> frames_;
};

// The simulator's viewers as the capture sees them: what it told them.
class FakeViewers final : public SimulatorCapture::Viewers {
 public:
  bool watching(const std::string&) const override { return watched; }
  asio::awaitable<void> captureReplaced(std::string udid, CaptureMode mode, std::string error) override {
    std::lock_guard lock(mutex_);
    told_.push_back("replaced " + udid + " " + std::string(SimulatorCapture::modeText(mode)) + ": " + error);
    co_return;
  }
  asio::awaitable<void> captureUnavailable(std::string udid, std::string message) override {
    std::lock_guard lock(mutex_);
    told_.push_back("unavailable " + udid + ": " + message);
    co_return;
  }
  std::vector<std::string> told() const {
    std::lock_guard lock(mutex_);
    return told_;
  }
  std::atomic<bool> watched = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> told_;
};

// One SimulatorCapture of "U1" on fake captures, with its clock and sleeps on
// a ManualClock; the io_context runs on two threads of the fixture.
class SimulatorCaptureTest : public ::testing::Test {
 private:
  // Declared first so that it goes last: timers of the members below belong to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::array<std::thread, 2> threads_;
  Strand strand_;

 protected:
  SimulatorCaptureTest() : work_(asio::make_work_guard(io_)), strand_(asio::make_strand(io_.get_executor())) {
    LogSystem::flush();
    managerLog().clear();
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }

  ~SimulatorCaptureTest() override {
    if (capture) run(capture->release());
    // The release cancelled the watchdog; its sleep ends on the threads.
    eventually([&] { return sleeper.sleeping() == 0; }, 5s);
    capture.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  void build(CaptureBackendPreference preference = CaptureBackendPreference::automatic) {
    capture = SimulatorCapture::create("U1",
                                       {.strand = strand_,
                                        .mainStrand = asio::make_strand(io_.get_executor()),
                                        .captures = captures,
                                        .preference = preference,
                                        .telemetryEngine = [] { return std::shared_ptr<TelemetryEngine>(); },
                                        .clock = clock.source(),
                                        .sleep = sleeper.function(),
                                        .environment = [](std::string_view) { return std::optional<std::string>(); }},
                                       viewers);
    addSink(sink);
  }
  template <class Body>
  std::invoke_result_t<Body&> onStrand(Body body) {
    return run(runOnStrand(strand_, std::move(body)));
  }
  void addSink(std::shared_ptr<SimulatorCapture::Sink> added) {
    onStrand([capture = capture, added] { capture->addSink(added); });
  }
  void removeSink(std::shared_ptr<SimulatorCapture::Sink> removed) {
    onStrand([capture = capture, removed] { capture->removeSink(removed); });
  }

  // Starts one operation of the capture on its strand.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> awaitable) {
    return asio::co_spawn(strand_, std::move(awaitable), asio::use_future);
  }
  // Awaits one operation of the capture on its strand.
  template <class T>
  T run(asio::awaitable<T> awaitable) {
    return spawn(std::move(awaitable)).get();
  }

  SimulatorCapture::State share(StreamConfiguration configuration = {},
                                std::optional<std::uint32_t> windowID = std::nullopt) {
    return run(capture->share(windowID, [configuration] { return configuration; }));
  }
  std::optional<SimulatorCapture::State> running() {
    return run(runOnStrand(strand_, [capture = capture] { return capture->running(); }));
  }
  bool hasWatchdog() {
    return run(runOnStrand(strand_, [capture = capture] { return capture->hasWatchdog(); }));
  }
  // Once the watchdog sleeps, moves the manual clock, waking it when due.
  void advance(std::chrono::nanoseconds by) {
    ASSERT_TRUE(eventually([&] { return sleeper.sleepingAhead() > 0; }));
    sleeper.advance(by);
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  ManualClock clock;
  ManualSleeper sleeper{clock};
  std::shared_ptr<FakeCaptureFactory> captures = std::make_shared<FakeCaptureFactory>();
  std::shared_ptr<FakeViewers> viewers = std::make_shared<FakeViewers>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<SimulatorCapture> capture;
};

// ---- The shared start

TEST_F(SimulatorCaptureTest, ASecondShareWaitsForTheStartUnderWayAndSharesItsCapture) {
  build();
  auto gate = std::make_shared<StartGate>(executor());
  captures->gateNext = gate;
  auto first = spawn(capture->share(std::nullopt, [] { return StreamConfiguration{.fps = 30}; }));
  ASSERT_TRUE(eventually([&] { return gate->entered(); }));
  // The second caller's configuration is never read: it shares the first start.
  auto second = spawn(capture->share(std::nullopt, [] { return StreamConfiguration{.fps = 60}; }));
  gate->release();
  const auto started = first.get();
  const auto shared = second.get();
  EXPECT_EQ(captures->made().size(), 1u);
  EXPECT_EQ(shared.capture, started.capture);
  EXPECT_EQ(shared.configuration.fps, 30);
  EXPECT_EQ(running()->capture, started.capture);
  EXPECT_TRUE(hasWatchdog());
}

TEST_F(SimulatorCaptureTest, AFailedStartLeavesNothingRunningAndTheNextShareStartsAgain) {
  build(CaptureBackendPreference::iosurface);
  captures->failNext[CaptureMode::iosurface] = failure("no frames here");
  EXPECT_THROW(share(), CaptureError);
  EXPECT_FALSE(running());
  EXPECT_FALSE(hasWatchdog());
  share();
  EXPECT_EQ(captures->made().size(), 2u);
  EXPECT_EQ(running()->captureMode, CaptureMode::iosurface);
}

// ---- Frames

TEST_F(SimulatorCaptureTest, FramesReachTheSinksInOrderAndAfterAReleaseGoNowhere) {
  build();
  share();
  auto framebuffer = captures->last();
  clock.advance(1s);
  framebuffer->deliver(frameOf(8, 4), 100);
  ASSERT_TRUE(eventually([&] { return sink->frames().size() == 1; }));
  framebuffer->deliver(frameOf(8, 4), 200, false);
  ASSERT_TRUE(eventually([&] { return sink->frames().size() == 2; }));
  EXPECT_THAT(sink->frames(), ElementsAre(100, 200));
  EXPECT_THAT(linesStartingWith("capture first frame"),
              ElementsAre("capture first frame (udid=U1 mode=iosurface size=8x4 bytes=128)"));
  EXPECT_EQ(running()->lastFrameAt, clock.now());
  EXPECT_EQ(running()->lastContentFrameAt, clock.now());

  run(capture->release());
  EXPECT_EQ(framebuffer->stops, 1);
  EXPECT_FALSE(hasWatchdog());
  framebuffer->deliver(frameOf(8, 4), 300);
  EXPECT_FALSE(running());
  EXPECT_EQ(capture->sinkCount(), 0u);
  EXPECT_THAT(sink->frames(), ElementsAre(100, 200));
}

// A sink that notes a frame pushed into it after its removal returned; each
// push takes a while, so that removals meet frames on their way in.
class LateSink final : public RecordingSink {
 public:
  void pushFrame(const PixelBufferRef& frame, std::int64_t timestampNs, SimulatorCapture::Instant arrival) override {
    if (removed) lateFrames.fetch_add(1);
    RecordingSink::pushFrame(frame, timestampNs, arrival);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::atomic<bool> removed = false;
  std::atomic<int> lateFrames = 0;
};

// Sinks come and go on the strand while the capture's thread pushes frames
// without pause: once a removal returns the sink gets nothing more, the
// others go on getting every frame, and the removed sink is let go.
TEST_F(SimulatorCaptureTest, ARemovedSinkGetsNoFrameOnceItsRemovalReturns) {
  build();
  share();
  auto framebuffer = captures->last();
  std::atomic<bool> delivering = true;
  std::atomic<std::int64_t> delivered = 0;
  std::thread captureThread([&] {
    while (delivering) framebuffer->deliver(frameOf(2, 2), delivered.fetch_add(1) + 1);
  });
  for (int round = 0; round < 20; ++round) {
    auto late = std::make_shared<LateSink>();
    addSink(late);
    ASSERT_TRUE(eventually([&] { return !late->frames().empty(); }));
    onStrand([capture = capture, late] {
      capture->removeSink(late);
      late->removed = true;
    });
    const auto seen = sink->frames().size();
    ASSERT_TRUE(eventually([&] { return sink->frames().size() > seen + 2; }));  // frames went on meanwhile
    EXPECT_EQ(late->lateFrames, 0);
    const std::weak_ptr<LateSink> gone = late;
    late.reset();
    ASSERT_TRUE(eventually([&] { return gone.expired(); }));
  }
  delivering = false;
  captureThread.join();
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(delivered.load()));
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
  EXPECT_EQ(capture->sinkCount(), 1u);
}

// The count is the sinks' own: those present now and those removed, whose
// count stays with the capture.
TEST_F(SimulatorCaptureTest, TheReplacedFramesAreTheSinksDropsSinceTheCaptureWasMade) {
  build();
  share();
  auto other = std::make_shared<RecordingSink>();
  addSink(other);
  sink->dropped = 3;
  other->dropped = 4;
  EXPECT_EQ(capture->replacedFrameCount(), 7u);
  removeSink(other);
  removeSink(other);  // a second removal changes nothing
  other->dropped = 40;  // what it drops after its removal is not the capture's
  EXPECT_EQ(capture->replacedFrameCount(), 7u);
  run(capture->release());
  EXPECT_EQ(capture->replacedFrameCount(), 7u);
}

// ---- Reconfiguring

TEST_F(SimulatorCaptureTest, ARestartWhoseViewersLeftStopsItsNewCapture) {
  build();
  share({.fps = 30});
  run(capture->reconfigure({.fps = 30}));
  EXPECT_EQ(captures->made().size(), 1u);  // nothing of the capture's own changed

  auto gate = std::make_shared<StartGate>(executor());
  captures->gateNext = gate;
  auto restarting = spawn(capture->reconfigure({.fps = 15}));
  ASSERT_TRUE(eventually([&] { return gate->entered(); }));
  viewers->watched = false;
  gate->release();
  restarting.get();
  ASSERT_EQ(captures->made().size(), 2u);
  EXPECT_EQ(captures->made()[0]->stops, 1);
  EXPECT_EQ(captures->made()[1]->stops, 1);
  EXPECT_FALSE(running());
  EXPECT_FALSE(hasWatchdog());
}

TEST_F(SimulatorCaptureTest, AFailedRestartTellsTheViewers) {
  build(CaptureBackendPreference::iosurface);
  share({.fps = 30});
  captures->failNext[CaptureMode::iosurface] = failure("gone");
  run(capture->reconfigure({.fps = 15}));
  EXPECT_FALSE(running());
  EXPECT_THAT(viewers->told(), ElementsAre("unavailable U1: pure capture failed: gone"));
  EXPECT_THAT(webrtcLines(), ::testing::Contains("capture reconfigure failed (udid=U1): pure capture failed: gone"));
}

// ---- Fallbacks

TEST_F(SimulatorCaptureTest, AStalledWindowIsReplacedAndTheViewersAreTold) {
  build(CaptureBackendPreference::window);
  share({.fps = 30}, 4);
  advance(2s);
  advance(2s);
  ASSERT_TRUE(eventually([&] { return !viewers->told().empty(); }));
  EXPECT_THAT(viewers->told(), ElementsAre("replaced U1 window-polling: window stalled"));
  EXPECT_EQ(running()->captureMode, CaptureMode::windowPolling);
  EXPECT_EQ(running()->captureError, "window stalled");
  EXPECT_EQ(captures->made()[0]->stops, 1);

  // Its work done, the watchdog is over: it does not watch a polling capture.
  ASSERT_TRUE(eventually([&] { return !hasWatchdog(); }));
  // A restart of the capture (a new frame rate) starts a watchdog again.
  run(capture->reconfigure({.fps = 15}));
  EXPECT_TRUE(hasWatchdog());
}

TEST_F(SimulatorCaptureTest, WhenNoFallbackStartsTheViewersAreToldItIsUnavailable) {
  build(CaptureBackendPreference::window);
  share({.fps = 30}, 4);
  captures->failAlways[CaptureMode::windowPolling] = failure("window gone");
  captures->failAlways[CaptureMode::simctlScreenshot] = failure("simctl gone");
  advance(2s);
  advance(2s);
  ASSERT_TRUE(eventually([&] { return !viewers->told().empty(); }));
  EXPECT_THAT(viewers->told(), ElementsAre("unavailable U1: window capture stalled"));
  EXPECT_EQ(running()->captureMode, CaptureMode::unavailable);
  EXPECT_EQ(running()->captureError, "window capture stalled");
  EXPECT_EQ(captures->modes(),
            (std::vector{CaptureMode::window, CaptureMode::windowPolling, CaptureMode::simctlScreenshot}));
}

// ---- Texts

TEST(SimulatorCaptureTexts, AreSanitisedWithTheirLimits) {
  const std::runtime_error blank("  \n ");
  const std::runtime_error detailed("framebuffer\tgone");
  EXPECT_EQ(SimulatorCapture::errorText(CaptureError::pureCaptureUnavailable()), "pure capture unavailable on host");
  EXPECT_EQ(SimulatorCapture::errorText(blank), "pure capture failed: unknown error");
  EXPECT_EQ(SimulatorCapture::iosurfaceFallbackFailureText("U-1", detailed),
            "iosurface fallback failed (udid=U-1): framebuffer?gone");
  EXPECT_EQ(SimulatorCapture::reconfigureFailureText("", detailed),
            "capture reconfigure failed (udid=unknown error): framebuffer?gone");
  EXPECT_EQ(SimulatorCapture::iosurfaceFallbackFailureText(std::string(70, 'u'), detailed),
            "iosurface fallback failed (udid=" + std::string(64, 'u') + "...): framebuffer?gone");
}

// ---- Watchdog

// One check of the watchdog: a frame (and perhaps an interaction just before
// it) at the start, then the first check after `checkAt`.
struct WatchdogCase {
  const char* name;
  std::optional<std::string> backend;  // "window" streams window 4; absent: the framebuffer
  bool interaction = false;
  bool contentFrame = true;
  std::chrono::milliseconds checkAt{2000};
  bool stalled = false;
};

void PrintTo(const WatchdogCase& testCase, std::ostream* out) { *out << testCase.name; }

class WatchdogCheck : public SimulatorCaptureTest, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WatchdogCheck, JudgesTheFramesAtTheEdges) {
  const WatchdogCase& testCase = GetParam();
  build(testCase.backend ? CaptureBackendPreference::window : CaptureBackendPreference::automatic);
  share({.fps = 30}, testCase.backend ? std::optional<std::uint32_t>(4) : std::nullopt);
  const CaptureMode watched = running()->captureMode;
  if (testCase.interaction) run(capture->noteInteraction("interaction_received", 15));
  captures->last()->deliver(frameOf(2, 2), 1, testCase.contentFrame);
  ASSERT_TRUE(eventually([&] { return sink->frames().size() == 1; }));

  ASSERT_TRUE(eventually([&] { return sleeper.sleepingAhead() > 0; }));
  const auto sleeps = sleeper.sleepsStarted();
  sleeper.advance(testCase.checkAt);
  // Checked: either asleep again or served by the fallback.
  ASSERT_TRUE(eventually([&] { return sleeper.sleepsStarted() > sleeps || running()->captureMode != watched; }));
  EXPECT_EQ(running()->captureMode != watched, testCase.stalled);
  EXPECT_EQ(linesStartingWith("capture stalled").size(), testCase.stalled ? 1u : 0u)
      << ::testing::PrintToString(webrtcLines());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchdogCheck,
    ::testing::Values(
        WatchdogCase{.name = "aFrameJustUnderTheTimeoutOldIsRecent", .backend = "window", .checkAt = 2999ms},
        WatchdogCase{.name = "aFrameTheTimeoutOldIsStalled", .backend = "window", .checkAt = 3000ms, .stalled = true},
        WatchdogCase{.name = "aFramebufferFrameTheTimeoutOldIsStalled", .checkAt = 3000ms, .stalled = true},
        // Due after 2 s, the check came a whole frame timeout late: the host
        // could not run, and frames may wait behind the check.
        WatchdogCase{.name = "aCheckATimeoutLateJudgesNothing", .backend = "window", .checkAt = 5000ms},
        WatchdogCase{.name = "aCheckJustUnderATimeoutLateJudges", .backend = "window", .checkAt = 4999ms, .stalled = true},
        WatchdogCase{.name = "contentAtTheInstantOfTheInteractionIsNotAStall", .interaction = true},
        WatchdogCase{.name = "noContentSinceTheInteractionIsAStall",
                     .interaction = true,
                     .contentFrame = false,
                     .stalled = true}),
    [](const ::testing::TestParamInfo<WatchdogCase>& info) { return std::string(info.param.name); });

// A late check starts the judgement again from its own instant: a capture
// that then sends nothing is still found stalled, a frame timeout later.
TEST_F(SimulatorCaptureTest, AfterALateCheckAStallIsFoundATimeoutLater) {
  build(CaptureBackendPreference::window);
  share({.fps = 30}, 4);
  advance(20s);  // the host starved for 20 s: no judgement
  advance(2s);   // 2 s of the new window: recent
  ASSERT_TRUE(eventually([&] { return sleeper.sleepingAhead() > 0; }));
  EXPECT_TRUE(viewers->told().empty());
  EXPECT_EQ(running()->captureMode, CaptureMode::window);
  advance(2s);  // 4 s without a frame
  ASSERT_TRUE(eventually([&] { return !viewers->told().empty(); }));
  EXPECT_THAT(viewers->told(), ElementsAre("replaced U1 window-polling: window stalled"));
}

TEST(CaptureFallback, PollsTheWindowOnlyWhenAWindowIsPreferredAndKnown) {
  using Preference = CaptureBackendPreference;
  constexpr std::optional<std::uint32_t> kNoWindow;
  const std::vector<CaptureMode> pollingThenSimctl{CaptureMode::windowPolling, CaptureMode::simctlScreenshot};
  const std::vector<CaptureMode> simctlOnly{CaptureMode::simctlScreenshot};
  const struct {
    const char* name;
    Preference preference;
    std::optional<std::uint32_t> windowID;
    std::vector<CaptureMode> expected;
  } cases[] = {
      {"window with its id", Preference::window, 4, pollingThenSimctl},
      {"window polling with its id", Preference::windowPolling, 4, pollingThenSimctl},
      // A window preference whose framebuffer capture stalled before a window was known.
      {"window without an id", Preference::window, kNoWindow, simctlOnly},
      {"window polling without an id", Preference::windowPolling, kNoWindow, simctlOnly},
      // The framebuffer and automatic preferences never turn to the window backends.
      {"automatic with a window", Preference::automatic, 4, simctlOnly},
      {"framebuffer with a window", Preference::iosurface, 4, simctlOnly},
      {"simctl with a window", Preference::simctlScreenshot, 4, simctlOnly},
      {"automatic without a window", Preference::automatic, kNoWindow, simctlOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captureFallbackModes(c.preference, c.windowID), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessaran::testing::streaming
