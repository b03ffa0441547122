// The session manager's values and texts, and its sessions: creation,
// sharing, closing, keyframes, boost, control bounds, capture status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_services/support/session_manager_fixture.h"
#include "webrtc/webrtc_types.h"

namespace tessaran::testing::streaming {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Values and texts

TEST(CaptureBackendPreference, FollowsTheAliasTable) {
  // Case, surrounding whitespace and underscore against hyphen make no difference, so "  SIMCTL  "
  // and "Screen_Capture_Kit\n" are found. Inner spaces do: "screen capture kit" is no alias. A
  // value that is unset, empty or unknown means automatic.
  const struct {
    std::optional<std::string> value;
    CaptureBackendPreference expected;
  } cases[] = {
      {std::nullopt, CaptureBackendPreference::automatic},
      {"", CaptureBackendPreference::automatic},
      {"auto", CaptureBackendPreference::automatic},
      {"io-surface", CaptureBackendPreference::iosurface},
      {"IO_SURFACE", CaptureBackendPreference::iosurface},
      {"fb", CaptureBackendPreference::iosurface},
      {"framebuffer", CaptureBackendPreference::iosurface},
      {"Screen_Capture_Kit\n", CaptureBackendPreference::window},
      {"sck", CaptureBackendPreference::window},
      {"screencapture-kit", CaptureBackendPreference::automatic},
      {"Window_Polling", CaptureBackendPreference::windowPolling},
      {"screenshot-window", CaptureBackendPreference::windowPolling},
      {"  SIMCTL  ", CaptureBackendPreference::simctlScreenshot},
      {"screenshot", CaptureBackendPreference::simctlScreenshot},
      {"screen capture kit", CaptureBackendPreference::automatic},
      {"vnc", CaptureBackendPreference::automatic},
  };
  for (const auto& testCase : cases) {
    // The environment is passed in as a lookup function, so no process variable is touched, and
    // the name asked for can be checked as well.
    auto environment = [&](std::string_view name) -> std::optional<std::string> {
      EXPECT_EQ(name, "TESSARAN_CAPTURE_BACKEND");
      return testCase.value;
    };
    EXPECT_EQ(captureBackendPreference(environment), testCase.expected) << testCase.value.value_or("<unset>");
  }
}

TEST(EffectiveConfiguration, CapsByViewerCountUnlessQualityFirst) {
  // The buffer depth is not subject to the caps and must come through unchanged in each case.
  const StreamConfiguration asked{.fps = 60, .maxBitrateBps = 8'000'000, .captureBufferDepth = 2};
  // One viewer or fewer leaves the request alone. The caps are upper limits: with five viewers
  // 1920 comes down to 720, while 720 with two viewers and 360 with six stay as asked. Where no
  // size was asked for, the cap itself becomes the size, such as 1080 for three viewers.
  const struct {
    const char* name;
    std::int64_t viewers;
    std::optional<std::int64_t> maxDimension;
    std::int64_t fps;
    std::optional<std::int64_t> cappedDimension;
    std::optional<std::int64_t> cappedBitrate;
  } cases[] = {
      {"one viewer", 1, std::nullopt, 60, std::nullopt, 8'000'000},
      {"no viewer", 0, std::nullopt, 60, std::nullopt, 8'000'000},
      {"negative", -3, std::nullopt, 60, std::nullopt, 8'000'000},
      {"three", 3, std::nullopt, 30, 1080, 3'500'000},
      {"two keeps a smaller size", 2, 720, 30, 720, 3'500'000},
      {"five", 5, 1920, 24, 720, 1'500'000},
      {"six keeps 360", 6, 360, 15, 360, 600'000},
      {"many", 40, std::nullopt, 15, 480, 600'000},
  };
  for (const auto& testCase : cases) {
    StreamConfiguration configuration = asked;
    configuration.maxDimension = testCase.maxDimension;
    const auto capped = effectiveConfiguration(configuration, testCase.viewers);
    EXPECT_EQ(capped.fps, testCase.fps) << testCase.name;
    EXPECT_EQ(capped.maxDimension, testCase.cappedDimension) << testCase.name;
    EXPECT_EQ(capped.maxBitrateBps, testCase.cappedBitrate) << testCase.name;
    EXPECT_EQ(capped.captureBufferDepth, 2) << testCase.name;
    // The same counts again with quality first: the whole configuration comes back equal, the
    // unset size included.
    configuration.adaptivePolicy = AdaptivePolicy::qualityFirst;
    EXPECT_EQ(effectiveConfiguration(configuration, testCase.viewers), configuration) << testCase.name;
  }
}

TEST(FailureTexts, AreSanitisedWithTheirLimits) {
  // A text of whitespace only has nothing to show and is replaced by "unknown error". The tab in
  // the other one becomes a question mark.
  const std::runtime_error blank("  \n ");
  const std::runtime_error detailed("framebuffer\tgone");
  EXPECT_EQ(Manager::captureErrorText(CaptureError::pureCaptureUnavailable()), "pure capture unavailable on host");
  EXPECT_EQ(Manager::captureErrorText(CaptureError::pureCaptureFailed("no surface")), "pure capture failed: no surface");
  EXPECT_EQ(Manager::captureErrorText(blank), "pure capture failed: unknown error");
  EXPECT_EQ(Manager::captureErrorText(detailed), "pure capture failed: framebuffer?gone");
  // The session id is bounded too: 130 characters are cut to 128 plus three dots.
  EXPECT_EQ(Manager::iceCandidateFailureText(std::string(130, 's'), blank),
            "failed to add ICE candidate (session=" + std::string(128, 's') + "...): unknown error");
  // The capture's own texts: simulator_capture_test.cpp.
}

// A capture error says what failed, to whoever reads it as a plain error.
TEST(CaptureErrorTexts, WhatNamesTheFailure) {
  const struct {
    CaptureError error;
    CaptureErrorCase errorCase;
    const char* what;
  } cases[] = {
      {CaptureError::pureCaptureUnavailable(), CaptureErrorCase::pureCaptureUnavailable,
       "pure capture unavailable on host"},
      {CaptureError::pureCaptureFailed("no surface"), CaptureErrorCase::pureCaptureFailed,
       "pure capture failed: no surface"},
  };
  for (const auto& c : cases) {
    // Read through the base class, as a handler that knows nothing of captures would, so what()
    // has to carry the full text by itself.
    const UserFacingError& asUserFacing = c.error;
    EXPECT_STREQ(asUserFacing.what(), c.what);
    EXPECT_EQ(c.error.errorCase(), c.errorCase) << c.what;
  }
  EXPECT_EQ(CaptureError::pureCaptureFailed("no surface").message(), "no surface");
  // Equality takes in the message, not just the case.
  EXPECT_EQ(CaptureError::pureCaptureFailed("a"), CaptureError::pureCaptureFailed("a"));
  EXPECT_FALSE(CaptureError::pureCaptureFailed("a") == CaptureError::pureCaptureFailed("b"));
}

// ---- Sessions

TEST_F(SessionManagerTest, FirstSessionStartsTheCaptureBoostsItAndHoldsTheActivity) {
  build();
  SimulatorScreenInfo screen;
  screen.widthPoints = 390;
  screen.heightPoints = 844;
  // A lone viewer gets what it asks for, so 60 fps and 8 Mbit/s reach the capture without a cap.
  create("S1", "U1", {.fps = 60, .maxBitrateBps = 8'000'000, .iceServers = {SessionICEServer::withURL("stun:a")}},
         7, screen);

  auto made = captures->made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->mode, CaptureMode::iosurface);
  EXPECT_EQ(made[0]->settings.fps, 60);
  auto framebuffer = std::dynamic_pointer_cast<FakeFramebufferCapture>(made[0]);
  // One boost, made by the creation itself. The log line checked below gives its reason as
  // session_start.
  EXPECT_THAT(framebuffer->boosts(), ElementsAre(15.0));

  auto state = session("S1");
  ASSERT_TRUE(state);
  // The window id is kept with the session although the framebuffer is what gets captured.
  EXPECT_EQ(state->windowID, 7u);
  EXPECT_EQ(state->deviceToken, "client-S1");
  EXPECT_EQ(state->stats.connectionState, "new");
  EXPECT_TRUE(state->stats.pureCaptureAvailable);
  EXPECT_EQ(state->maxAllowedFramerate, 60);
  EXPECT_EQ(state->currentMaxBitrateBps, 8'000'000);
  // Width over height in points, about 0.46 for this portrait screen.
  EXPECT_EQ(capture("U1")->configuration.contentAspectRatio, 390.0 / 844.0);
  EXPECT_TRUE(run(manager->hasCaptureWatchdog("U1")));
  EXPECT_EQ(activity->begun, 1);
  EXPECT_EQ(activity->lastReason, "Tessaran active simulator stream");

  const auto lines = webrtcLines();
  EXPECT_THAT(lines, ::testing::Contains("streaming activity assertion began"));
  EXPECT_THAT(lines, ::testing::Contains("boosting capture frames (udid=U1 mode=iosurface reason=session_start)"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "create session id=S1 udid=U1 mode=iosurface encoder=libwebrtc-default fps=60 maxDim=auto "
                         "maxBitrate=8000000"));

  // The same id again changes nothing.
  create("S1", "U1");
  // Repeating an id neither starts a capture nor makes a stream session.
  EXPECT_EQ(captures->made().size(), 1u);
  EXPECT_EQ(streamSessionsMade(), 1u);
}

TEST_F(SessionManagerTest, SessionsOfOneSimulatorShareItsCaptureAndOthersAreCappedByTheViewerCount) {
  build();
  create("A1", "UA", {.fps = 60});
  // As the second viewer this session would be capped to 30 fps, but it joins a capture that
  // already runs at 60 and takes over that rate.
  create("A2", "UA", {.fps = 60, .degradationPreference = WebRTCDegradationPreference::maintainResolution});
  EXPECT_EQ(captures->made().size(), 1u);  // shared
  EXPECT_EQ(session("A2")->stats.degradationPreference, "maintainResolution");
  EXPECT_EQ(session("A2")->maxAllowedFramerate, 60);  // the running capture's, not capped again

  // The first session on UB is still capped, because viewers are counted across simulators and two
  // are live on UA. The result is the tier of 30 fps, 1080 and 3.5 Mbit/s.
  create("B1", "UB", {.fps = 60, .maxBitrateBps = 8'000'000});
  auto capped = capture("UB")->configuration;
  EXPECT_EQ(capped.fps, 30);
  EXPECT_EQ(capped.maxDimension, 1080);
  EXPECT_EQ(capped.maxBitrateBps, 3'500'000);

  // Even more viewers are live now, yet quality first keeps the 60 fps asked for.
  create("C1", "UC", {.fps = 60, .adaptivePolicy = AdaptivePolicy::qualityFirst});
  EXPECT_EQ(capture("UC")->configuration.fps, 60);
}

TEST_F(SessionManagerTest, ScreenWithoutAreaGivesNoAspectRatioAndNoBounds) {
  build();
  // A width of zero would make the ratio 0 / 844, which is no usable shape. It has to be left
  // unset instead of becoming zero.
  SimulatorScreenInfo flat;
  flat.widthPoints = 0;
  flat.heightPoints = 844;
  create("S1", "U1", {}, std::nullopt, flat);
  EXPECT_EQ(capture("U1")->configuration.contentAspectRatio, std::nullopt);
  // No window id is given to fall back on, so a screen without area leaves no bounds at all.
  EXPECT_EQ(run(manager->controlBounds("U1", std::nullopt)), std::nullopt);
  EXPECT_THAT(webrtcLines(), ::testing::Contains("control bounds missing (udid=U1)"));
}

TEST_F(SessionManagerTest, ClosingTheLastSessionStopsTheCaptureAndEndsTheActivityOnce) {
  build();
  create("S1", "U1");
  create("S2", "U1");
  auto shared = captures->last();
  // S2 still uses the shared capture, so this close must not stop it.
  run(manager->closeSession("S1"));
  EXPECT_TRUE(shared->running);
  EXPECT_TRUE(capture("U1"));

  run(manager->closeSession("S2"));
  EXPECT_FALSE(shared->running);
  EXPECT_EQ(shared->stops, 1);
  EXPECT_FALSE(capture("U1"));
  EXPECT_FALSE(run(manager->hasCaptureWatchdog("U1")));
  EXPECT_FALSE(run(manager->hasStreamingActivity()));
  EXPECT_EQ(*activity->live, 0);
  {
    // The fake's list is read under its own mutex. One entry for two closes shows that input for
    // the simulator is invalidated with its last session and not with each one.
    std::lock_guard lock(hid->mutex);
    EXPECT_THAT(hid->invalidated, ElementsAre("U1"));
  }
  // Counted before and after the repeated close below, so a second end of the same activity would
  // show as a second line.
  EXPECT_EQ(linesStartingWith("streaming activity assertion ended").size(), 1u);

  run(manager->closeSession("S2"));  // unknown now: nothing
  EXPECT_EQ(linesStartingWith("streaming activity assertion ended").size(), 1u);
}

TEST_F(SessionManagerTest, AFailedCaptureStartEndsTheActivityItBegan) {
  // Window capture is asked for and the session brings no window id. The start fails instead of
  // falling back to another backend.
  build("window");
  try {
    create("S1", "U1");
    FAIL() << "created";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.errorCase(), CaptureErrorCase::pureCaptureFailed);
    EXPECT_EQ(error.message(), "window capture requested but no windowID is available");
  }
  // The activity begins before the capture starts, so the failing path has to end it. The single
  // "ended" line at the bottom shows that it had begun.
  EXPECT_EQ(run(manager->sessionCount()), 0u);
  EXPECT_FALSE(run(manager->hasStreamingActivity()));
  EXPECT_EQ(*activity->live, 0);
  EXPECT_THAT(webrtcLines(), ::testing::Contains("capture backend preference (udid=U1 preference=window)"));
  EXPECT_EQ(linesStartingWith("streaming activity assertion ended").size(), 1u);
}

// Mend: a stream session that cannot start no longer leaves its capture, its
// watchdog and the activity running with nobody to stop them.
TEST_F(SessionManagerTest, AStreamSessionThatFailsToStartReleasesTheCaptureStartedForIt) {
  build();
  // Makes the stream session fail, which comes after the capture start, so there is a running
  // capture to release.
  refusePeers = true;
  EXPECT_THROW(create("S1", "U1"), WebRTCError);
  // A capture was really made for the failed session, and it was stopped exactly once.
  auto started = captures->last();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->stops, 1);
  EXPECT_FALSE(capture("U1"));
  EXPECT_FALSE(run(manager->hasCaptureWatchdog("U1")));
  EXPECT_FALSE(run(manager->hasStreamingActivity()));
  EXPECT_EQ(*activity->live, 0);

