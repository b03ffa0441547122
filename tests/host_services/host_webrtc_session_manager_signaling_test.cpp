// The manager's signaling (offer, answer, candidates, bye) on FakeRtcPeer
// stream sessions, and the statistics with the sender line (its format is in
// viewer_session_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/json/json_writer.h"
#include "host_services/support/session_manager_fixture.h"

namespace tessaran::testing::streaming {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

SignalingMessage offer(std::string sdp) { return SignalingMessage::offer({.sdp = std::move(sdp)}); }
SignalingMessage ice(std::string candidate, std::optional<std::int64_t> index, std::optional<std::string> mid) {
  return SignalingMessage::ice({.candidate = std::move(candidate), .sdpMLineIndex = index, .sdpMid = std::move(mid)});
}

constexpr std::string_view kViewerOffer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";

class SignalingTest : public SessionManagerTest {
 protected:
  void SetUp() override {
    build();
    create("S1", "U1");
  }
  std::vector<FakeRtcPeer::Operation> operations() {
    auto fake = peer(0);
    return onMain([fake] { return fake->operations; });
  }
  // What the sender has sent so far, as its next statistics read says.
  void sentSoFar(std::int64_t bytes) {
    onMain([fake = peer(0), bytes] {
      fake->statisticsReport.statistics["out"] =
          RtcStats{.id = "out", .type = "outbound-rtp", .values = {{"kind", "video"}, {"bytesSent", bytes}}};
    });
  }
  // 100 x 100 BGRA frames captured and taken by the session.
  void deliverFrames(int count) {
    // Each frame reaches the session on the delivering thread, before deliver() returns.
    for (int frame = 0; frame < count; ++frame) {
      const auto pushed = pushedTimestamps(0).size();
      captures->last()->deliver(frameOf(100, 100), frame);
      ASSERT_TRUE(eventually([&] { return pushedTimestamps(0).size() == pushed + 1; }));
    }
  }
};

TEST_F(SignalingTest, AnOfferIsAnsweredOnTheSocketAndLoggedWithItsLength) {
  SentMessages sent;
  run(manager->attachSignaling("S1", sent.send()));
  run(manager->handleSignaling("S1", offer(std::string(kViewerOffer))));

  auto fake = peer(0);
  const auto local = onMain([fake] { return fake->localDescriptions; });
  ASSERT_THAT(local, SizeIs(1));
  EXPECT_EQ(local[0].type, RtcSdpType::answer);
  EXPECT_THAT(sent.messages(), ElementsAre(SignalingMessage::answer({.sdp = local[0].sdp})));
  // Each of the three CR LF pairs counts as one character.
  EXPECT_THAT(webrtcLines(), ::testing::Contains("signaling offer (session=S1 sdp=" +
                                                 std::to_string(kViewerOffer.size() - 3) + " chars)"));

  // A second offer renegotiates through the same session.
  run(manager->handleSignaling("S1", offer(std::string(kViewerOffer))));
  EXPECT_THAT(sent.messages(), SizeIs(2));
}

// Mend: a refused offer left its session capturing (the framebuffer mapped,
// the capture's threads) until the viewer went away, and told the viewer only
// a bare bye. Now the viewer hears why and the session ends at once; the
// capture goes with the simulator's last session.
TEST_F(SessionManagerTest, ARefusedOfferTellsTheViewerWhyAndEndsTheSessionAndItsCapture) {
  using Operation = FakeRtcPeer::Operation;
  const struct {
    const char* name;
    const char* sdp;
    Operation refusedAt;
    bool secondViewer;  // another viewer of the simulator keeps the capture
  } cases[] = {
      {"a bad m-line", "v=0\r\nm=video x UDP/TLS/RTP/SAVPF 96\r\n", Operation::setRemoteDescription, false},
      {"text that is not SDP", "hello", Operation::setRemoteDescription, false},
      {"SDP without media", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", Operation::createAnswer, false},
      {"audio-only SDP", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", Operation::setLocalDescription, false},
      {"one of two viewers", "hello", Operation::setRemoteDescription, true},
  };
  build();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string udid = "U" + std::to_string(++index);
    const std::string id = "S" + std::to_string(index);
    if (c.secondViewer) create(id + "-other", udid);
    const auto sessionIndex = streamSessionsMade();
    create(id, udid);
    const auto started = captures->last();
    SentMessages sent;
    run(manager->attachSignaling(id, sent.send()));
    auto fake = peer(sessionIndex);
    onMain([fake, refusedAt = c.refusedAt] { fake->failures[refusedAt] = "refused\tby the peer"; });

    EXPECT_EQ(run(manager->handleSignaling(id, offer(c.sdp))), SignalingOutcome::sessionEnded);

    EXPECT_THAT(sent.messages(), ElementsAre(SignalingMessage::bye("offer_refused")));
    const auto failures = linesStartingWith("signaling offer failed (session=" + id + "): ");
    ASSERT_THAT(failures, SizeIs(1));
    EXPECT_EQ(failures[0].find('\t'), std::string::npos) << failures[0];
    EXPECT_FALSE(run(manager->stats(id)));
    EXPECT_FALSE(session(id));
    EXPECT_TRUE(onMain([fake] { return fake->closed; }));
    if (c.secondViewer) {
      EXPECT_TRUE(started->running);
      EXPECT_EQ(run(manager->frameSinkCount(udid)), 1u);
      EXPECT_TRUE(session(id + "-other"));
    } else {
      // Released at once: stopped, its watchdog gone, no sink left on it.
      EXPECT_FALSE(started->running);
      EXPECT_EQ(started->stops, 1);
      EXPECT_FALSE(capture(udid));
      EXPECT_FALSE(run(manager->hasCaptureWatchdog(udid)));
    }
    // Whatever the viewer sends afterwards reaches no session.
    EXPECT_EQ(run(manager->handleSignaling(id, offer("v=0"))), SignalingOutcome::sessionGoesOn);
    EXPECT_THAT(sent.messages(), SizeIs(1));
  }
  run(manager->closeSession("S5-other"));
  EXPECT_FALSE(run(manager->hasStreamingActivity()));
}

TEST_F(SignalingTest, WithoutASocketTheAnswerIsComputedAndDropped) {
  run(manager->handleSignaling("S1", offer(std::string(kViewerOffer))));
  EXPECT_THAT(operations(), ::testing::Contains(FakeRtcPeer::Operation::createAnswer));
  EXPECT_TRUE(session("S1"));

  // A socket attached later gets nothing of it.
  SentMessages sent;
  run(manager->attachSignaling("S1", sent.send()));
  EXPECT_THAT(sent.messages(), IsEmpty());
}

TEST_F(SignalingTest, MessagesForAnUnknownSessionAreIgnoredSilently) {
  SentMessages sent;
  run(manager->attachSignaling("S1", sent.send()));
  const auto before = webrtcLines().size();
  for (const auto& message : {offer("v=0"), SignalingMessage::answer({.sdp = "v=0"}), ice("candidate:1", 0, "0"),
                              SignalingMessage::bye()}) {
    run(manager->handleSignaling("nope", message));
  }
  EXPECT_THAT(sent.messages(), IsEmpty());
  EXPECT_EQ(webrtcLines().size(), before);
  EXPECT_THAT(operations(), IsEmpty());
  EXPECT_TRUE(session("S1"));
}

TEST_F(SignalingTest, OnlyTheFirstRemoteCandidateIsLoggedAndOneWithoutIndexIsDropped) {
  run(manager->handleSignaling("S1", offer(std::string(kViewerOffer))));
  run(manager->handleSignaling("S1", ice("candidate:0 1 udp 1 10.0.0.1 9 typ host", std::nullopt, "0")));
  run(manager->handleSignaling("S1", ice("candidate:1 1 udp 1 10.0.0.2 9 typ host", 0, std::nullopt)));
  run(manager->handleSignaling("S1", ice("candidate:2 1 udp 1 10.0.0.3 9 typ host", 0, "0")));

  EXPECT_THAT(linesStartingWith("signaling ice"), ElementsAre("signaling ice (session=S1 mid=0 index=-)"));
  auto fake = peer(0);
  const auto added = onMain([fake] { return fake->addedCandidates; });
  ASSERT_THAT(added, SizeIs(2));
  EXPECT_EQ(added[0].sdp, "candidate:1 1 udp 1 10.0.0.2 9 typ host");
  EXPECT_EQ(added[1].sdpMid, std::optional<std::string>("0"));
  EXPECT_TRUE(session("S1")->didLogFirstIceCandidate);
}

TEST_F(SignalingTest, ARefusedCandidateIsLoggedAndNotAnswered) {
  SentMessages sent;
  run(manager->attachSignaling("S1", sent.send()));
  run(manager->handleSignaling("S1", offer(std::string(kViewerOffer))));
  auto fake = peer(0);
  onMain([fake] { fake->refusedCandidates.insert("candidate:bad"); });
  run(manager->handleSignaling("S1", ice("candidate:bad", 0, std::string(40, 'm'))));

  EXPECT_THAT(linesStartingWith("signaling ice"),
              ElementsAre("signaling ice (session=S1 mid=" + std::string(32, 'm') + "... index=0)"));
  EXPECT_THAT(linesStartingWith("failed to add ICE candidate (session=S1): "), SizeIs(1));
  EXPECT_THAT(sent.messages(), SizeIs(1));  // the answer only
}

TEST_F(SignalingTest, AnAnswerIsSetAsRemoteDescriptionAndItsFailureIgnored) {
  SentMessages sent;
  run(manager->attachSignaling("S1", sent.send()));
  auto fake = peer(0);
  run(manager->handleSignaling("S1", SignalingMessage::answer({.sdp = "v=0\r\ns=-\r\n"})));
  const auto remote = onMain([fake] { return fake->remoteDescriptions; });
  ASSERT_THAT(remote, SizeIs(1));
  EXPECT_EQ(remote[0].type, RtcSdpType::answer);

  onMain([fake] { fake->failures[FakeRtcPeer::Operation::setRemoteDescription] = "no offer pending"; });
  const auto linesBefore = webrtcLines().size();
  run(manager->handleSignaling("S1", SignalingMessage::answer({.sdp = "v=0"})));
  EXPECT_EQ(webrtcLines().size(), linesBefore + 1);  // its own line only
  EXPECT_THAT(linesStartingWith("signaling answer"),
              ElementsAre("signaling answer (session=S1 sdp=8 chars)", "signaling answer (session=S1 sdp=3 chars)"));
  EXPECT_THAT(sent.messages(), IsEmpty());
  EXPECT_TRUE(session("S1"));
}

TEST_F(SignalingTest, ByeClosesTheSessionAndItsStatistics) {
  run(manager->handleSignaling("S1", SignalingMessage::bye()));
  EXPECT_FALSE(session("S1"));
  EXPECT_FALSE(run(manager->stats("S1")));
  EXPECT_FALSE(capture("U1"));
  EXPECT_FALSE(run(manager->hasSignalingV2Loop("S1")));
}

TEST_F(SignalingTest, StatisticsLogTheSenderLine) {
  const auto empty = run(manager->stats("S1"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sessionId, "S1");
  EXPECT_EQ(empty->udid, "U1");

  auto fake = peer(0);
  onMain([fake] {
    fake->statisticsReport.statistics["out"] = RtcStats{
        .id = "out",
        .type = "outbound-rtp",
        .values = {{"kind", "video"}, {"framesPerSecond", 29.96}, {"frameWidth", 592}, {"framesEncoded", 90},
                   {"bytesSent", 123456}, {"encoderImplementation", "x264enc"}}};
  });
  const auto withSnapshot = run(manager->stats("S1"));
  ASSERT_TRUE(withSnapshot);
  EXPECT_THAT(linesStartingWith("sender stats"),
              ElementsAre("sender stats session=S1 outFps=- outSize=- encoded=- sent=- bytes=- avail=- reason=- encoder=-",
                          "sender stats session=S1 outFps=30.0 outSize=- encoded=90 sent=- bytes=123456 avail=- "
                          "reason=- encoder=x264enc"));
}

// The estimated bitrate is what the encoder sent over the last reads, never
// the captured pixels: 100 x 100 BGRA frames at 30 fps would be 9,600 kbit/s.
TEST_F(SignalingTest, TheEstimatedBitrateIsTheEncodedOne) {
  auto window = [&] { deliverFrames(60); };
  window();
  // Before the sender has said anything, nothing is measured.
  EXPECT_EQ(run(manager->stats("S1"))->capture.estimatedBitrateKbps, 0);

  const struct {
    std::int64_t bytesSent;
    std::int64_t kbps;
  } reads[] = {
      {250'000, 1000},    // since the session began, 2 s ago
      {750'000, 1500},    // over the 4 s since it began
      {1'000'000, 1500},  // over the last 4 s
      {1'000'000, 500},   // nothing new in the last 2 s
      {100, 0},           // a new sender counts from zero, since the previous read
  };
  for (const auto& read : reads) {
    clock.advance(2s);
    window();
    sentSoFar(read.bytesSent);
    EXPECT_EQ(run(manager->stats("S1"))->capture.estimatedBitrateKbps, read.kbps) << read.bytesSent;
  }
}

// Mend: a session's first poll read a rate over whatever span lay between two
// reads: the frames captured (616 Mbit/s of pixels) before the sender
// reported, or one key frame's bytes over a few milliseconds. No rate is
// reported until the reads span the 2 s window; then the last one stands
// until a newer read spans it too.
TEST_F(SignalingTest, NoBitrateIsReportedUntilTheSendersReadsSpanTheWindow) {
  deliverFrames(30);
  const struct {
    std::chrono::milliseconds after;  // since the read before
    std::int64_t bytesSent;
    std::int64_t kbps;
  } reads[] = {
      {0ms, 0, 0},                // frames captured, nothing sent
      {100ms, 250'000, 0},        // a key frame 100 ms after the session began
      {1800ms, 300'000, 0},       // 1.9 s: not yet a window
      {100ms, 500'000, 2000},     // the 2 s since the session began
      {2000ms, 1'000'000, 2000},  // the 4 s since it began
      {50ms, 100, 2000},          // a new sender, 50 ms on: the last rate stands
      {1950ms, 250'000, 1000},    // the 2 s since the read before the new sender
  };
  int row = 0;
  for (const auto& read : reads) {
    SCOPED_TRACE(row++);
    clock.advance(read.after);
    sentSoFar(read.bytesSent);
    EXPECT_EQ(run(manager->stats("S1"))->capture.estimatedBitrateKbps, read.kbps);
  }
}

// Mend: 10,000 candidates before the offer wrote 9,747 lines alike. A
// session's refused candidates write one line a second, each counting those
// held back before it; the session's end counts the rest.
TEST_F(SignalingTest, RefusedCandidatesWriteOneLineASecondWithTheCountHeldBack) {
  const std::string line =
      "failed to add ICE candidate (session=S1): Too many candidates are waiting for the remote description.";
  auto candidates = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string candidate = "candidate:" + std::to_string(i) + " 1 udp 1 10.0.0.1 9 typ host";
      EXPECT_EQ(run(manager->handleSignaling("S1", ice(candidate, 0, "0"))), SignalingOutcome::sessionGoesOn);
    }
  };
  // 256 wait for the offer; the 744 after them are refused.
  candidates(1000);
  EXPECT_THAT(linesStartingWith("failed to add ICE candidate"), ElementsAre(line));
  clock.advance(999ms);
  candidates(1);
  EXPECT_THAT(linesStartingWith("failed to add ICE candidate"), SizeIs(1));
  clock.advance(2ms);
  candidates(2);
  clock.advance(5s);
  candidates(2);
  run(manager->closeSession("S1"));
  EXPECT_THAT(linesStartingWith("failed to add ICE candidate"),
              ElementsAre(line, line + " (744 more held back since the last line)",
                          line + " (1 more held back since the last line)",
                          "failed to add ICE candidate (session=S1): 1 more held back since the last line"));
}

TEST_F(SignalingTest, TheHostEndingASessionTellsTheViewerByeThenClosesItsPeerAndChannels) {
  SentMessages sent;
  run(manager->attachSignaling("S1", sent.send()));
  auto fake = peer(0);
  const auto channels = onMain([fake] {
    return std::vector{fake->openRemoteDataChannel("control"), fake->openRemoteDataChannel("control-fast"),
                       fake->openRemoteDataChannel("tessaran.adaptive_v2")};
  });

  // What DELETE, a newer session, stopping the simulator's streams and the watchdog all call.
  run(manager->closeSession("S1"));
  EXPECT_THAT(sent.messages(), ElementsAre(SignalingMessage::bye()));
  EXPECT_FALSE(session("S1"));
  EXPECT_TRUE(onMain([fake] { return fake->closed; }));
  for (const auto& channel : channels) {
    EXPECT_TRUE(onMain([channel] { return channel->closed; })) << channel->label();
  }
  run(manager->closeSession("S1"));  // already gone: nothing more
  EXPECT_THAT(sent.messages(), SizeIs(1));
}

TEST_F(SignalingTest, TheViewersOwnByeGetsNoByeBack) {
  SentMessages sent;
  run(manager->attachSignaling("S1", sent.send()));
  run(manager->handleSignaling("S1", SignalingMessage::bye()));
  EXPECT_FALSE(session("S1"));
  EXPECT_THAT(sent.messages(), IsEmpty());
  auto fake = peer(0);
  EXPECT_TRUE(onMain([fake] { return fake->closed; }));
}

TEST_F(SignalingTest, TwoClosesAtOnceSendOneByeAndBothWaitForTheTeardown) {
  auto gate = std::make_shared<StartGate>(executor());
  auto byes = std::make_shared<std::atomic<int>>(0);
  run(manager->attachSignaling("S1", [gate, byes](SignalingMessage message) -> asio::awaitable<void> {
    if (message.type() == SignalingMessage::Type::bye) ++*byes;
    co_await gate->wait();  // a slow socket
  }));
  auto first = asio::co_spawn(executor(), manager->closeSession("S1"), asio::use_future);
  ASSERT_TRUE(eventually([&] { return gate->entered(); }));
  // The second close finds the first under way and waits for it: on one
  // strand of their own, the close reaches the manager before the count does.
  auto ordered = asio::make_strand(executor());
  auto second = asio::co_spawn(ordered, manager->closeSession("S1"), asio::use_future);
  EXPECT_EQ(asio::co_spawn(ordered, manager->sessionCount(), asio::use_future).get(), 1u);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  gate->release();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  first.get();
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  second.get();
  EXPECT_EQ(*byes, 1);
  EXPECT_FALSE(session("S1"));
  EXPECT_FALSE(capture("U1"));
}

TEST_F(SignalingTest, AJitterOrRoundTripOfNegativeZeroIsAnsweredAsZero) {
  auto fake = peer(0);
  onMain([fake] {
    fake->statisticsReport.statistics["in"] =
        RtcStats{.id = "in", .type = "remote-inbound-rtp", .values = {{"kind", "video"}, {"jitter", -0.0}}};
    fake->statisticsReport.statistics["pair"] =
        RtcStats{.id = "pair", .type = "candidate-pair", .values = {{"currentRoundTripTime", -0.0}}};
  });
  const auto stats = run(manager->stats("S1"));
  ASSERT_TRUE(stats);
  ASSERT_TRUE(stats->connection.jitterMs);
  EXPECT_EQ(*stats->connection.jitterMs, 0.0);
  EXPECT_FALSE(std::signbit(*stats->connection.jitterMs));
  ASSERT_TRUE(stats->connection.roundTripTimeMs);
  EXPECT_FALSE(std::signbit(*stats->connection.roundTripTimeMs));
  const std::string body = json::encodeText(*stats);
  EXPECT_THAT(body, ::testing::HasSubstr("\"jitterMs\":0"));
  EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr("\"jitterMs\":-")));
  EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr("\"roundTripTimeMs\":-")));

  // Other values pass unchanged.
  onMain([fake] {
    fake->statisticsReport.statistics["in"] =
        RtcStats{.id = "in", .type = "remote-inbound-rtp", .values = {{"kind", "video"}, {"jitter", 0.0125}}};
  });
  EXPECT_DOUBLE_EQ(run(manager->stats("S1"))->connection.jitterMs.value_or(0), 12.5);
}

}  // namespace
}  // namespace tessaran::testing::streaming
