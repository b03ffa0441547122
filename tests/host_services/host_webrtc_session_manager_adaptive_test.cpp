// The host's adaptive policy (targets and key-frame rule) and its loop on the
// manager, on FakeRtcPeer statistics and manual time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "host_services/adaptive_policy.h"
#include "host_services/support/session_manager_fixture.h"
#include "webrtc/webrtcbin_stats.h"

namespace tessaran::testing::streaming {
namespace {

constexpr std::optional<double> kAbsent;

TEST(AdaptivePolicy, BalancedFollowsTheWorkedValues) {
  const struct {
    std::optional<double> available, loss, rtt;
    std::int64_t missing;
    std::optional<std::int64_t> bitrate;
    std::int64_t fps;
  } cases[] = {
      {20'000'000, 0, 30, 0, 12'000'000, 60},
      {5'000'000, 0, 30, 0, 4'000'000, 60},
      {5'000'000, 7, 30, 0, 3'200'000, 24},
      {5'000'000, 12, 30, 0, 2'400'000, 15},
      {kAbsent, 13, kAbsent, 0, 7'200'000, 15},
      {300'000, 12, 30, 0, 250'000, 15},
      {300'000, 0, 300, 0, 240'000, 24},
      {20'000'000, 0, 30, 70, 12'000'000, 24},
      // Edges: the thresholds are reached at their value; no estimate falls back to the cap.
      {5'000'000, 6, 30, 0, 3'200'000, 24},
      {5'000'000, 5.99, 249.9, 60, 4'000'000, 60},
      {5'000'000, kAbsent, 250, 61, 4'000'000, 24},
      {5'000'000, 0, 250, 0, 4'000'000, 24},
      {0, 0, kAbsent, 0, 12'000'000, 60},
      {-1, 6, kAbsent, 0, 9'600'000, 24},
      // At "high" the estimate cannot go below a tenth of the 12 Mbit/s cap:
      // held there by heavy loss, the cap comes down below it, and with the
      // cap the estimate's floor (a tenth of it, at least 150 kbit/s).
      {1'200'000, 15, 60, 0, 576'000, 15},
      // An estimate that is not a number is no estimate.
      {std::numeric_limits<double>::quiet_NaN(), 0, kAbsent, 0, 12'000'000, 60},
  };
  for (const auto& c : cases) {
    const AdaptiveInputs inputs{.policy = AdaptivePolicy::balanced,
                                .configuredFps = 60,
                                .configuredBitrateBps = 12'000'000,
                                .availableOutgoingBitrateBps = c.available,
                                .packetLossPercent = c.loss,
                                .roundTripTimeMs = c.rtt,
                                .missingFrames = c.missing};
    EXPECT_EQ(adaptiveTargets(inputs), (AdaptiveTargets{c.bitrate, c.fps}))
        << "A=" << c.available.value_or(-99) << " L=" << c.loss.value_or(-99) << " RTT=" << c.rtt.value_or(-99)
        << " D=" << c.missing;
  }
}

TEST(AdaptivePolicy, FloorsCapsAndThePolicies) {
  // A low configured rate is raised to the floor under heavy loss.
  EXPECT_EQ(adaptiveTargets({.configuredFps = 8, .configuredBitrateBps = 1'000'000, .packetLossPercent = 20}),
            (AdaptiveTargets{600'000, 10}));
  // Without a cap and an estimate no loss invents a bitrate.
  for (double loss : {0.0, 7.0, 50.0}) {
    EXPECT_EQ(adaptiveTargets({.configuredFps = 30, .packetLossPercent = loss}).bitrateBps, std::nullopt) << loss;
  }
  // Without a cap the estimate alone decides.
  EXPECT_EQ(adaptiveTargets({.configuredFps = 30, .availableOutgoingBitrateBps = 1'000'001}).bitrateBps, 800'000);
  // qualityFirst keeps the configuration whatever the connection says.
  const AdaptiveInputs lossy{.policy = AdaptivePolicy::qualityFirst,
                             .configuredFps = 60,
                             .configuredBitrateBps = 12'000'000,
                             .availableOutgoingBitrateBps = 100'000,
                             .packetLossPercent = 40,
                             .roundTripTimeMs = 900,
                             .missingFrames = 500};
  EXPECT_EQ(adaptiveTargets(lossy), (AdaptiveTargets{12'000'000, 60}));
}

TEST(AdaptivePolicy, KeyframesFollowLossAndMissingFramesAtMostEveryThreeSeconds) {
  const ContinuousClock::time_point now(std::chrono::seconds(1000));
  const struct {
    std::optional<double> loss;
    std::int64_t missing;
    std::optional<std::chrono::milliseconds> lastAgo;
    bool due;
  } cases[] = {
      {10, 0, std::nullopt, false},       // exactly 10 % does not trigger
      {10.01, 0, std::nullopt, true},     // a session that never asked counts as a minute ago
      {kAbsent, 31, std::nullopt, true},  // more missing frames than the configured rate
      {kAbsent, 30, std::nullopt, false},
      {50, 0, 2999ms, false},
      {50, 0, 3000ms, true},
  };
  for (const auto& c : cases) {
    const AdaptiveInputs inputs{.configuredFps = 30, .packetLossPercent = c.loss, .missingFrames = c.missing};
    std::optional<ContinuousClock::time_point> last;
    if (c.lastAgo) last = now - *c.lastAgo;
    EXPECT_EQ(adaptiveKeyframeDue(inputs, last, now), c.due)
        << "L=" << c.loss.value_or(-1) << " D=" << c.missing << " ago=" << (c.lastAgo ? c.lastAgo->count() : -1);
  }
}

class AdaptiveLoopTest : public SessionManagerTest {
 protected:
  void SetUp() override {
    streamingPipelineOn = false;
    build();
  }
  // The n-th session's peer reports these figures from now on.
  void report(std::size_t index, RtcStatsReport statistics) {
    auto fake = peer(index);
    onMain([fake, statistics] { fake->statisticsReport = statistics; });
  }
  std::size_t statisticsQueries(std::size_t index) {
    auto fake = peer(index);
    return onMain([fake] {
      return static_cast<std::size_t>(
          std::count(fake->operations.begin(), fake->operations.end(), FakeRtcPeer::Operation::statistics));
    });
  }
  // Sender limit calls with a bitrate: each reaches the bandwidth estimator,
  // as each key-frame request (which re-applies the limits) does.
  std::size_t senderLimitCalls(std::size_t index) {
    auto fake = peer(index);
    return onMain([fake] { return fake->bweCalls.size(); }) - keyframeRequests(index);
  }
  // A whole window of frames at `fps` arrives now, so no frame counts as missing.
  void deliverWindow(int fps) {
    // Each frame reaches the session on the delivering thread, before deliver() returns.
    for (int frame = 0; frame < 2 * fps; ++frame) {
      const auto pushed = pushedTimestamps(0).size();
      captures->last()->deliver(frameOf(2, 2), frame);
      ASSERT_TRUE(eventually([&] { return pushedTimestamps(0).size() == pushed + 1; }));
    }
  }
};

RtcStatsReport pairReport(double availableBps, double rttSeconds) {
  RtcStatsReport report;
  report.statistics["pair"] = RtcStats{.id = "pair",
                                       .type = "candidate-pair",
                                       .values = {{"availableOutgoingBitrate", availableBps},
                                                  {"currentRoundTripTime", rttSeconds}}};
  return report;
}

RtcStatsReport lossReport(std::int64_t lost, std::int64_t received) {
  RtcStatsReport report;
  report.statistics["in"] = RtcStats{
      .id = "in", .type = "inbound-rtp", .values = {{"kind", "video"}, {"packetsLost", lost}, {"packetsReceived", received}}};
  return report;
}

TEST_F(AdaptiveLoopTest, RunsEveryPeriodOnlyWithThePipelineFlagOffAndStopsWithTheSession) {
  create("S1", "U1", {.fps = 60, .maxBitrateBps = 12'000'000});
  EXPECT_TRUE(run(manager->hasAdaptiveLoop("S1")));
  EXPECT_FALSE(run(manager->hasSignalingV2Loop("S1")));
  EXPECT_EQ(statisticsQueries(0), 0u);

  advance(2s);
  ASSERT_TRUE(eventually([&] { return statisticsQueries(0) == 1u; }));

  run(manager->closeSession("S1"));
  EXPECT_FALSE(run(manager->hasAdaptiveLoop("S1")));
  EXPECT_TRUE(eventually([&] { return sleeper.sleeping() == 0; }));
}

TEST_F(AdaptiveLoopTest, MissingFramesAndTheEstimateLowerTheSenderAndAskForSpacedKeyframes) {
  create("S1", "U1", {.fps = 60, .maxBitrateBps = 12'000'000});
  // No frame arrived: the whole window is missing, more than the configured rate.
  report(0, pairReport(5'000'000, 0.030));
  run(manager->adaptiveTick("S1"));

  auto state = session("S1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->currentMaxBitrateBps, 4'000'000);
  EXPECT_EQ(state->currentMaxFramerate, 24);
  EXPECT_EQ(state->stats.targetFps, 24);
  EXPECT_EQ(state->stats.targetMaxBitrateBps, 4'000'000);
  auto streamSession = state->session;
  EXPECT_EQ(onMain([streamSession] { return streamSession->currentMaxFramerate(); }), 24);
  EXPECT_EQ(onMain([streamSession] { return streamSession->currentMaxBitrateBps(); }), 4'000'000);
  EXPECT_EQ(keyframeRequests(0), 1u);

  // 2 s later the window is measured against the lowered target (48 frames
  // missing, not more than 60): the rate goes back up; too soon for a key frame.
  clock.advance(2s);
  run(manager->adaptiveTick("S1"));
  EXPECT_EQ(session("S1")->currentMaxFramerate, 60);
  EXPECT_EQ(session("S1")->currentMaxBitrateBps, 4'000'000);
  EXPECT_EQ(keyframeRequests(0), 1u);

  // 4 s after the first request: down again, and the next key frame.
  clock.advance(2s);
  run(manager->adaptiveTick("S1"));
  EXPECT_EQ(session("S1")->currentMaxFramerate, 24);
  EXPECT_EQ(keyframeRequests(0), 2u);

  // A long round trip holds the rate at 24: a round with the same targets
  // leaves the sender alone, and a lower estimate alone sets it again.
  report(0, pairReport(5'000'000, 0.300));
  const auto calls = senderLimitCalls(0);
  clock.advance(2s);
  run(manager->adaptiveTick("S1"));
  EXPECT_EQ(senderLimitCalls(0), calls);
  report(0, pairReport(2'000'000, 0.300));
  clock.advance(2s);
  run(manager->adaptiveTick("S1"));
  EXPECT_EQ(senderLimitCalls(0), calls + 1);
  EXPECT_EQ(session("S1")->currentMaxBitrateBps, 1'600'000);
  EXPECT_EQ(session("S1")->currentMaxFramerate, 24);
  EXPECT_EQ(onMain([streamSession] { return streamSession->currentMaxBitrateBps(); }), 1'600'000);
  EXPECT_EQ(keyframeRequests(0), 2u);
}

// What webrtcbin reports on the sending side: the viewer's receiver report,
// no inbound video.
RtcStatsReport webrtcbinSenderReport(std::int64_t lost, double fractionLost) {
  RtcStatsReport raw;
  raw.statistics["rtp-remote-inbound-stream-stats_1"] = RtcStats{
      .id = "rtp-remote-inbound-stream-stats_1",
      .type = "remote-inbound-rtp",
      .values = {{"packets-lost", lost}, {"fraction-lost", fractionLost}, {"round-trip-time", 0.04}, {"jitter", 0.002}}};
  raw.statistics["rtp-outbound-stream-stats_1"] = RtcStats{
      .id = "rtp-outbound-stream-stats_1", .type = "outbound-rtp", .values = {{"packets-sent", 900}, {"bytes-sent", 800'000}}};
  return normalizedWebrtcbinStats(raw, {});
}

TEST_F(AdaptiveLoopTest, TheViewersLossReportsReachTheLoopOnTheSendingSide) {
  create("S1", "U1", {.fps = 30, .maxBitrateBps = 2'000'000});
  const struct {
    std::int64_t lost;
    double fraction;
    std::int64_t bitrate, fps;
    bool keyframe;
  } rounds[] = {
      {10, 0.07, 1'600'000, 24, false},   // moderate: x 0.8, 24 fps
      {30, 0.125, 1'200'000, 15, true},   // heavy: x 0.6, 15 fps, and a key frame
      {30, 0.0, 2'000'000, 30, false},    // the loss is over: back to the configuration
  };
  std::size_t keyframes = 0;
  for (const auto& round : rounds) {
    // Every frame of the window arrived, so only the loss moves the targets.
    deliverWindow(30);
    report(0, webrtcbinSenderReport(round.lost, round.fraction));
    run(manager->adaptiveTick("S1"));
    EXPECT_EQ(session("S1")->currentMaxBitrateBps, round.bitrate) << round.fraction;
    EXPECT_EQ(session("S1")->currentMaxFramerate, round.fps) << round.fraction;
    if (round.keyframe) ++keyframes;
    EXPECT_EQ(keyframeRequests(0), keyframes) << round.fraction;
    EXPECT_EQ(run(manager->stats("S1"))->connection.packetsLost, round.lost);
    clock.advance(4s);
  }
}

// webrtcbin may list an inbound video stream on the sending side that never
// received a packet. The viewer's lost count against those none received is
// no loss figure: the viewer's own report of the share lost decides, and no
// heavy-loss branch (lower rate, 15 fps, a key frame) fires.
TEST_F(AdaptiveLoopTest, AnInboundStreamWithoutPacketsIsNoTotalLoss) {
  create("S1", "U1", {.fps = 30, .maxBitrateBps = 2'000'000});
  RtcStatsReport raw = webrtcbinSenderReport(30, 0.01);
  raw.statistics["rtp-inbound-stream-stats_1"] = RtcStats{
      .id = "rtp-inbound-stream-stats_1", .type = "inbound-rtp", .values = {{"packets-received", std::int64_t{0}}}};
  report(0, normalizedWebrtcbinStats(raw, {}));
  deliverWindow(30);
  run(manager->adaptiveTick("S1"));
  EXPECT_EQ(session("S1")->currentMaxBitrateBps, 2'000'000);
  EXPECT_EQ(session("S1")->currentMaxFramerate, 30);
  EXPECT_EQ(keyframeRequests(0), 0u);
  const auto stats = run(manager->stats("S1"));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->connection.packetLossPercent, 1.0);
}

TEST_F(AdaptiveLoopTest, AReadWithoutARoundTripKeepsTheLastOne) {
  create("S1", "U1", {.fps = 30, .maxBitrateBps = 4'000'000});
  RtcStatsReport noRoundTrip;
  noRoundTrip.statistics["pair"] =
      RtcStats{.id = "pair", .type = "candidate-pair", .values = {{"availableOutgoingBitrate", 5'000'000.0}}};
  const struct {
    RtcStatsReport report;
    std::int64_t fps;
  } rounds[] = {
      {pairReport(5'000'000, 0.300), 24},  // a long round trip holds the rate down
      {noRoundTrip, 24},                   // a read between two reports: no change
      {noRoundTrip, 24},
      {pairReport(5'000'000, 0.040), 30},  // a short one lets it up again
      {noRoundTrip, 30},
  };
  for (std::size_t index = 0; index < std::size(rounds); ++index) {
    deliverWindow(30);
    report(0, rounds[index].report);
    run(manager->adaptiveTick("S1"));
    EXPECT_EQ(session("S1")->currentMaxFramerate, rounds[index].fps) << "round " << index;
    clock.advance(4s);
  }
}

TEST_F(AdaptiveLoopTest, QualityFirstHoldsTheConfigurationButStillAsksForKeyframes) {
  create("S1", "U1", {.fps = 60, .maxBitrateBps = 12'000'000, .adaptivePolicy = AdaptivePolicy::qualityFirst});
  report(0, lossReport(20, 80));
  const auto calls = senderLimitCalls(0);
  run(manager->adaptiveTick("S1"));

  auto state = session("S1");
  EXPECT_EQ(state->currentMaxBitrateBps, 12'000'000);
  EXPECT_EQ(state->currentMaxFramerate, 60);
  EXPECT_EQ(senderLimitCalls(0), calls);
  EXPECT_EQ(keyframeRequests(0), 1u);
}

TEST_F(AdaptiveLoopTest, TicksForUnknownSessionsDoNothing) {
  create("S1", "U1", {.fps = 60, .maxBitrateBps = 12'000'000});
  run(manager->adaptiveTick("nope"));
  run(manager->closeSession("S1"));
  run(manager->adaptiveTick("S1"));
  EXPECT_EQ(run(manager->sessionCount()), 0u);
}

}  // namespace
}  // namespace tessaran::testing::streaming