  // A failing second viewer leaves the first one's shared capture alone.
  refusePeers = false;
  create("S2", "U1");
  refusePeers = true;
  // S2 joined the running capture first, so the failure of S3 may give back only what S3 itself
  // took.
  EXPECT_THROW(create("S3", "U1"), WebRTCError);
  EXPECT_TRUE(captures->last()->running);
  EXPECT_TRUE(run(manager->hasStreamingActivity()));
}

// Mend: two creations for one simulator that overlap while its capture starts
// share one capture instead of leaving a stray one running.
TEST_F(SessionManagerTest, OverlappingCreationsForOneSimulatorShareOneCapture) {
  build();
  // Holds the first creation inside its capture start. Once entered() is true, that capture is
  // wanted but not yet running, which is the moment the second creation has to cope with.
  auto gate = std::make_shared<StartGate>(executor());
  captures->gateNext = gate;
  createdIDs = {"S1", "S2"};
  auto first = asio::co_spawn(executor(), manager->createSession("S1", "U1", "a", 3, std::nullopt, {}),
                              asio::use_future);
  ASSERT_TRUE(eventually([&] { return gate->entered(); }));
  auto second = asio::co_spawn(executor(), manager->createSession("S2", "U1", "b", 3, std::nullopt, {}),
                               asio::use_future);
  gate->release();
  first.get();
  second.get();
  // A second entry here would be a stray capture that no session's close would stop.
  ASSERT_EQ(captures->made().size(), 1u);
  EXPECT_EQ(capture("U1")->capture, captures->made()[0]);
  EXPECT_EQ(session("S1")->udid, "U1");
  EXPECT_EQ(session("S2")->udid, "U1");

  run(manager->closeSession("S1"));
  run(manager->closeSession("S2"));
  // Two closes, one stop: the capture goes with the second session and not with the first.
  EXPECT_EQ(captures->made()[0]->stops, 1);
}

