/*
 * Exercises the access gate in front of screen capture, the size and pace arithmetic, and window
 * listing and capture against a private Xvfb server. The gate tests inject a counting probe, so
 * they need no display. The fixture tests draw one 120 x 240 window; a session grabs its pixels
 * and hands frames to recorder_, which the test thread waits on. Session calls go through
 * runtime_.await, which passes on their exceptions. Member order in the fixture matters, because
 * frames may still arrive during teardown.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "host_core/capture_test_support.h"
#include "host_core/host_polling_window_capture_session.h"
#include "host_core/host_thumbnail_error.h"
#include "host_core/host_window_capture_session.h"
#include "host_core/screen_capture_window_source.h"
#include "support/log_capture.h"
#include "support/process_resources.h"
#include "support/xvfb_server.h"

namespace tessaran::testing {
namespace {

using namespace std::chrono_literals;

TEST(ScreenCaptureAccessGate, AccessSeenOnceIsKept) {
  int probes = 0;
  // The first argument is the owner's off switch; the probe returns nothing when access is granted
  // and a reason string when it is refused.
  ScreenCaptureAccessGate gate(false, [&] {
    ++probes;
    return std::optional<std::string>();
  });
  EXPECT_TRUE(gate.ensureAccess());
  EXPECT_TRUE(gate.ensureAccess());
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(gate.hasObservedAccess());
  EXPECT_FALSE(gate.hasShownSystemDialogThisSession());
}

TEST(ScreenCaptureAccessGate, RefusalIsReportedOnceAndProbedAgainEachTime) {
  int probes = 0;
  ScreenCaptureAccessGate gate(false, [&] {
    ++probes;
    return std::optional<std::string>("no display");
  });
  EXPECT_FALSE(gate.ensureAccess());
  EXPECT_TRUE(gate.hasShownSystemDialogThisSession());
  // Refusals are not remembered, so this second call runs the probe again and can notice access
  // granted in the meantime.
  EXPECT_FALSE(gate.ensureAccess());
  EXPECT_EQ(probes, 2);
  EXPECT_FALSE(gate.hasObservedAccess());

  int switchedOffProbes = 0;
  ScreenCaptureAccessGate switchedOff(true, [&] {
    ++switchedOffProbes;
    return std::optional<std::string>();
  });
  EXPECT_FALSE(switchedOff.ensureAccess());
  EXPECT_EQ(switchedOffProbes, 0);  // the owner's switch wins over a display that would answer
}

TEST(ScreenCaptureAccessGate, CallersDuringAProbeShareItsAnswer) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> probes{0};
  ScreenCaptureAccessGate gate(false, [&] {
    // Only the first probe signals and blocks; a second set_value on the same promise would throw.
    if (probes.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    return std::optional<std::string>("refused");
  });
  auto first = std::async(std::launch::async, [&] { return gate.ensureAccess(); });
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return gate.ensureAccess(); });
  std::this_thread::sleep_for(20ms);  // lets the second caller reach the wait (the outcome does not depend on it)
  release.set_value();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  // One probe if the second caller joined the wait, two if it arrived after the release, since a
  // refusal is not kept; either way both callers get false.
  EXPECT_LE(probes.load(), 2);
}

// The size is scaled first and then shrunk so the longer side fits the maximum: 400 x 860 at scale
// 2 is 800 x 1720, and 1280 / 1720 brings the width to 595.3, giving 595. A missing or zero
// maximum means no limit. No side drops below one pixel: 5000 x 1 limited to 100 has a height of
// 0.02, raised to 1.
TEST(ScreenshotPixelSize, AppliesScaleAndMaximum) {
  struct Case {
    double width, height, scale;
    std::optional<std::int64_t> maxDimension;
    PixelDimensions expected;
  };
  for (auto [width, height, scale, maxDimension, expected] :
       std::vector<Case>{{400, 860, 2, 1280, {595, 1280}},
                         {400, 860, 2, std::nullopt, {800, 1720}},
                         {393, 852, 1, std::nullopt, {393, 852}},
                         {393, 852, 1, 852, {393, 852}},
                         {393, 852, 1, 0, {393, 852}},
                         {0.2, 0.2, 1, std::nullopt, {1, 1}},
                         {5000, 1, 1, 100, {100, 1}}}) {
    WindowInfo window{.bounds = {.width = width, .height = height}};
    EXPECT_EQ(screenshotPixelSize(window, scale, maxDimension), expected) << width << "x" << height;
  }
}

// The interval is 1000 / fps cut to whole milliseconds, so 7 fps gives 142 and not 143. Rates
// below 1 count as 1 fps and rates above 60 as 60, which is why 100 also gives 16 ms.
TEST(PollingWindowPace, IntervalsAndClamps) {
  struct Case {
    int fps;
    std::chrono::milliseconds interval;
  };
  for (auto [fps, interval] : std::vector<Case>{{60, 16ms}, {30, 33ms}, {7, 142ms}, {0, 1000ms}, {-1, 1000ms}, {100, 16ms}})
    EXPECT_EQ(HostPollingWindowCaptureSession::frameInterval(fps), interval) << fps;
  asio::io_context context;
  auto session = HostPollingWindowCaptureSession::make({asio::make_strand(context.get_executor()), context.get_executor()},
                                                       1, {.fps = 100}, nullptr,
                                                       {"", std::make_shared<ScreenCaptureAccessGate>(true, nullptr)});
  // The configuration keeps the requested 100 and only the interval is capped, whereas setFps
  // raises 0 to 1 before storing it.
  EXPECT_EQ(session->configuration().fps, 100);
  session->setFps(0);
  EXPECT_EQ(session->configuration().fps, 1);
  EXPECT_EQ(session->frameInterval(), 1000ms);
}

// A real engine on its own thread; what it recorded is read from its buffer.
class RecordingTelemetry {
 public:
  // Blocks the calling thread until the snapshot coroutine finishes on the pool, so calling it
  // from the pool's single thread would deadlock. Samples of other kinds are left out.
  std::vector<CaptureSample> samples() {
    std::vector<CaptureSample> captured;
    for (const auto& sample : asio::co_spawn(pool_, engine->snapshot(), asio::use_future).get()) {
      if (const auto* capture = sample.as<CaptureSample>()) captured.push_back(*capture);
    }
    return captured;
  }
  // Joining in the destructor body lets queued engine work finish while both members still exist.
  ~RecordingTelemetry() { pool_.join(); }

 private:
  // Declared before engine, whose initializer takes this pool's executor; destruction runs the
  // other way, so the engine pointer is released before the pool.
  asio::thread_pool pool_{1};

 public:
  std::shared_ptr<TelemetryEngine> engine =
      TelemetryEngine::create(pool_.get_executor(), TelemetryEngine::Role::host, 100, std::nullopt);
};

// Windows on a private X server, captured through the sessions' public API.
class WindowCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start("640x480x24");
    // GTEST_SKIP returns from here and the test body is then not run, so the tests can use window_
    // without checking it.
    if (!server_) GTEST_SKIP() << XvfbServer::kMissing;
    window_.emplace(server_->display(), 20, 10, 120, 240, "Test Phone - iOS 18.2", "com.apple.iphonesimulator");
    window_->fill(0x2040A0, 120, 240);
  }

  // Each call builds a new gate, so what one session learned about access does not carry over to
  // another.
  ScreenCaptureDisplay display(bool switchedOff = false) {
    return {server_->display(), std::make_shared<ScreenCaptureAccessGate>(switchedOff, [name = server_->display()] {
              return ScreenCaptureAccessGate::probeDisplay(name);
            })};
  }

  // Declared before window_ so that the window is destroyed while its server still runs.
  std::optional<XvfbServer> server_;
  std::optional<TestWindow> window_;
  FrameRecorder recorder_;  // outlives the runtime: a capture in flight may still deliver
  // Outlives the runtime too: a session that a capture in flight still holds
  // keeps its engine, whose strand lives in the telemetry's pool.
  std::optional<RecordingTelemetry> telemetry_;
  CaptureRuntime runtime_;
};

TEST_F(WindowCapture, TheWindowSourceListsWindowsBehindTheGate) {
  ScreenCaptureWindowSource source(asio::any_io_executor(), display());
  auto windows = source.listWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0], (WindowInfo{.windowID = window_->id(),
                                    .title = "Test Phone - iOS 18.2",
                                    .ownerBundleID = "com.apple.iphonesimulator",
                                    .bounds = {20, 10, 120, 240},
                                    .isOnScreen = true}));
  // A gate switched off gives an empty list without an error; a display that is gone makes
  // listWindows throw, as the next test checks.
  EXPECT_TRUE(ScreenCaptureWindowSource(asio::any_io_executor(), display(true)).listWindows().empty());
}

// A window list every refresh goes over one kept connection: listing again
// opens nothing; once the display is gone the connection is let go, and
// listing fails until a display answers again.
TEST_F(WindowCapture, TheWindowSourceListsOverOneKeptConnection) {
  ScreenCaptureDisplay kept = display();
  kept.kept = std::make_shared<KeptDisplayConnection>(server_->display());
  const auto beforeConnecting = ProcessResources::now();
  ScreenCaptureWindowSource source(asio::any_io_executor(), kept);
  ASSERT_EQ(source.listWindows().size(), 1u);
  EXPECT_TRUE(kept.kept->connected());
  const auto connected = ProcessResources::now();
  for (int round = 0; round < 20; ++round) ASSERT_EQ(source.listWindows().size(), 1u);
  EXPECT_LE(ProcessResources::now().descriptors, connected.descriptors);

  window_.reset();
  server_.reset();
  EXPECT_THROW(source.listWindows(), std::runtime_error);
  EXPECT_THROW(source.listWindows(), std::runtime_error);
  EXPECT_FALSE(kept.kept->connected());
  EXPECT_LE(ProcessResources::now().descriptors, beforeConnecting.descriptors);
}

TEST_F(WindowCapture, AStreamDeliversChangedFramesAndEndsWhenTheWindowGoes) {
  auto& telemetry = telemetry_.emplace();
  auto session = HostWindowCaptureSession::make(runtime_.executors(), window_->id(),
                                                {.fps = 60, .maxDimension = 120, .queueDepth = 3}, telemetry.engine,
                                                recorder_.handler(), display());
  runtime_.await(session->start());
  ASSERT_TRUE(recorder_.waitFor(1));
  auto first = recorder_.frames().front().frame;
  EXPECT_EQ(first->format(), PixelFormat::nv12VideoRange);  // no aspect ratio: NV12
  // The 120 x 240 window is halved to bring its longer side to 120.
  EXPECT_EQ(first->dimensions(), (PixelDimensions{60, 120}));

  window_->fill(0xFFFFFF, 120, 240);  // a change brings a new frame
  ASSERT_TRUE(recorder_.waitUntil([](const RecordedFrame& frame) {
    return frame.frame && frame.frame->plane(0)[0] == 235;  // white in video range
  }));

  // The live rate is held between 1 and 120: 0 becomes 1 and 240 becomes 120.
  runtime_.await(session->setFps(0));
  EXPECT_EQ(session->liveSourceFps(), 1);
  runtime_.await(session->setFps(240));
  EXPECT_EQ(session->liveSourceFps(), 120);
  {
    auto samples = telemetry.samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.front().sourceFps, 60);
    // NV12 has one luma byte per pixel and half as much chroma: 7200 + 3600 = 10800 bytes.
    EXPECT_EQ(samples.front().frameSizeBytes, 60 * 120 * 3 / 2);
  }

  window_->destroy();
  // Changing the size of a stream whose window is gone fails, but stop() must still complete and
  // leave the session not running.
  EXPECT_THROW(runtime_.await(session->setMaxDimension(50)), HostWindowCaptureError);
  runtime_.await(session->stop());
  EXPECT_FALSE(session->isRunning());
}

// A change whose grab was skipped while the consumer held the only buffer is
// grabbed as soon as the buffer is free, with nothing drawn since.
TEST_F(WindowCapture, AChangeSkippedWhileEveryBufferIsHeldIsGrabbedOnceOneIsFree) {
  LogCapture log;
  auto session = HostWindowCaptureSession::make(runtime_.executors(), window_->id(), {.fps = 60, .queueDepth = 1},
                                                nullptr, recorder_.handler(), display());
  runtime_.await(session->start());
  ASSERT_TRUE(recorder_.waitFor(1));  // the recorder holds it: no buffer is free
  window_->fill(0xFFFFFF, 120, 240);  // drawn once
  // This message proves that the change was noticed with no buffer free. Clearing the recorder
  // without waiting for it could free the buffer first, and the test would pass without a skipped
  // grab.
  ASSERT_TRUE(log.waitForMessage("capture", "window capture waits for a free buffer (window=" +
                                                 std::to_string(window_->id()) + " buffers=1)"))
      << "the change was never seen";
  EXPECT_EQ(recorder_.count(), 1u);

  recorder_.clear();  // the buffer is free again; nothing more is drawn
  ASSERT_TRUE(recorder_.waitUntil([](const RecordedFrame& frame) {
    return frame.frame && frame.frame->plane(0)[0] == 235;  // white in video range
  })) << "the skipped change was never grabbed";
  runtime_.await(session->stop());
}

// A window nothing draws in is grabbed once: a free buffer alone brings no
// frame. Ten intervals at 60 fps are the time a stream that grabbed every
// tick would take to send its second frame, and more.
TEST_F(WindowCapture, AWindowNothingDrawsInIsGrabbedOnce) {
  // With two buffers, one stays free while the recorder holds the first frame, so a lack of
  // buffers cannot explain the silence.
  auto session = HostWindowCaptureSession::make(runtime_.executors(), window_->id(), {.fps = 60, .queueDepth = 2},
                                                nullptr, recorder_.handler(), display());
  runtime_.await(session->start());
  ASSERT_TRUE(recorder_.waitFor(1));
  EXPECT_FALSE(recorder_.waitFor(2, 10 * HostPollingWindowCaptureSession::frameInterval(60)))
      << "a frame came with nothing drawn";
  EXPECT_EQ(recorder_.count(), 1u);

  window_->fill(0xFFFFFF, 120, 240);  // the stream still runs: a change is the next frame
  ASSERT_TRUE(recorder_.waitFor(2));
  auto frames = recorder_.frames();
  EXPECT_EQ(frames[1].frame->plane(0)[0], 235);  // white in video range
  runtime_.await(session->stop());
}

TEST_F(WindowCapture, WithAnAspectRatioFramesAreCutBGRA) {
  auto session = HostWindowCaptureSession::make(runtime_.executors(), window_->id(),
                                                {.fps = 30, .queueDepth = 1, .contentAspectRatio = 1.0}, nullptr,
                                                recorder_.handler(), display());
  runtime_.await(session->start());
  ASSERT_TRUE(recorder_.waitFor(1));
  auto frame = recorder_.frames().front().frame;
  EXPECT_EQ(frame->format(), PixelFormat::bgra);
  // A ratio of 1.0 keeps the full width of 120 and cuts the height from 240 to 120.
  EXPECT_EQ(frame->dimensions(), (PixelDimensions{120, 120}));
  runtime_.await(session->stop());
}

TEST_F(WindowCapture, RefusedAccessAndUnknownWindowsFailTheStart) {
  auto refused = HostWindowCaptureSession::make(runtime_.executors(), window_->id(), {}, nullptr, recorder_.handler(),
                                                display(true));
  try {
    runtime_.await(refused->start());
    FAIL();
  } catch (const HostWindowCaptureError& error) {
    EXPECT_EQ(error.errorCase, HostWindowCaptureErrorCase::screenCaptureUnavailable);
  }
  auto unknown = HostWindowCaptureSession::make(runtime_.executors(), window_->id() + 999, {}, nullptr,
                                                recorder_.handler(), display());
  try {
    runtime_.await(unknown->start());
    FAIL();
  } catch (const HostWindowCaptureError& error) {
    EXPECT_EQ(error.errorCase, HostWindowCaptureErrorCase::windowNotFound);
  }
  auto polling = HostPollingWindowCaptureSession::make(runtime_.executors(), window_->id(), {}, recorder_.handler(),
                                                       display(true));
  // The polling session reports the same two failures with different exception types:
  // HostThumbnailError for refused access and HostPollingWindowCaptureError for an unknown window.
  EXPECT_THROW(runtime_.await(polling->start()), HostThumbnailError);
  auto pollingUnknown = HostPollingWindowCaptureSession::make(runtime_.executors(), window_->id() + 999, {},
                                                              recorder_.handler(), display());
  EXPECT_THROW(runtime_.await(pollingUnknown->start()), HostPollingWindowCaptureError);
  EXPECT_EQ(recorder_.count(), 0u);
}

TEST_F(WindowCapture, PollingDeliversTheFirstFrameAtStartAndEndsWithItsSession) {
  auto session = HostPollingWindowCaptureSession::make(runtime_.executors(), window_->id(),
                                                       {.fps = 60, .contentAspectRatio = 1.0}, recorder_.handler(),
                                                       display());
  runtime_.await(session->start());
  // No wait is needed: start() completes only after the first frame was delivered.
  ASSERT_GE(recorder_.count(), 1u);
  auto frame = recorder_.frames().front().frame;
  EXPECT_EQ(frame->dimensions(), (PixelDimensions{120, 120}));
  EXPECT_EQ(frame->format(), PixelFormat::bgra);

  runtime_.await(session->setMaxDimension(60));
  // The prepared size is the whole window at the new limit, 120 x 240 times 0.25. The cut to the
  // 1.0 ratio comes after it, so delivered frames are 30 x 30.
  EXPECT_EQ(session->preparedSize(), (PixelDimensions{30, 60}));
  ASSERT_TRUE(recorder_.waitUntil([](const RecordedFrame& recorded) {
    return recorded.frame && recorded.frame->dimensions() == PixelDimensions{30, 30};
  }));

  std::weak_ptr<HostPollingWindowCaptureSession> weak = session;
  session.reset();  // no stop(): the loop must not keep it alive
  // Allows up to 500 x 10 ms = 5 s, because a grab in progress may hold the session for a moment
  // after the reset.
  for (int attempt = 0; attempt < 500 && !weak.expired(); ++attempt) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tessaran::testing
