// The session manager's captures: the start by backend, frame forwarding,
// retargeting, and the watchdog's fallbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_services/support/session_manager_fixture.h"

namespace tessaran::testing::streaming {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The fakes take an exception_ptr, so a test hands over a ready-made failure and the capture's
// start or setter raises it. The text comes back unchanged in the expected log lines and error
// messages, which is why the tests can compare whole strings.
std::exception_ptr captureFailure(const char* text) { return std::make_exception_ptr(std::runtime_error(text)); }

// ---- Start by backend

struct StartCase {
  // Names the row in the suite's generated test names and in failure output, so it must be unique
  // and hold only characters gtest accepts in a test name.
  const char* name;
  // The preference string given to build(). Absent leaves the choice automatic, the only setting
  // in this table under which a second backend is tried after a failure.
  std::optional<std::string> backend;
  std::optional<std::uint32_t> windowID;
  // When false, the iosurface backend is never started, so it must be missing from expectedTried;
  // that differs from a start that fails, which is still listed there.
  bool frameworksAvailable = true;
  std::vector<CaptureMode> failing;  // backends whose start fails
  // Compared as a whole vector, so order and number of attempts both count. An empty list asserts
  // that the request was refused before a capture was made.
  std::vector<CaptureMode> expectedTried;
  std::optional<CaptureMode> expectedMode;  // absent: creation fails
  // Left absent it still asserts something: the record must then carry no error. It is set only
  // where an earlier backend was given up for the one that runs.
  std::optional<std::string> expectedCaptureError;
  std::optional<std::string> expectedThrown;  // the CaptureError's message; "unavailable" for that case
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter; without it a
// failing row would be shown as the raw bytes of the struct.
void PrintTo(const StartCase& testCase, std::ostream* out) { *out << testCase.name; }

// SessionManagerTest is the fixture of the plain TEST_F cases too, so the parameter is mixed in
// here through WithParamInterface instead of being built into the base.
class CaptureStart : public SessionManagerTest, public ::testing::WithParamInterface<StartCase> {};

// Each row runs one creation and checks four results together: the backends tried, the exception,
// the stored record and the settings that reached the fake. Exactly one of expectedMode and
// expectedThrown is set in each row.
TEST_P(CaptureStart, ChoosesTheBackendByPreference) {
  const StartCase& testCase = GetParam();
  build(testCase.backend);
  captures->frameworksAvailable = testCase.frameworksAvailable;
  // failAlways makes each start of that mode fail, not just the next, so a row's result does not
  // depend on how often a backend is tried.
  for (auto mode : testCase.failing) captures->failAlways[mode] = captureFailure("no frames here");
  std::optional<std::string> thrown;
  try {
    create("S1", "U1", {.fps = 30, .captureBufferDepth = 4}, testCase.windowID);
  } catch (const CaptureError& error) {
    // The unavailable case is reduced to one word, so its wording is not tested here. Other
    // CaptureErrors are compared by message(), where the table expects the bare "no frames here",
    // while the recorded captureError has "pure capture failed: " before the same text.
    thrown = error.errorCase() == CaptureErrorCase::pureCaptureUnavailable ? "unavailable" : error.message();
  } catch (const std::exception& error) {
    thrown = error.what();
  }
  EXPECT_EQ(captures->modes(), testCase.expectedTried);
  EXPECT_EQ(thrown, testCase.expectedThrown);
  auto record = capture("U1");
  // A creation that threw must leave no capture record for the simulator. The checks below need a
  // record, so the row ends here.
  if (!testCase.expectedMode) {
    EXPECT_FALSE(record);
    return;
  }
  ASSERT_TRUE(record);
  EXPECT_EQ(record->captureMode, *testCase.expectedMode);
  EXPECT_EQ(record->captureError, testCase.expectedCaptureError);
  EXPECT_EQ(record->windowID, testCase.windowID);
  EXPECT_EQ(record->configuration.fps, 30);
  // Only the window backend takes the requested buffer depth; the others get 3. The request is 4
  // rather than 3 so that the two outcomes can be told apart.
  EXPECT_EQ(captures->last()->settings.queueDepth, *testCase.expectedMode == CaptureMode::window ? 4 : 3);
}

const std::string kNoFramesDescription = "no frames here";

// The rows also pin the accepted spellings: "fb" and "iosurface" choose the framebuffer, "sck" and
// "window" the window stream, "polling" and "window-polling" the polling capture. A named backend
// that fails does not move on to another, as iosurfaceFails and windowFails show, and a backend
// that needs a window throws before anything is tried if there is none.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureStart,
    ::testing::Values(
        StartCase{.name = "automaticFramebuffer", .expectedTried = {CaptureMode::iosurface},
                  .expectedMode = CaptureMode::iosurface},
        StartCase{.name = "automaticWithoutFrameworks",
                  .frameworksAvailable = false,
                  .expectedTried = {CaptureMode::simctlScreenshot},
                  .expectedMode = CaptureMode::simctlScreenshot,
                  .expectedCaptureError = "iosurface failed: pure capture unavailable on host"},
        StartCase{.name = "automaticNeverTriesTheWindow",
                  .windowID = 4,
                  .failing = {CaptureMode::iosurface},
                  .expectedTried = {CaptureMode::iosurface, CaptureMode::simctlScreenshot},
                  .expectedMode = CaptureMode::simctlScreenshot,
                  .expectedCaptureError = "iosurface failed: pure capture failed: no frames here"},
        StartCase{.name = "automaticBothFail",
                  .failing = {CaptureMode::iosurface, CaptureMode::simctlScreenshot},
                  .expectedTried = {CaptureMode::iosurface, CaptureMode::simctlScreenshot},
                  .expectedThrown = "iosurface failed: no frames here; simctl-screenshot failed: no frames here"},
        StartCase{.name = "iosurfaceFails",
                  .backend = "fb",
                  .failing = {CaptureMode::iosurface},
                  .expectedTried = {CaptureMode::iosurface},
                  .expectedThrown = "no frames here"},
        StartCase{.name = "iosurfaceWithoutFrameworks",
                  .backend = "iosurface",
                  .frameworksAvailable = false,
                  .expectedThrown = "unavailable"},
        StartCase{.name = "windowWithoutWindow",
                  .backend = "window",
                  .expectedThrown = "window capture requested but no windowID is available"},
        StartCase{.name = "pollingWithoutWindow",
                  .backend = "polling",
                  .expectedThrown = "window polling requested but no windowID is available"},
        StartCase{.name = "window", .backend = "sck", .windowID = 8, .expectedTried = {CaptureMode::window},
                  .expectedMode = CaptureMode::window},
        StartCase{.name = "windowFails",
                  .backend = "window",
                  .windowID = 8,
                  .failing = {CaptureMode::window},
                  .expectedTried = {CaptureMode::window},
                  .expectedThrown = "no frames here"},
        StartCase{.name = "polling", .backend = "window-polling", .windowID = 8,
                  .expectedTried = {CaptureMode::windowPolling}, .expectedMode = CaptureMode::windowPolling},
        StartCase{.name = "simctlWithoutWindow", .backend = "simctl", .expectedTried = {CaptureMode::simctlScreenshot},
                  .expectedMode = CaptureMode::simctlScreenshot}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// The order of the two lines is what matters: whoever reads the log must see why the framebuffer
// was given up before the line that says another capture runs.
TEST_F(SessionManagerTest, TheAutomaticFallbackIsLoggedBeforeTheSimctlStart) {
  build(std::nullopt, {{"DEVELOPER_DIR", "/opt/dev"}});
  captures->frameworksAvailable = false;
  create("S1", std::string(70, 'u'));
  // The 70-character ID is expected in the log as its first 64 characters followed by three dots.
  const std::string udid = std::string(64, 'u') + "...";
  const auto lines = webrtcLines();
  // Only the beginning of the line is matched, because the text after the colon is the reason for
  // the failure and is checked in the table above.
  auto fallback = std::find_if(lines.begin(), lines.end(),
                               [&](const auto& line) { return line.starts_with("iosurface fallback failed (udid=" + udid + "): "); });
  auto started = std::find(lines.begin(), lines.end(),
                           "capture started (udid=" + udid + " mode=simctl-screenshot fps=30)");
  ASSERT_NE(fallback, lines.end());
  ASSERT_NE(started, lines.end());
  EXPECT_LT(fallback, started);
  // The environment handed to build() has to travel all the way into the settings of the capture
  // that finally started.
  EXPECT_EQ(captures->last()->settings.developerDir, "/opt/dev");

  create("S2", "");
  EXPECT_THAT(webrtcLines(), ::testing::Contains("capture backend preference (udid=unknown error preference=automatic)"));
}

// ---- Frames

TEST_F(SessionManagerTest, EverySessionOfTheSimulatorGetsEveryFrameOnceAndTheFirstIsLogged) {
  // Both sessions are on the same simulator, so a single fake capture feeds them and one deliver()
  // must show up in both.
  build();
  create("S1", "U1");
  create("S2", "U1");
  auto framebuffer = captures->last();
  auto frame = frameOf(8, 4);
  // Moves the clock away from the instant of creation, so the frame instants below can match
  // clock.now() only if they were taken at delivery.
  clock.advance(1s);
  framebuffer->deliver(frame, 100);
  ASSERT_TRUE(eventually([&] { return pushedTimestamps(1).size() == 1; }));
  // The third argument false marks a frame without new content. It must still be sent to each
  // viewer; only the stall check treats it differently.
  framebuffer->deliver(frame, 200, false);
  ASSERT_TRUE(eventually([&] { return pushedTimestamps(1).size() == 2; }));
  EXPECT_THAT(pushedTimestamps(0), ElementsAre(100, 200));
  EXPECT_THAT(pushedTimestamps(1), ElementsAre(100, 200));

  // ElementsAre with one matcher demands exactly one line, although two frames went to two
  // sessions. The size is 8 x 4 pixels at 4 bytes each, so 128 bytes.
  EXPECT_THAT(linesStartingWith("capture first frame"),
              ElementsAre("capture first frame (udid=U1 mode=iosurface size=8x4 bytes=128)"));
  auto record = capture("U1");
  EXPECT_TRUE(record->didLogFirstFrame);
  EXPECT_EQ(record->lastFrameAt, clock.now());
  EXPECT_EQ(record->lastContentFrameAt, clock.now());  // the second frame had no new content
  auto state = session("S2");
  EXPECT_EQ(state->stats.lastWidth, 8);
  EXPECT_EQ(state->stats.samples.size(), 2u);

  // After the last session closed, frames go nowhere.
  run(manager->closeSession("S1"));
  // Until this call the capture still had a viewer. The fake can go on delivering after its
  // capture was given up, as a late frame would, and such a frame must be dropped quietly.
  run(manager->closeSession("S2"));
  framebuffer->deliver(frame, 300);
  EXPECT_THAT(pushedTimestamps(0), ElementsAre(100, 200));
}

// A closed viewer's sink leaves the capture it shared with another viewer:
// the capture holds one sink, and a frame reaches only the open viewer.
TEST_F(SessionManagerTest, AClosedViewersFrameSinkLeavesTheCaptureItShared) {
  // The sink count falls from 2 to 1 when S1 closes. A sink left behind would keep feeding a
  // closed session for as long as the other viewer holds the capture open.
  build();
  create("S1", "U1");
  create("S2", "U1");
  EXPECT_EQ(run(manager->frameSinkCount("U1")), 2u);
  run(manager->closeSession("S1"));
  EXPECT_EQ(run(manager->frameSinkCount("U1")), 1u);
  captures->last()->deliver(frameOf(4, 4), 7);
  EXPECT_THAT(pushedTimestamps(1), ElementsAre(7));  // on the delivering thread, before deliver() returned
  EXPECT_THAT(pushedTimestamps(0), ::testing::IsEmpty());
}

// The two instants are kept apart on purpose: lastFrameAt says that the capture is alive,
// lastContentFrameAt that the picture changed. With the clock moved 2 s between the frames, only
// the first may follow it.
TEST_F(SessionManagerTest, AFrameWithoutNewContentMovesOnlyTheLastFrameInstant) {
  build();
  create("S1", "U1");
  auto framebuffer = captures->last();
  framebuffer->deliver(frameOf(2, 2), 1);
  ASSERT_TRUE(eventually([&] { return pushedTimestamps(0).size() == 1; }));
  const auto firstAt = clock.now();
  clock.advance(2s);
  framebuffer->deliver(frameOf(2, 2), 2, false);
  ASSERT_TRUE(eventually([&] { return pushedTimestamps(0).size() == 2; }));
  auto record = capture("U1");
  EXPECT_EQ(record->lastFrameAt, clock.now());
  EXPECT_EQ(record->lastContentFrameAt, firstAt);
}

// Frames go one way, from the capture's thread into every stream session of
// the simulator, in delivery order: a busy main strand (or manager strand)
// holds none back. The frames dropped are the send paths' to count, and the
// count of a session that closed stays the capture's.
TEST_F(SessionManagerTest, FramesPassABusyMainStrandInOrderAndTheSendPathsCountTheDrops) {
  build();
  create("S1", "U1");
  create("S2", "U1");
  auto framebuffer = captures->last();
  auto frame = frameOf(16, 16);
  // From here to the release nothing that needs the main strand can run, so whatever arrives in
  // the sessions took a path that does without it.
  holdMainStrand();  // a slow main strand while 100 frames arrive
  for (int i = 0; i < 100; ++i) framebuffer->deliver(frame, i);
  // Read without the main strand: every frame is already in both sessions.
  for (std::size_t index : {0u, 1u}) {
    const auto pushed = pushedTimestamps(index);
    ASSERT_EQ(pushed.size(), 100u);
    EXPECT_TRUE(std::is_sorted(pushed.begin(), pushed.end()));
    // is_sorted accepts equal neighbours, so this rules out duplicates. With 100 strictly rising
    // values drawn from 0 to 99, each frame must have arrived exactly once.
    EXPECT_EQ(std::adjacent_find(pushed.begin(), pushed.end()), pushed.end());
  }
  releaseMainStrand();
  // The per-session statistics have to catch up as well: one sample for each of the 100 frames,
  // none lost because the strand was busy.
  EXPECT_EQ(session("S1")->stats.samples.size(), 100u);

  EXPECT_EQ(run(manager->replacedFrameCount("U1")), 0u);
  // The manager adds up what the sessions' sources report: 5 + 7 = 12. Closing S1 must not take
  // its 5 away again, or the simulator's total would fall while the capture is still running.
  source(0)->dropped = 5;
  source(1)->dropped = 7;
  EXPECT_EQ(run(manager->replacedFrameCount("U1")), 12u);
  run(manager->closeSession("S1"));
  EXPECT_EQ(run(manager->replacedFrameCount("U1")), 12u);
  framebuffer->deliver(frame, 100);
  EXPECT_EQ(pushedTimestamps(0).size(), 100u);  // the closed session gets no more
  EXPECT_EQ(pushedTimestamps(1).size(), 101u);
}

// ---- Reconfiguration

TEST_F(SessionManagerTest, UpdateSessionRestartsAnUnsharedCaptureOnlyForItsOwnFields) {
  // A restart interrupts the picture, so it is kept for fields the capture itself uses. Changing
  // the bitrate from 2 to 1 Mbit/s leaves the one capture in place; changing the buffer depth from
  // 3 to 1 makes a second one.
  build();
  // An unknown session answers with an empty optional instead of throwing.
  EXPECT_EQ(run(manager->updateSession("none", {})), std::nullopt);
  create("S1", "U1", {.fps = 30, .maxBitrateBps = 2'000'000, .captureBufferDepth = 3});

  auto effective = run(manager->updateSession("S1", {.fps = 30, .maxBitrateBps = 1'000'000, .captureBufferDepth = 3}));
  ASSERT_TRUE(effective);
  EXPECT_EQ(captures->made().size(), 1u);
  EXPECT_EQ(session("S1")->currentMaxBitrateBps, 1'000'000);
  EXPECT_EQ(session("S1")->stats.targetMaxBitrateBps, 1'000'000);

  run(manager->updateSession("S1", {.fps = 30, .maxBitrateBps = 1'000'000, .captureBufferDepth = 1}));
  // ASSERT rather than EXPECT, because the next lines index made()[1] and would read past the end
  // if no restart had happened.
  ASSERT_EQ(captures->made().size(), 2u);
  EXPECT_EQ(captures->made()[0]->stops, 1);
  // The record has to point at the new capture and the old one has to be stopped once; otherwise
  // two captures of the same simulator would run side by side.
  EXPECT_EQ(capture("U1")->capture, captures->made()[1]);
  EXPECT_EQ(capture("U1")->configuration.captureBufferDepth, 1);
  // A restarted capture can stall like the first, so it must be watched too.
  EXPECT_TRUE(run(manager->hasCaptureWatchdog("U1")));
  EXPECT_THAT(webrtcLines(), ::testing::Contains("reconfiguring capture (udid=U1 fps=30 max=-)"));
  EXPECT_EQ(session("S1")->stats.captureBufferDepth, 1);
}

// With two viewers, a restart for one would interrupt the other. The request for 50 fps is still
// answered with what applies, 30, but no second capture is made.
TEST_F(SessionManagerTest, UpdateSessionNeverRestartsASharedCapture) {
  build();
  create("S1", "U1", {.fps = 60});
  create("S2", "U1", {.fps = 60});
  auto effective = run(manager->updateSession("S1", {.fps = 50}));
  EXPECT_EQ(effective->fps, 30);  // capped for two viewers
  EXPECT_EQ(session("S1")->maxAllowedFramerate, 30);
  EXPECT_EQ(captures->made().size(), 1u);
  EXPECT_TRUE(linesStartingWith("reconfiguring capture").empty());
}

TEST_F(SessionManagerTest, AFailedRestartEndsTheSimulatorsSessionsButStillAnswers) {
  build("simctl");
  create("S1", "U1", {.fps = 5});
  auto byes = std::make_shared<std::atomic<int>>(0);
  // The handler counts the bye messages. The counter is atomic and shared because the handler runs
  // as a coroutine on the manager's side while the test body reads it.
  run(manager->attachSignaling("S1", [byes](SignalingMessage message) -> asio::awaitable<void> {
    if (message.type() == SignalingMessage::Type::bye) ++*byes;
    co_return;
  }));
  // Set after create(), so that the first start succeeds and the one-time failure hits the restart
  // that follows.
  captures->failNext[CaptureMode::simctlScreenshot] = captureFailure("simctl gone");
  // The answer still carries the requested 2 fps although the session is gone by then: without a
  // capture the simulator's sessions cannot go on, so they get a bye and are removed with the
  // record and its watchdog.
  auto effective = run(manager->updateSession("S1", {.fps = 2}));
  ASSERT_TRUE(effective);
  EXPECT_EQ(effective->fps, 2);
  EXPECT_EQ(*byes, 1);
  EXPECT_FALSE(session("S1"));
  EXPECT_FALSE(capture("U1"));
  EXPECT_FALSE(run(manager->hasCaptureWatchdog("U1")));
  EXPECT_THAT(webrtcLines(), ::testing::Contains("capture reconfigure failed (udid=U1): simctl gone"));
}

TEST_F(SessionManagerTest, CaptureRetargetIsCappedAndAppliedByCaptureType) {
  build("window");
  create("S1", "U1", {.fps = 30}, 4);
  // Only this kind of fake records in-place changes to rate and size, so the tests can tell a
  // setter call from a restart.
  auto window = std::dynamic_pointer_cast<FakeLiveCapture>(captures->last());
  run(manager->retargetCapture("S1", 20, std::nullopt));
  EXPECT_THAT(window->calls(), ElementsAre("fps=20"));
  EXPECT_THAT(webrtcLines(), ::testing::Contains("signalingV2: retargeted capture (udid=U1 fps=20 max=auto)"));

  // The session was created with 30 fps, which stays the ceiling: 60 becomes 30. The capture stood
  // at 20, so the capped value is still a change and reaches the setter.
  run(manager->retargetCapture("S1", 60, std::nullopt));
  EXPECT_THAT(window->calls(), ElementsAre("fps=20", "fps=30"));
  EXPECT_THAT(webrtcLines(), ::testing::Contains("signalingV2: capped capture target (udid=U1 fps=60->30 max=auto->auto)"));

  // An absent rate means keep the present one. Only the size setter is called, and the unchanged
  // 30 must not be logged as a cap, which the last check of this block rules out.
  run(manager->retargetCapture("S1", std::nullopt, 720));  // no size ceiling: as asked
  EXPECT_THAT(window->calls(), ElementsAre("fps=20", "fps=30", "max=720"));
  EXPECT_EQ(capture("U1")->configuration.maxDimension, 720);
  EXPECT_EQ(session("S1")->stats.targetMaxDimension, 720);
  EXPECT_TRUE(linesStartingWith("signalingV2: capped capture target (udid=U1 fps=30->30").empty());

  const auto before = webrtcLines().size();
  run(manager->retargetCapture("S1", 30, 720));  // unchanged: no line, no call
  EXPECT_EQ(webrtcLines().size(), before);
  EXPECT_EQ(window->calls().size(), 3u);

  // A refused change is logged and does not end the session or start another capture. The record
  // holds what was asked for, not what the stream accepted.
  window->setterFailure = captureFailure("stream update refused");
  run(manager->retargetCapture("S1", 10, std::nullopt));
  EXPECT_THAT(webrtcLines(), ::testing::Contains("capture reconfigure failed (udid=U1): stream update refused"));
  EXPECT_EQ(capture("U1")->configuration.fps, 10);  // the record keeps the new values
}

TEST_F(SessionManagerTest, CaptureRetargetOfAFramebufferIsStoredAndASharedOneSkipped) {
  build();
  create("S1", "U1", {.fps = 30});
  // A framebuffer capture has no in-place setter, so the new rate lives only in the record, with a
  // log line to say so.
  run(manager->retargetCapture("S1", 15, std::nullopt));
  EXPECT_EQ(capture("U1")->configuration.fps, 15);
  EXPECT_THAT(webrtcLines(), ::testing::Contains(
                                 "signalingV2: capture retarget stored; live capture type does not support in-place retarget"));

  // A second viewer turns the capture into a shared one. The request for 10 fps is then skipped
  // altogether, so the stored value stays at 15.
  create("S2", "U1");
  run(manager->retargetCapture("S1", 10, std::nullopt));
  EXPECT_EQ(capture("U1")->configuration.fps, 15);
  EXPECT_THAT(webrtcLines(), ::testing::Contains("signalingV2: skipped shared capture retarget for multi-viewer session"));
}

TEST_F(SessionManagerTest, SenderRetargetIsCappedByTheAllowedBitrate) {
  build();
  create("S1", "U1", {.fps = 30, .maxBitrateBps = 2'000'000});
  // Both values exceed what the session was created with, so each is cut to its own ceiling:
  // 5,000,000 to 2,000,000 bit/s and 60 to 30 fps. The statistics must show the capped rate, not
  // the requested one.
  run(manager->retargetSender("S1", 5'000'000, 60));
  auto state = session("S1");
  EXPECT_EQ(state->currentMaxBitrateBps, 2'000'000);
  EXPECT_EQ(state->currentMaxFramerate, 30);
  EXPECT_EQ(state->stats.targetFps, 30);
  EXPECT_THAT(webrtcLines(),
              ::testing::Contains("signalingV2: capped sender target (session=S1 bps=5000000->2000000 fps=60->30)"));
  EXPECT_EQ(state->degradationPreference, WebRTCDegradationPreference::balanced);
}

// ---- Watchdog (the checks themselves: simulator_capture_test.cpp)

TEST_F(SessionManagerTest, AWindowStreamWithoutFramesFallsBackToPollingOnTheSecondCheck) {
  build("window");
  create("S1", "U1", {.fps = 30}, 4);
  // The first check finds the start recent; the second finds it stalled.
  watchdogCheck();
  EXPECT_EQ(capture("U1")->captureMode, CaptureMode::window);
  // The fallback runs on its own after the check, so the test polls for the new mode instead of
  // reading it at once.
  advance(2s);
  ASSERT_TRUE(eventually([&] { return capture("U1")->captureMode == CaptureMode::windowPolling; }));
  EXPECT_EQ(captures->made()[0]->stops, 1);
  auto state = session("S1");
  EXPECT_EQ(state->captureMode, CaptureMode::windowPolling);
  // The session's own copy of the capture state must follow the record, since that is what its
  // statistics are made from. The keyframe request is there because a viewer's decoder needs a
  // complete picture to go on from after the source changed.
  EXPECT_FALSE(state->stats.pureCaptureAvailable);
  EXPECT_EQ(state->stats.captureError, "window stalled");
  EXPECT_THAT(webrtcLines(), ::testing::Contains("capture stalled; attempting fallback (udid=U1 mode=window)"));
  EXPECT_THAT(webrtcLines(), ::testing::Contains("requesting keyframes (udid=U1 reason=capture_fallback)"));
}

// The chain for a stalled window stream is polling first, then screenshots. The failure is set for
// the next polling start only, and the list of modes shows that polling was really attempted
// before simctl.
TEST_F(SessionManagerTest, AFailedPollingFallbackGoesOnToSimctlInThatOrder) {
  build("window");
  create("S1", "U1", {.fps = 30}, 4);
  captures->failNext[CaptureMode::windowPolling] = captureFailure("window gone");
  watchdogCheck();
  advance(2s);
  ASSERT_TRUE(eventually([&] { return capture("U1")->captureMode == CaptureMode::simctlScreenshot; }));
  EXPECT_EQ(captures->modes(),
            (std::vector{CaptureMode::window, CaptureMode::windowPolling, CaptureMode::simctlScreenshot}));
  const auto lines = webrtcLines();
  auto stalled = std::find(lines.begin(), lines.end(), "capture stalled; attempting fallback (udid=U1 mode=window)");
  // The line says iosurface although it was the polling capture that failed: the wording is the
  // same for each failed fallback, so a search of the log must not rely on it for the backend.
  auto failed = std::find(lines.begin(), lines.end(), "iosurface fallback failed (udid=U1): window gone");
  auto started = std::find(lines.begin(), lines.end(), "capture started (udid=U1 mode=simctl-screenshot fps=30)");
  // Checking this one iterator is enough. A line that was not found yields end(), which lies after
  // started or equals its neighbour, so the two comparisons below would fail.
  ASSERT_NE(started, lines.end());
  EXPECT_LT(stalled, failed);
  EXPECT_LT(failed, started);
}

TEST_F(SessionManagerTest, WhenEveryFallbackFailsTheSessionsAreToldAndClosed) {
  build("window");
  create("S1", "U1", {.fps = 30}, 4);
  auto byes = std::make_shared<std::atomic<int>>(0);
  std::optional<SessionStatsResponse> seen;
  auto probe = manager;
  run(manager->attachSignaling("S1", [byes, probe, &seen](SignalingMessage message) -> asio::awaitable<void> {
    if (message.type() == SignalingMessage::Type::bye) ++*byes;
    // The statistics are read from inside the handler, so the session must still exist, already
    // marked unavailable, when its viewer is told. Closing first and telling afterwards would
    // leave the viewer without the reason.
    seen = co_await probe->stats("S1");
  }));
  captures->failAlways[CaptureMode::windowPolling] = captureFailure("window gone");
  captures->failAlways[CaptureMode::simctlScreenshot] = captureFailure("simctl gone");
  watchdogCheck();
  advance(2s);
  // Waits for the session to disappear before byes and seen are read, because the handler fills
  // them while the fallback is running, not on the test's own thread of control.
  ASSERT_TRUE(eventually([&] { return !session("S1"); }));
  EXPECT_EQ(*byes, 1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->capture.captureMode, "unavailable");
  EXPECT_EQ(seen->capture.captureError, "window capture stalled");
  EXPECT_FALSE(capture("U1"));
  EXPECT_FALSE(run(manager->hasCaptureWatchdog("U1")));
}

// A window is given, yet polling is not tried. That step belongs to a stalled window stream; a
// stalled framebuffer goes straight to screenshots.
TEST_F(SessionManagerTest, AStalledFramebufferFallsBackToSimctlEvenWithAWindow) {
  build();
  create("S1", "U1", {.fps = 30}, 4);
  watchdogCheck();
  advance(2s);
  ASSERT_TRUE(eventually([&] { return capture("U1")->captureMode == CaptureMode::simctlScreenshot; }));
  auto state = session("S1");
  EXPECT_EQ(state->stats.captureMode, CaptureMode::simctlScreenshot);
  EXPECT_FALSE(state->stats.pureCaptureAvailable);
  EXPECT_EQ(state->stats.captureError, "iosurface stalled");

  // The new capture's first frame is logged with its mode.
  captures->last()->deliver(frameOf(4, 4), 1);
  ASSERT_TRUE(eventually([&] { return !linesStartingWith("capture first frame (udid=U1 mode=simctl-screenshot").empty(); }));
}

TEST_F(SessionManagerTest, AFramebufferWithoutNewContentAfterAnInteractionCountsAsStalled) {
  build();
  create("S1", "U1", {.fps = 30});
  auto framebuffer = captures->last();
  auto frame = frameOf(2, 2);
  // The number of frames pushed so far serves as the timestamp, so it keeps rising. A failed
  // ASSERT leaves only this lambda, not the test.
  auto deliverAndWait = [&](bool content) {
    const auto before = pushedTimestamps(0).size();
    framebuffer->deliver(frame, static_cast<std::int64_t>(before), content);
    ASSERT_TRUE(eventually([&] { return pushedTimestamps(0).size() == before + 1; }));
  };
  // Regular frames and no interaction: never stalled, whatever the content.
  for (int i = 0; i < 3; ++i) {
    deliverAndWait(i == 0);
    watchdogCheck();
  }
  // From now on the picture is expected to change. The note itself must not cause a fallback,
  // which the next line checks.
  run(manager->noteInteraction("U1", "interaction_received", 15));
  EXPECT_EQ(capture("U1")->captureMode, CaptureMode::iosurface);
  // Frames keep coming at most 1 s apart, so the capture is not silent. The only thing left to
  // judge it by is that none of them brought new content after the interaction.
  deliverAndWait(false);
  advance(1s);
  deliverAndWait(false);
  advance(1s);  // the check comes as the interaction is 2 s old, with nothing changed since
  ASSERT_TRUE(eventually([&] { return capture("U1")->captureMode == CaptureMode::simctlScreenshot; }));
}

// Mend: a change that came while the main strand was busy still counts as
// new content after an interaction, whatever frames follow it.
TEST_F(SessionManagerTest, NewContentBehindABusyMainStrandStillCounts) {
  build();
  create("S1", "U1", {.fps = 30});
  auto framebuffer = captures->last();
  auto frame = frameOf(2, 2);
  // Unlike the helper in the test before, this one always sends frames without new content and
  // waits until its own timestamp is the last one pushed.
  auto deliverAndWait = [&](std::int64_t timestamp) {
    framebuffer->deliver(frame, timestamp, false);
    ASSERT_TRUE(eventually([&] {
      auto pushed = pushedTimestamps(0);
      return !pushed.empty() && pushed.back() == timestamp;
    }));
  };
  // Times from here on are counted from the start of the test: the interaction falls at 0.5 s, and
  // the three frames behind the held strand arrive at 1 s.
  advance(500ms);
  run(manager->noteInteraction("U1", "interaction_received", 15));
  advance(500ms);
  holdMainStrand();
  framebuffer->deliver(frame, 1, false);
  // Logged as the frame is taken, on the capture's thread.
  ASSERT_TRUE(eventually([&] { return !linesStartingWith("capture first frame (udid=U1").empty(); }));
  framebuffer->deliver(frame, 2, true);  // the interaction's change
  // This frame without content follows the change directly. If only the latest frame's flag were
  // kept while the strand is busy, the change at 1 s would be forgotten and the capture judged
  // stalled at 4 s.
  framebuffer->deliver(frame, 3, false);
  releaseMainStrand();
  deliverAndWait(4);
  EXPECT_THAT(pushedTimestamps(0), ElementsAre(1, 2, 3, 4));  // none waited for the strand, none was replaced
  watchdogCheck(1s);  // 2 s: the interaction is too young to judge
  deliverAndWait(5);
  watchdogCheck(2s);  // 4 s: the interaction is old, its change came at 1 s
  EXPECT_EQ(capture("U1")->captureMode, CaptureMode::iosurface);
  EXPECT_THAT(webrtcLines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("capture stalled"))));
}

// A fallback whose simulator lost its last viewer while the new capture
// started stops that capture instead of storing it with nobody to stop it.
TEST_F(SessionManagerTest, AFallbackThatOutlivesTheLastViewerStopsItsNewCapture) {
  build("window");
  create("S1", "U1", {.fps = 30}, 4);
  auto gate = std::make_shared<StartGate>(executor());
  // Set after create(), so the window capture starts freely and only the fallback's start is held.
  captures->gateNext = gate;  // the polling capture's start waits
  watchdogCheck();
  advance(2s);
  // Closing before the start was entered would test something else, a fallback that never began.
  // The gate makes sure that S1 leaves in the middle of it.
  ASSERT_TRUE(eventually([&] { return gate->entered(); }));
  run(manager->closeSession("S1"));
  gate->release();
  // The new capture is made but no longer wanted. One stop and no record together show that it was
  // neither left running nor stored.
  ASSERT_TRUE(eventually([&] { return captures->last()->stops == 1; }));
  EXPECT_EQ(captures->last()->mode, CaptureMode::windowPolling);
  EXPECT_FALSE(capture("U1"));
}

// A creation that waits for its stream session keeps the simulator's capture
// even when the simulator's other viewer leaves meanwhile.
TEST_F(SessionManagerTest, ACreationInProgressKeepsTheCaptureItShares) {
  build();
  create("S1", "U1");
  auto shared = captures->last();
  holdMainStrand();
  // createSession is called directly below instead of through create(), so the ID has to be listed
  // by hand.
  createdIDs.push_back("S2");
  SimulatorScreenInfo screen;
  screen.widthPoints = 390;
  screen.heightPoints = 844;
  // Spawned with a future because the creation cannot finish while the main strand is held;
  // waiting for it here would block the test for good.
  auto second = asio::co_spawn(executor(), manager->createSession("S2", "U1", "b", std::nullopt, screen, {}),
                               asio::use_future);
  // S2's creation has begun once it cached the screen's bounds.
  ASSERT_TRUE(eventually([&] { return run(manager->controlBounds("U1", std::nullopt)).has_value(); }));
  // S1 closes while S2's stream session waits for the main strand.
  auto closing = asio::co_spawn(executor(), manager->closeSession("S1"), asio::use_future);
  releaseMainStrand();
  // get() waits for the end and also rethrows what the coroutine threw, so a failed creation or
  // close would show up here.
  closing.get();
  second.get();
  EXPECT_EQ(shared->stops, 0);
  EXPECT_EQ(capture("U1")->capture, shared);
  EXPECT_TRUE(run(manager->hasStreamingActivity()));
}

TEST_F(SessionManagerTest, TheLastSessionClosingCancelsASleepingWatchdog) {
  build("window");
  create("S1", "U1", {}, 4);
  // Makes sure the watchdog is really asleep before the session closes; otherwise the drop to 0
  // below could be true before anything was cancelled.
  ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
  run(manager->closeSession("S1"));
  ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 0; }));  // the sleep ended by cancellation
  // Goes well past the 2 s check interval, so a watchdog that had survived would have found the
  // capture without frames and begun a fallback.
  sleeper.advance(10s);
  EXPECT_EQ(captures->made().size(), 1u);  // no fallback started
  EXPECT_TRUE(linesStartingWith("capture stalled").empty());
}

TEST_F(SessionManagerTest, AWatchdogOfAScreenshotCaptureEndsAtItsFirstCheck) {
  build("simctl");
  create("S1", "U1");
  ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
  // Taken while the first sleep is under way, so any later sleep raises the count. That is how the
  // test tells an ended watchdog from one that merely found nothing to do.
  const auto before = sleeper.sleepsStarted();
  sleeper.advance(2s);
  // It ends at that check (nothing watches a screenshot capture) and is over.
  ASSERT_TRUE(eventually([&] { return !run(manager->hasCaptureWatchdog("U1")); }));
  sleeper.advance(10s);
  EXPECT_EQ(sleeper.sleepsStarted(), before);  // it did not sleep again
  EXPECT_EQ(captures->made().size(), 1u);
  EXPECT_EQ(capture("U1")->captureMode, CaptureMode::simctlScreenshot);
}

}  // namespace
}  // namespace tessaran::testing::streaming