TEST_F(SessionManagerTest, KeyframeRequestsAreAtLeastASecondApart) {
  build();
  create("S1", "U1");
  // Creating a session asks for no keyframe by itself, so the counts below come from the explicit
  // requests.
  EXPECT_EQ(keyframeRequests(0), 0u);
  run(manager->requestKeyframe("S1"));  // the first always passes
  EXPECT_EQ(keyframeRequests(0), 1u);
  // Half a second after the first request the next one is dropped, not postponed. It does not
  // restart the interval either: another 500 ms on, exactly one second after the request that
  // passed, the third goes through.
  clock.advance(500ms);
  run(manager->requestKeyframe("S1"));
  EXPECT_EQ(keyframeRequests(0), 1u);
  clock.advance(500ms);
  run(manager->requestKeyframe("S1"));
  EXPECT_EQ(keyframeRequests(0), 2u);

  // A simulator without sessions gives no request and no log line. The unknown session id below
  // has to return quietly as well.
  run(manager->requestKeyframes("U-none", "capture_fallback"));
  EXPECT_TRUE(linesStartingWith("requesting keyframes").empty());
  run(manager->requestKeyframe("unknown"));
}

TEST_F(SessionManagerTest, BoostingAWindowCaptureOnlyLogs) {
  build("window");
  // The window id 9 is what lets the window backend start.
  create("S1", "U1", {}, 9);
  ASSERT_EQ(captures->last()->mode, CaptureMode::window);
  EXPECT_THAT(webrtcLines(), ::testing::Contains("boosting capture frames (udid=U1 mode=window reason=session_start)"));
  // There is no capture to boost for this udid, and the call has to complete all the same.
  run(manager->boostCaptureFrames("U-none", "interaction_received", 15));  // no capture: nothing
}

