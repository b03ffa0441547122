// The session manager's data-channel control path: decoding, the checks and
// their acknowledgements, the HID-then-simctl backends, multi-touch order,
// arrival order and the bounded inbox; and the quality presets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_core/host_control_lock_manager.h"
#include "host_services/support/session_control_fakes.h"
#include "host_services/support/session_manager_fixture.h"
#include "models/raw_touch_frame_codec.h"

namespace tessaran::testing::streaming {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- Quality presets

TEST(QualityPreset, ResolvesNamesFrameRatesAndSizePreferences) {
  using Resolution = SessionResolutionPreference;
  using Degradation = WebRTCDegradationPreference;
  // Each row sends one request through Manager::qualityPreset. "4k" and " high" (with its leading
  // space) match no preset and get the fallback: 1.5 Mbit/s, 720 without a size preference,
  // balanced degradation. "balanced" gives the same numbers but keeps maintainFramerate, so
  // degradation is what tells a recognised name from an unknown one here. "hIgH" and "Medium" show
  // that case does not matter.
  const struct {
    std::string name;
    std::int64_t fps;
    std::optional<Resolution> resolution;
    // The rate is clamped, not rejected: 0 and -5 become 1, ULTRA's 90 and high's 61 become 60,
    // while low lets 100 through and cuts 500 to 120.
    std::int64_t expectedFps;
    // Empty means no size limit, which is what the native preference gives. A cap preference
    // replaces the preset's own size (Medium with cap1920 gives 1920), and automatic leaves it
    // alone, so low stays at 480.
    std::optional<std::int64_t> maxDimension;
    std::int64_t bitrate;
    Degradation degradation;
    std::int64_t depth;
    AdaptivePolicy policy;
  } cases[] = {
      {"ULTRA", 90, Resolution::native, 60, std::nullopt, 24'000'000, Degradation::maintainFramerate, 1,
       AdaptivePolicy::qualityFirst},
      {"4k", 0, Resolution::cap1600, 1, 1600, 1'500'000, Degradation::balanced, 3, AdaptivePolicy::balanced},
      {"low", 100, std::nullopt, 100, 480, 600'000, Degradation::maintainFramerate, 3, AdaptivePolicy::balanced},
      {"low", 500, Resolution::automatic, 120, 480, 600'000, Degradation::maintainFramerate, 3, AdaptivePolicy::balanced},
      {"Medium", -5, Resolution::cap1920, 1, 1920, 1'500'000, Degradation::maintainFramerate, 3,
       AdaptivePolicy::balanced},
      {"balanced", 30, std::nullopt, 30, 720, 1'500'000, Degradation::maintainFramerate, 3, AdaptivePolicy::balanced},
      {"hIgH", 61, std::nullopt, 60, 1280, 12'000'000, Degradation::maintainFramerate, 1, AdaptivePolicy::qualityFirst},
      {" high", 30, std::nullopt, 30, 720, 1'500'000, Degradation::balanced, 3, AdaptivePolicy::balanced},
  };
  for (const auto& testCase : cases) {
    const auto preset = Manager::qualityPreset(testCase.name, testCase.fps, testCase.resolution);
    EXPECT_EQ(preset.fps, testCase.expectedFps) << testCase.name;
    EXPECT_EQ(preset.maxDimension, testCase.maxDimension) << testCase.name;
    EXPECT_EQ(preset.maxBitrateBps, testCase.bitrate) << testCase.name;
    EXPECT_EQ(preset.degradationPreference, testCase.degradation) << testCase.name;
    EXPECT_EQ(preset.captureBufferDepth, testCase.depth) << testCase.name;
    EXPECT_EQ(preset.adaptivePolicy, testCase.policy) << testCase.name;
    // The preset leaves ICE servers and aspect ratio unset whatever the name, rate or size
    // preference of the row.
    EXPECT_THAT(preset.iceServers, IsEmpty()) << testCase.name;
    EXPECT_EQ(preset.contentAspectRatio, std::nullopt) << testCase.name;
  }
}

// ---- Sessions driven over their data channels

class SessionControlTest : public SessionManagerTest {
 protected:
  // The channels one viewer opened. Commands may go in on control or fast, but acknowledgements
  // are expected on control alone, so tests read their answers there.
  struct Viewer {
    std::shared_ptr<FakeRtcDataChannel> control, fast, signalingV2;
  };

  // Only fills in what the manager will be built from. The build itself waits for the first
  // start(), so a test can still change a setting such as maxWaitingControlMessages before calling
  // it.
  void SetUp() override {
    hidQueue = hidScript;
    simctlQueue = simctl;
    // The lock manager reads the same clock that tests move by hand, so a token's age depends on
    // clock.advance() and not on how long the test really runs.
    controlLocks = HostControlLockManager::create(executor(), clock.source(), 30s);
    logStreamer = streamer;
  }

  // Builds the manager, creates session `id` on `udid` for "client-<id>" and opens its viewer's three channels.
  Viewer start(const std::string& id = "S1", const std::string& udid = "U1") {
    // Later calls reuse the manager, so one test can run several sessions against the same queues
    // and locks.
    if (!manager) build();
    // Must be read before create(): the number of stream sessions made so far is the zero-based
    // index of the one about to be made, and so of its peer factory.
    const auto index = streamSessionsMade();
    create(id, udid);
    auto factory = peerFactory(index);
    return onMain([factory] {
      auto peer = factory->lastPeer();
      // Braced initialisers are evaluated left to right, so the channels open in this order:
      // control, control-fast, then the adaptive one.
      return Viewer{peer->openRemoteDataChannel("control"), peer->openRemoteDataChannel("control-fast"),
                    peer->openRemoteDataChannel("tessaran.adaptive_v2")};
    });
  }

  // Takes the lock under the client name that start() gave the session, so the token fits that
  // session's commands. If the lock is refused, the expectation fails and an empty string is
  // returned, which avoids reading an empty grant.
  std::string lockFor(const std::string& id, const std::string& udid = "U1") {
    auto grant = run(controlLocks->acquire(udid, "client-" + id));
    EXPECT_TRUE(grant);
    return grant ? grant->token : std::string();
  }

  // ts is the number an acknowledgement echoes, so tests give commands different values to tell
  // their answers apart. An empty token produces a command without a lock token, which is a
  // different refusal from a wrong one.
  static CommandEnvelope command(CommandPayload payload, std::int64_t ts, std::optional<std::string> token,
                                 std::string udid = "U1") {
    return CommandEnvelope{.v = 1, .ts = ts, .udid = std::move(udid), .payload = std::move(payload),
                           .lockToken = std::move(token)};
  }

  // Handles one message as the session's drain does, and waits for it.
  void handle(const std::vector<std::uint8_t>& bytes, const std::string& id = "S1") {
    // Goes straight to the manager, past the inbox and its bound. Because run() waits for the
    // handling to end, callers can check the results at once without eventually().
    run(manager->handleControlMessage(bytes, id));
  }
  void handle(const CommandEnvelope& envelope, const std::string& id = "S1") { handle(jsonBytes(envelope), id); }

  // A message arriving on one of the viewer's channels.
  void arrive(const std::shared_ptr<FakeRtcDataChannel>& channel, std::vector<std::uint8_t> bytes) {
    // Returns once the channel has delivered the bytes, not once the command is carried out.
    // Callers therefore poll for acknowledgements, though a drop at a full inbox can be checked
    // immediately.
    onMain([channel, bytes] { channel->receive(bytes); });
  }

  // What the host sent on a channel, as text.
  std::vector<std::string> sent(const std::shared_ptr<FakeRtcDataChannel>& channel) {
    // The texts are copied inside onMain, so the caller gets its own strings and can poll while
    // the host goes on sending.
    return onMain([channel] {
      std::vector<std::string> texts;
      for (const auto& message : channel->sentMessages) texts.push_back(textOf(message));
      return texts;
    });
  }

  // Kept under the fake's own type so that tests can script results and read the calls; SetUp
  // hands the same object to the manager. With nothing scripted, this queue accepts a command.
  std::shared_ptr<ScriptedQueue> hidScript = std::make_shared<ScriptedQueue>();
  std::shared_ptr<ScriptedQueue> simctl = std::make_shared<ScriptedQueue>();
  // Using executor() in this initialiser works because the base fixture is fully constructed
  // before the members of this class.
  std::shared_ptr<FakeLogStreamer> streamer = std::make_shared<FakeLogStreamer>(executor());
};

TEST_F(SessionControlTest, AcceptedTapFromTheFastChannelIsAcknowledgedOnControl) {
  auto viewer = start();
  const auto token = lockFor("S1");
  arrive(viewer.fast, jsonBytes(command(CommandPayload::tap({.x = 10, .y = 20}), 41, token)));

  // arrive() does not wait for the command to finish, so the acknowledgement serves as the signal
  // that there is something to check.
  ASSERT_TRUE(eventually([&] { return !sent(viewer.control).empty(); }));
  EXPECT_THAT(sent(viewer.control), ElementsAre(R"({"ts":41,"ok":true,"message":"Command completed."})"));
  EXPECT_THAT(sent(viewer.fast), IsEmpty());
  ASSERT_EQ(hidScript->calls().size(), 1u);
  EXPECT_EQ(hidScript->calls()[0].bounds, std::nullopt);
  EXPECT_THAT(simctl->calls(), IsEmpty());
  EXPECT_THAT(linesStartingWith("control command"),
              ElementsAre("control command session=S1 type=tap backend=hid accepted=true"));
  // The interaction was noted and boosted the capture (after the session start's boost).
  EXPECT_TRUE(capture("U1")->lastInteractionAt);
  auto framebuffer = std::dynamic_pointer_cast<FakeFramebufferCapture>(captures->last());
  EXPECT_THAT(framebuffer->boosts(), ElementsAre(15.0, 15.0));
}

// Every row of the failure table, one command each on a fresh session.
TEST_F(SessionControlTest, RefusalsAndFailuresAnswerWithTheirCodes) {
  // The two bad cases take different paths: missing sends no token and is answered "lock
  // required", wrong sends one that was never granted and is answered "lock denied".
  enum class Token { valid, missing, wrong };
  const struct {
    const char* name;
    std::string udid;
    Token token;
    // Results for the HID queue, which is asked first. Both a declined command and a failure pass
    // the command on to simctl; a failure also writes a log line. Refused rows script nothing,
    // since they must not get this far.
    std::vector<ScriptedQueue::Result> hid;
    std::vector<ScriptedQueue::Result> simctl;
    std::optional<std::string> ack;  // with ts 7; nothing: no ack
    // "S*" stands for the row's session id, filled in below. Failure texts are cleaned before they
    // are logged or sent: outer blanks go and a control character becomes '?', so "
    // simctl\texited 3 " is reported as "simctl?exited 3".
    std::vector<std::string> lines;  // expected among the manager's lines
    std::size_t simctlCalls;
  } cases[] = {
      {"udid mismatch", "OTHER", Token::valid, {}, {}, R"({"ts":7,"ok":false,"error":"udid mismatch"})",
       {"command UDID mismatch (session=S* udid=OTHER)"}, 0},
      {"no token", "U1", Token::missing, {}, {}, R"({"ts":7,"ok":false,"error":"lock required"})",
       {"command missing lock token (udid=U1)"}, 0},
      {"wrong token", "U1", Token::wrong, {}, {}, R"({"ts":7,"ok":false,"error":"lock denied"})",
       {"command lock denied (udid=U1)"}, 0},
      {"hid declines, simctl does it", "U1", Token::valid, {{.accepted = false}}, {{.accepted = true}},
       R"({"ts":7,"ok":true,"message":"Command completed."})",
       {"control command session=S* type=rotate backend=simctl accepted=true"}, 1},
      {"hid fails, simctl declines", "U1", Token::valid, {{.failure = "no HID\nsession"}}, {{.accepted = false}},
       R"({"ts":7,"ok":false,"error":"command dropped"})",
       {"hid command failed: no HID?session", "control command session=S* type=rotate backend=simctl accepted=false"}, 1},
      {"simctl fails", "U1", Token::valid, {{.accepted = false}}, {{.failure = "  simctl\texited 3 "}},
       R"({"ts":7,"ok":false,"error":"simctl_error: simctl?exited 3"})", {"simctl command failed: simctl?exited 3"},
       1},
  };
  int index = 0;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::string id = "S" + std::to_string(++index);
    // Some expected lines, such as "command lock denied (udid=U1)", carry no session id, so a line
    // left over from an earlier row could satisfy this one.
    managerLog().clear();
    auto viewer = start(id, "U1");
    hidScript->script(testCase.hid);
    simctl->script(testCase.simctl);
    // The queue outlives the rows and its calls add up, so each row compares against its own
    // start: the last row goes from 2 calls to 3 and counts 1.
    const auto simctlBefore = simctl->calls().size();
    std::optional<std::string> token;
    // Only valid rows take the lock. The udid mismatch row is one of them, which shows that a good
    // token for U1 does not help a command naming another simulator.
    if (testCase.token == Token::valid) token = lockFor(id);
    if (testCase.token == Token::wrong) token = "not-the-token";
    const auto interactionBefore = capture("U1")->lastInteractionAt;

    handle(command(CommandPayload::rotate({}), 7, token, testCase.udid), id);

    if (testCase.ack) {
      EXPECT_THAT(sent(viewer.control), ElementsAre(*testCase.ack));
    } else {
      EXPECT_THAT(sent(viewer.control), IsEmpty());
    }
    auto lines = webrtcLines();
    for (auto expected : testCase.lines) {
      // Works on a copy, since the table is const. Lines without the placeholder are compared as
      // written.
      if (auto at = expected.find("S*"); at != std::string::npos) expected.replace(at, 2, id);
      EXPECT_THAT(lines, ::testing::Contains(expected));
    }
    EXPECT_EQ(simctl->calls().size() - simctlBefore, testCase.simctlCalls);
    // Refused commands touch neither the queues nor the interaction time.
    if (testCase.token != Token::valid || testCase.udid != "U1") {
      EXPECT_EQ(capture("U1")->lastInteractionAt, interactionBefore);
    }
    run(manager->closeSession(id));
    // All rows use U1 but each has its own client, so the lock has to be given back before the
    // next one, say client-S5 after client-S4, can acquire it.
    run(controlLocks->release("U1", "client-" + id));
  }
  EXPECT_EQ(hidScript->calls().size(), 3u);  // only the three valid commands reached a backend
}

TEST_F(SessionControlTest, UnusableInputAndLostChannelsGetNoAcknowledgement) {
  auto viewer = start();
  const auto token = lockFor("S1");

  // Truncated JSON. An acknowledgement repeats the command's ts, and bytes that cannot be decoded
  // supply none, so a log line is the only trace.
  handle(std::vector<std::uint8_t>{'{', 'n', 'o'});
  EXPECT_THAT(webrtcLines(), ::testing::Contains("command decode failed (session=S1)"));
  // An unknown session: nothing at all.
  handle(jsonBytes(command(CommandPayload::home(), 1, token)), "S-gone");
  // Continuous commands are carried out but never acknowledged, refused or not.
  handle(command(CommandPayload::drag({.toX = 5}), 2, "wrong"));
  // The token is good, so this swipe does reach the backend and is the single HID call counted
  // below; the drag before it stopped at the lock check.
  handle(command(CommandPayload::swipe({}), 3, token));
  EXPECT_THAT(sent(viewer.control), IsEmpty());
  EXPECT_THAT(webrtcLines(), ::testing::Contains("command lock denied (udid=U1)"));
  EXPECT_EQ(hidScript->calls().size(), 1u);
  EXPECT_THAT(linesStartingWith("control command"), IsEmpty());

  // Without an open "control" channel the acknowledgement is lost, and said so.
  onMain([channel = viewer.control] { channel->changeState(RtcDataChannelState::closed); });
  // Only control was closed. The fast channel is still open, yet the acknowledgement is reported
  // as lost.
  handle(command(CommandPayload::home(), 4, token));
  EXPECT_THAT(webrtcLines(), ::testing::Contains("command ack send failed (session=S1)"));
}

TEST_F(SessionControlTest, MultiTouchFramesNeedTheLockAndStaleOnesAreDropped) {
  auto viewer = start();
  const auto token = lockFor("S1");
  // Builds a single-event frame in the raw binary encoding instead of JSON. Should encoding fail,
  // the expectation records it and an empty message is returned, so no empty optional is read.
  auto frame = [&](std::uint64_t seq, std::optional<std::string> lockToken, TouchEvent::Phase phase) {
    MultiTouchPayload touches{.events = {TouchEvent{.id = 1, .phase = phase, .x = 1, .y = 2}}, .frameSeq = seq};
    // The frame names no simulator: the session's is filled in.
    auto bytes = RawTouchFrameCodec::encode(command(CommandPayload::multiTouch(touches), 0, lockToken, "ignored"));
    EXPECT_TRUE(bytes);
    return bytes.value_or(std::vector<std::uint8_t>{});
  };

  handle(frame(60, token, TouchEvent::Phase::began));
  handle(frame(61, std::nullopt, TouchEvent::Phase::moved));  // refused, silently for the viewer
  // Compared with 61, not with 60: the frame refused just before for lack of a token had already
  // moved the last sequence number on.
  handle(frame(50, token, TouchEvent::Phase::ended));          // far behind: stale

  // Only frame 60 got through; 61 stopped at the lock and 50 at the order check.
  EXPECT_EQ(hidScript->calls().size(), 1u);
  EXPECT_EQ(hidScript->calls()[0].envelope.udid, "U1");
  EXPECT_THAT(sent(viewer.control), IsEmpty());
  EXPECT_THAT(linesStartingWith("raw input"),
              ElementsAre("raw input host session=S1 seq=60 events=1 firstPhase=began decode=raw-binary backend=hid "
                          "accepted=true",
                          "raw input stale dropped session=S1 seq=50 last=61 events=1"));
  EXPECT_THAT(webrtcLines(), ::testing::Contains("command missing lock token (udid=U1)"));
  // The order check comes before the lock check, so a refused frame still counts as seen. Swapping
  // the two would leave 60 here and change the "last=" value in the stale line.
  EXPECT_EQ(session("S1")->rawTouchOrderTracker.lastFrameSeq, 61u);
}

// A session's messages are handled one at a time in arrival order; others wait, up to the bound.
TEST_F(SessionControlTest, MessagesWaitTheirTurnAndBeyondTheBoundAreDropped) {
  // Has to be set before start(), which builds the manager.
  maxWaitingControlMessages = 2;
  auto viewer = start();
  const auto token = lockFor("S1");
  auto gate = std::make_shared<StartGate>(executor());
  // Holds the next HID call open until the gate is released, which keeps the session busy with
  // message 1 while others arrive.
  hidScript->gateNext = gate;

  arrive(viewer.control, jsonBytes(command(CommandPayload::text({"a"}), 1, token)));
  // Message 1 must be in the backend and out of the inbox first, so that both waiting places are
  // free for 2 and 3.
  ASSERT_TRUE(eventually([&] { return gate->entered(); }));
  // Even numbers arrive on fast and odd ones on control. Both channels share one inbox, so 2 and 3
  // fill it in arrival order and 4 and 5 are dropped. The line is written at 4; 5 is only counted,
  // because the clock has not moved.
  for (std::int64_t ts = 2; ts <= 5; ++ts) {
    arrive(ts % 2 ? viewer.control : viewer.fast, jsonBytes(command(CommandPayload::text({"x"}), ts, token)));
  }
  // Two wait behind the first; the next two found the inbox full, and one line says so.
  EXPECT_THAT(linesStartingWith("control message dropped"),
              ElementsAre("control message dropped: queue full (session=S1 dropped=1)"));
  EXPECT_EQ(hidScript->calls().size(), 1u);

  gate->release();
  ASSERT_TRUE(eventually([&] { return sent(viewer.control).size() == 3; }));
  EXPECT_THAT(hidScript->timestamps(), ElementsAre(1, 2, 3));
  const auto acks = sent(viewer.control);
  EXPECT_THAT(acks[0], StartsWith(R"({"ts":1,)"));
  EXPECT_THAT(acks[1], StartsWith(R"({"ts":2,)"));
  EXPECT_THAT(acks[2], StartsWith(R"({"ts":3,)"));

  // A second later a drop is reported again, counting every drop since the last line.
  gate = std::make_shared<StartGate>(executor());
  // A gate holds one call only, so 2 and 3 ran freely once the first was released. The new one is
  // set after all three were acknowledged, so that it catches message 6.
  hidScript->gateNext = gate;
  arrive(viewer.control, jsonBytes(command(CommandPayload::home(), 6, token)));
  ASSERT_TRUE(eventually([&] { return gate->entered(); }));
  // With 6 held at the gate, 7 and 8 take the two places and 9 is dropped without a line, still
  // within the same second as the last report.
  for (std::int64_t ts = 7; ts <= 9; ++ts) arrive(viewer.control, jsonBytes(command(CommandPayload::home(), ts, token)));
  clock.advance(1s);
  // Dropped too, but a second has passed, so it is reported. The count of 3 covers 5, 9 and 10.
  arrive(viewer.control, jsonBytes(command(CommandPayload::home(), 10, token)));
  EXPECT_THAT(linesStartingWith("control message dropped"),
              ElementsAre("control message dropped: queue full (session=S1 dropped=1)",
                          "control message dropped: queue full (session=S1 dropped=3)"));
  gate->release();
  ASSERT_TRUE(eventually([&] { return sent(viewer.control).size() == 6; }));
  // The dropped messages 4, 5, 9 and 10 never reach the backend, not even after the inbox has
  // emptied.
  EXPECT_THAT(hidScript->timestamps(), ElementsAre(1, 2, 3, 6, 7, 8));
}

TEST_F(SessionControlTest, InteractionsBoostTheCaptureAtMostOnceASecond) {
  start();
  const auto token = lockFor("S1");
  auto framebuffer = std::dynamic_pointer_cast<FakeFramebufferCapture>(captures->last());
  // Boosts although the clock has not moved since the session start's boost, so that one does not
  // count towards the limit of one a second.
  handle(command(CommandPayload::home(), 1, token));
  const auto first = capture("U1")->lastInteractionAt;
  clock.advance(500ms);
  // Half a second after the last boost: the interaction time moves on, but no boost follows.
  handle(command(CommandPayload::home(), 2, token));
  EXPECT_EQ(capture("U1")->lastInteractionAt, *first + 500ms);
  // Brings the clock to 1.7 s after the first command's boost, past the one-second limit, so the
  // third command boosts again.
  clock.advance(1200ms);
  handle(command(CommandPayload::home(), 3, token));
  EXPECT_EQ(capture("U1")->lastInteractionAt, *first + 1700ms);
  // The session start's boost, then the first and the third command's.
  EXPECT_THAT(framebuffer->boosts(), ElementsAre(15.0, 15.0, 15.0));
}

TEST_F(SessionControlTest, LogSubscriptionIsAcknowledgedWithoutTouchingTheQueues) {
  auto viewer = start();
  const auto token = lockFor("S1");
  // The command carries a valid token like the others, but it is served by the log streamer. It
  // does not count as an interaction, so the capture's interaction time stays empty.
  handle(command(CommandPayload::logSubscription({.action = LogSubscriptionPayload::Action::start}), 9, token));
  EXPECT_THAT(sent(viewer.control), ElementsAre(R"({"ts":9,"ok":true,"message":"Console log stream connected."})"));
  EXPECT_THAT(hidScript->calls(), IsEmpty());
  EXPECT_EQ(capture("U1")->lastInteractionAt, std::nullopt);
  // The pump is still registered for the session after the command has been answered.
  EXPECT_TRUE(run(manager->hasLogPump("S1")));
}

}  // namespace
}  // namespace tessaran::testing::streaming