TEST_F(SessionManagerTest, ControlBoundsComeFromTheScreenThenTheCacheElseTheWindow) {
  build();
  SimulatorInfo phone;
  phone.udid = "U1";
  phone.screen = SimulatorScreenInfo{.widthPoints = 393, .heightPoints = 852};
  inventory->simulators = {phone};
  // The window's bounds differ from the screen's in origin and size, so each result below shows
  // which source it came from.
  inventory->windows = {WindowInfo{.windowID = 5, .bounds = {10, 20, 400, 870}}};

  const WindowBounds screenBounds{0, 0, 393, 852};
  EXPECT_EQ(run(manager->controlBounds("U1", std::nullopt)), screenBounds);
  EXPECT_EQ(run(manager->controlBounds("U1", std::nullopt)), screenBounds);
  // Two calls, one query: the second answer came from the cache.
  EXPECT_EQ(inventory->simulatorQueries, 1);
  EXPECT_THAT(webrtcLines(), ::testing::Contains("control bounds screen (udid=U1)"));

  // U2 has no cached bounds, so with the simulator query failing only the window with id 5 is
  // left. The failure itself must not reach the caller.
  inventory->simulatorsFail = true;
  const WindowBounds windowBounds{10, 20, 400, 870};
  EXPECT_EQ(run(manager->controlBounds("U2", 5)), windowBounds);
  EXPECT_EQ(run(manager->controlBounds("U2", 5)), windowBounds);
  EXPECT_EQ(inventory->windowQueries, 2);  // not cached
  // No window has the id 6, so the last source gives nothing either.
  EXPECT_EQ(run(manager->controlBounds("U2", 6)), std::nullopt);
  EXPECT_EQ(linesStartingWith("control bounds window fallback (udid=U2)").size(), 2u);
  EXPECT_THAT(webrtcLines(), ::testing::Contains("control bounds missing (udid=U2)"));
}

TEST_F(SessionManagerTest, CaptureUnavailableTellsEveryViewerThenClosesThem) {
  build();
  create("S1", "U1");
  create("S2", "U1");
  auto shared = captures->last();
  // The sender runs on the manager's side while the test reads the list, so a mutex guards it.
  // Both are shared pointers because the sender may outlive this scope.
  auto sent = std::make_shared<std::vector<SignalingMessage>>();
  auto sentMutex = std::make_shared<std::mutex>();
  run(manager->attachSignaling("S1", [sent, sentMutex](SignalingMessage message) -> asio::awaitable<void> {
    std::lock_guard lock(*sentMutex);
    sent->push_back(std::move(message));
    co_return;
  }));
  // S2 has no socket attached, yet it has to be closed like S1. One session that cannot be told
  // must not keep the capture alive.
  run(manager->markCaptureUnavailable("U1", std::string(200, 'x')));
  {
    std::lock_guard lock(*sentMutex);
    // Read without waiting: the bye has been handed to the sender by the time the call returns.
    EXPECT_THAT(*sent, ElementsAre(SignalingMessage::bye()));
  }
  EXPECT_EQ(run(manager->sessionCount()), 0u);
  EXPECT_EQ(shared->stops, 1);
  EXPECT_FALSE(capture("U1"));

  // Stats seen while a bye was being sent show the failure.
  build();
  create("S3", "U3");
  std::optional<SessionStatsResponse> seen;
  auto probe = manager;
  // The sender asks the manager for statistics while the manager is still sending the bye. That
  // works only if the session still exists then, already carries the failure, and the manager can
  // answer other calls meanwhile.
  run(manager->attachSignaling("S3", [probe, &seen](SignalingMessage) -> asio::awaitable<void> {
    seen = co_await probe->stats("S3");
  }));
  // An empty reason is reported as "unknown error", so the viewer's statistics do not show a blank
  // cause.
  run(manager->markCaptureUnavailable("U3", ""));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->capture.captureMode, "unavailable");
  EXPECT_EQ(seen->capture.captureError, "unknown error");
  EXPECT_EQ(seen->capture.pureCaptureAvailable, false);
}

TEST_F(SessionManagerTest, ConnectionStatesReachTheStatsAndConnectingRequestsAKeyframe) {
  build();
  create("S1", "U1");
  // Atomic, because the sender counts outside the test's thread.
  auto sent = std::make_shared<std::atomic<int>>(0);
  run(manager->attachSignaling("S1", [sent](SignalingMessage message) -> asio::awaitable<void> {
    if (message.type() == SignalingMessage::Type::ice) ++*sent;
    co_return;
  }));
  // The stream session's callbacks run on the main strand, as its peer's events do.
  auto state = session("S1");
  ASSERT_TRUE(state);
  auto streamSession = state->session;
  onMain([streamSession] {
    streamSession->onConnectionStateChange(RtcPeerConnectionState::connected);
    streamSession->onDataChannelStateChange(RtcDataChannelState::open);
    // A candidate found on the host's side has to go out on the socket as an ice message, which
    // the last check counts.
    streamSession->onIceCandidate(WebRTCIceCandidate{.sdp = "candidate:1", .sdpMLineIndex = 0, .sdpMid = "0"});
  });
  // The callbacks only pass their news on, so the results are polled. The connection state was
  // reported first and is expected to be there once the channel's state is.
  ASSERT_TRUE(eventually([&] { return session("S1")->stats.dataChannelState == std::optional<std::string>("open"); }));
  ASSERT_TRUE(eventually([&] { return keyframeRequests(0) == 1u; }));
  EXPECT_EQ(session("S1")->stats.connectionState, "connected");
  ASSERT_TRUE(eventually([&] { return *sent == 1; }));
}

// Mend: two creations of one client for one simulator that overlapped (each
// found no other session of the client when it began) both stayed live,
// both streaming, neither viewer told.
TEST_F(SessionManagerTest, OverlappingCreationsOfOneClientLeaveOneLiveSessionAndTellTheOtherBye) {
  build();
  createdIDs = {"S1", "S2", "S3", "S4", "S5"};
  // The first creation is held where it starts the capture, before it opens;
  // the second one comes meanwhile (and waits for that start). Both open:
  // the one that opens last ends the other.
  auto gate = std::make_shared<StartGate>(executor());
  captures->gateNext = gate;
  auto first = asio::co_spawn(executor(), manager->createSession("S1", "U1", "client", std::nullopt, std::nullopt, {}),
                              asio::use_future);
  ASSERT_TRUE(eventually([&] { return gate->entered(); }));
  auto second = asio::co_spawn(executor(), manager->createSession("S2", "U1", "client", std::nullopt, std::nullopt, {}),
                               asio::use_future);
  gate->release();
  // A creation returns the ids of the sessions it ended. S1 opened first and found none, and S2
  // opened last and ended S1.
  EXPECT_THAT(first.get(), ::testing::IsEmpty());
  EXPECT_THAT(second.get(), ElementsAre("S1"));
  EXPECT_FALSE(session("S1"));
  EXPECT_TRUE(session("S2"));
  EXPECT_EQ(run(manager->sessionCount()), 1u);
  // One sink left means that the replaced session also took its own off the shared capture.
  EXPECT_EQ(run(manager->frameSinkCount("U1")), 1u);
  EXPECT_TRUE(onMain([fake = peer(0)] { return fake->closed; }));
  // The capture passes from S1 to S2 without a restart.
  EXPECT_EQ(captures->made().size(), 1u);
  EXPECT_TRUE(captures->last()->running);

  // A live session whose viewer listens is told bye when a newer one of its
  // client opens; another client's session of the simulator stays.
  EXPECT_THAT(run(manager->createSession("S3", "U1", "another", std::nullopt, std::nullopt, {})), ::testing::IsEmpty());
  SentMessages toSecond, toThird;
  run(manager->attachSignaling("S2", toSecond.send()));
  run(manager->attachSignaling("S3", toThird.send()));
  // Of the two live sessions on U1 only S2 belongs to this client, so it alone is ended, and the
  // sink count below stays at two for S3 and S4.
  EXPECT_THAT(run(manager->createSession("S4", "U1", "client", std::nullopt, std::nullopt, {})), ElementsAre("S2"));
  EXPECT_THAT(toSecond.messages(), ElementsAre(SignalingMessage::bye()));
  EXPECT_THAT(toThird.messages(), ::testing::IsEmpty());
  EXPECT_FALSE(session("S2"));
  EXPECT_TRUE(session("S3"));
  EXPECT_TRUE(session("S4"));
  EXPECT_EQ(run(manager->frameSinkCount("U1")), 2u);
}

// Mend: a simulator whose every capture backend failed answered like a
// session that could not start (409), without the cause; the creation now
// fails with a CaptureError naming both causes and tells the health checks,
// which a later start clears.
TEST_F(SessionManagerTest, NoCaptureThatCouldStartFailsWithBothCausesAndIsReported) {
  auto reported = std::make_shared<std::vector<std::pair<std::string, std::optional<std::string>>>>();
  auto reportedMutex = std::make_shared<std::mutex>();
  // Called with the outcome of a capture start: the failure's text, or no value when the start
  // worked. It is set before build() so that the manager gets it.
  captureStarts = [reported, reportedMutex](const std::string& udid, const std::optional<std::string>& failure) {
    std::lock_guard lock(*reportedMutex);
    reported->emplace_back(udid, failure);
  };
  build();
  // Each entry makes the next start in that mode fail. Both are needed, because a failing
  // framebuffer alone would fall back to the screenshots and the session would open.
  captures->failNext[CaptureMode::iosurface] =
      std::make_exception_ptr(std::runtime_error("Simulator U1 has no readable framebuffer"));
  captures->failNext[CaptureMode::simctlScreenshot] =
      std::make_exception_ptr(std::runtime_error("The simctl screenshot failed: Permission denied"));
  try {
    create("S1", "U1");
    FAIL() << "created";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.errorCase(), CaptureErrorCase::pureCaptureFailed);
    // The causes stand in the order in which the backends were tried, each with the name of its
    // mode.
    EXPECT_EQ(error.message(),
              "iosurface failed: Simulator U1 has no readable framebuffer; "
              "simctl-screenshot failed: The simctl screenshot failed: Permission denied");
  }
  EXPECT_FALSE(capture("U1"));
  EXPECT_FALSE(run(manager->hasStreamingActivity()));
  // Said in the log too (standard error where no system log listens).
  EXPECT_THAT(linesStartingWith("capture could not start (udid=U1): pure capture failed: iosurface failed: "),
              ::testing::SizeIs(1));

  // The next start works (nothing fails any more): the report is cleared.
  create("S2", "U1");
  // Locked only now, after create() has returned, since the callback takes the same mutex.
  std::lock_guard lock(*reportedMutex);
  ASSERT_EQ(reported->size(), 2u);
  EXPECT_EQ((*reported)[0].first, "U1");
  EXPECT_THAT((*reported)[0].second.value_or(""),
              StartsWith("pure capture failed: iosurface failed: Simulator U1 has no readable framebuffer; "));
  // The working start reports the udid with no failure, which is what clears the earlier one.
  EXPECT_EQ((*reported)[1], std::make_pair(std::string("U1"), std::optional<std::string>()));
}

// Mend: the reported cause was cut at 160 characters, so a long framebuffer
// reason hid the fallback's. Each backend's reason is bounded on its own and
// both reach the health check and the log.
TEST_F(SessionManagerTest, EachBackendsReasonIsKeptBoundedOnItsOwn) {
  auto reported = std::make_shared<std::vector<std::string>>();
  auto reportedMutex = std::make_shared<std::mutex>();
  captureStarts = [reported, reportedMutex](const std::string&, const std::optional<std::string>& failure) {
    std::lock_guard lock(*reportedMutex);
    // Clearing reports carry no text and are left out, so the list holds failures only.
    if (failure) reported->push_back(*failure);
  };
  // These reasons are 152 and 150 characters long. Each fits the bound of 160 on its own, but the
  // two together do not, so a single cut over the whole text would lose the second.
  const std::string framebuffer = "Simulator U1 has no readable framebuffer: " + std::string(110, 'f');
  const std::string screenshot = "The simctl screenshot failed: " + std::string(120, 's');
  const struct {
    const char* name;
    std::string iosurfaceReason;
    std::string screenshotReason;
    std::string expected;
  } cases[] = {
      {"two long reasons", framebuffer, screenshot,
       "pure capture failed: iosurface failed: " + framebuffer + "; simctl-screenshot failed: " + screenshot},
      {"a reason beyond the bound", std::string(1000, 'f'), screenshot,
       "pure capture failed: iosurface failed: " + std::string(160, 'f') + "...; simctl-screenshot failed: " +
           screenshot},
      {"both beyond it", std::string(1000, 'f'), std::string(1000, 's'),
       "pure capture failed: iosurface failed: " + std::string(160, 'f') + "...; simctl-screenshot failed: " +
           std::string(160, 's') + "..."},
  };
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope releases the mutex before create(), whose callback needs it.
      std::lock_guard lock(*reportedMutex);
      reported->clear();
    }
    captures->failNext[CaptureMode::iosurface] = std::make_exception_ptr(std::runtime_error(c.iosurfaceReason));
    captures->failNext[CaptureMode::simctlScreenshot] = std::make_exception_ptr(std::runtime_error(c.screenshotReason));
    // The same id serves in each round, because a failed creation leaves no session behind.
    EXPECT_THROW(create("S1", "U1"), CaptureError);
    std::lock_guard lock(*reportedMutex);
    EXPECT_THAT(*reported, ElementsAre(c.expected));
  }
  // The log gets the same full text as the callback, checked with the case in which neither reason
  // is cut.
  EXPECT_THAT(linesStartingWith("capture could not start (udid=U1): "),
              ::testing::Contains("capture could not start (udid=U1): " + cases[0].expected));
}

// A close that arrives while its session is still being created wins: the
// creation ends what it made, releases the capture it started and fails; as
// replaced when the close was the client's newer session (mend: it failed as
// a stream that could not start, which its route answered 409).
TEST_F(SessionManagerTest, ACloseDuringCreationWinsAndTheCreationReleasesItsCapture) {
  // The two places where a creation can be caught: before its capture runs, and after that but
  // before its stream session is made. They differ in what the creation has to undo.
  enum class HeldAt { captureStart, streamSessionStart };
  const struct {
    // Selects replaceSession() over closeSession() and, with it, the exception that the creation
    // ends with.
    bool replacement;  // the close is the client's newer session
    HeldAt heldAt;
  } cases[] = {{false, HeldAt::captureStart},
               {false, HeldAt::streamSessionStart},
               {true, HeldAt::captureStart},
               {true, HeldAt::streamSessionStart}};
  for (const auto& [replacement, heldAt] : cases) {
    SCOPED_TRACE(heldAt == HeldAt::captureStart ? "held at the capture start" : "held at the stream session start");
    SCOPED_TRACE(replacement ? "replaced" : "closed");
    build();
    auto gate = std::make_shared<StartGate>(executor());
    captures->gateNext = gate;
    // Taken before the creation, so this round's peer can be found by index whatever earlier
    // rounds have made.
    const auto streamSessionsBefore = streamSessionsMade();
    auto creating =
        asio::co_spawn(executor(), manager->createSession("S1", "U1", "a", std::nullopt, std::nullopt, {}),
                       asio::use_future);
    // From here on the creation is known to be inside the capture start, so the close cannot
    // arrive before it has begun.
    ASSERT_TRUE(eventually([&] { return gate->entered(); }));
    if (heldAt == HeldAt::streamSessionStart) {
      // The stream session is made on the main strand: with it busy, the
      // creation waits there once its capture has started (with its watchdog).
      holdMainStrand();
      // Released only after the main strand is held, or the creation could run past the point
      // where it is meant to stop. The watchdog then shows that the capture has started.
      gate->release();
      ASSERT_TRUE(eventually([&] { return run(manager->hasCaptureWatchdog("U1")); }));
    }
    // Both on one strand of their own, in this order: the close reaches the
    // manager before the count does, and then waits for the creation.
    auto ordered = asio::make_strand(executor());
    auto closing = asio::co_spawn(ordered, replacement ? manager->replaceSession("S1") : manager->closeSession("S1"),
                                  asio::use_future);
    // A session still being created does not count. The answer also proves that the close has
    // reached the manager, so the timeout below means it is waiting and not merely late.
    EXPECT_EQ(asio::co_spawn(ordered, manager->sessionCount(), asio::use_future).get(), 0u);
    EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);

    // Lets go of the hold this round used, and the creation goes on to find that it was closed.
    if (heldAt == HeldAt::captureStart) {
      gate->release();
    } else {
      releaseMainStrand();
    }
    if (replacement) {
      EXPECT_THROW(creating.get(), SessionReplaced);
    } else {
      EXPECT_THROW(creating.get(), WebRTCError);
    }
    // The close finishes only once the creation has cleaned up. The bounded wait turns a hang into
    // a failure.
    ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
    closing.get();

    EXPECT_FALSE(session("S1"));
    EXPECT_EQ(run(manager->sessionCount()), 0u);
    EXPECT_FALSE(capture("U1"));
    EXPECT_FALSE(run(manager->hasCaptureWatchdog("U1")));
    // Stopped once, although a close and a failing creation both end the same session.
    EXPECT_EQ(captures->last()->stops, 1);
    EXPECT_FALSE(captures->last()->running);
    EXPECT_FALSE(run(manager->hasStreamingActivity()));
    EXPECT_EQ(*activity->live, 0);
    if (heldAt == HeldAt::streamSessionStart) {
      // With the main strand free again the stream session still gets made, and the creation then
      // has to close its peer itself.
      ASSERT_EQ(streamSessionsMade(), streamSessionsBefore + 1);
      auto fake = peer(streamSessionsBefore);
      EXPECT_TRUE(onMain([fake] { return fake->closed; }));
    } else {
      EXPECT_EQ(streamSessionsMade(), streamSessionsBefore);  // none was made
    }

    // The id can be created again afterwards.
    create("S1", "U1");
    EXPECT_TRUE(session("S1"));
    run(manager->closeSession("S1"));
  }
}

}  // namespace
}  // namespace tessaran::testing::streaming
