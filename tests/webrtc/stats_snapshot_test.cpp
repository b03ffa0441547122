#include "webrtc/stats_snapshot.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaran {
namespace {

RtcStatsReport report(std::initializer_list<RtcStats> entries) {
  RtcStatsReport result;
  for (const auto& entry : entries) result.statistics.emplace(entry.id, entry);
  return result;
}

TEST(WebRTCStatsSnapshotTest, EmptyReportGivesNothing) {
  WebRTCStatsSnapshot snapshot(RtcStatsReport{});
  EXPECT_EQ(snapshot, WebRTCStatsSnapshot{});
  EXPECT_FALSE(snapshot.averageDecodeTimeMs());
  EXPECT_FALSE(snapshot.averageJitterBufferDelayMs());
  EXPECT_FALSE(snapshot.averageJitterBufferTargetDelayMs());
  EXPECT_FALSE(snapshot.averageJitterBufferMinimumDelayMs());
}

TEST(WebRTCStatsSnapshotTest, RoundTripJitterAndKinds) {
  auto current = WebRTCStatsSnapshot(report({{"p", "candidate-pair", {{"currentRoundTripTime", 0.012}}}}));
  EXPECT_DOUBLE_EQ(*current.roundTripTimeMs, 12.0);
  auto fallback = WebRTCStatsSnapshot(report({{"p", "candidate-pair", {{"roundTripTime", 0.03}}}}));
  EXPECT_DOUBLE_EQ(*fallback.roundTripTimeMs, 30.0);

  auto remote = WebRTCStatsSnapshot(report({{"r", "remote-inbound-rtp", {{"jitter", 0.004}, {"kind", "audio"}}}}));
  EXPECT_DOUBLE_EQ(*remote.jitterMs, 4.0);

  auto audio = WebRTCStatsSnapshot(
      report({{"a", "inbound-rtp", {{"kind", "audio"}, {"jitter", 0.002}, {"packetsLost", 3}, {"framesDecoded", 1}}}}));
  EXPECT_DOUBLE_EQ(*audio.jitterMs, 2.0);
  EXPECT_FALSE(audio.packetsLost);
  EXPECT_FALSE(audio.framesDecoded);

  auto noKind = WebRTCStatsSnapshot(report({{"v", "inbound-rtp", {{"packetsLost", 3}}},
                                            {"o", "outbound-rtp", {{"framesSent", 9}, {"encoderImplementation", "x"}}}}));
  EXPECT_EQ(noKind.packetsLost, 3);
  EXPECT_EQ(noKind.framesSent, 9);
  EXPECT_EQ(noKind.encoderImplementation, "x");
}

TEST(WebRTCStatsSnapshotTest, MemberReaders) {
  EXPECT_EQ(statInt(RtcStatsValue("42")), 42);
  EXPECT_EQ(statDouble(RtcStatsValue("42")), 42.0);
  EXPECT_EQ(statInt(RtcStatsValue("-7")), -7);
  EXPECT_EQ(statInt(RtcStatsValue("+7")), 7);
  EXPECT_EQ(statInt(RtcStatsValue("-9223372036854775808")), INT64_MIN);
  for (const char* bad : {" 42", "42x", "", "9223372036854775808", "4.2", "+-1"}) {
    EXPECT_FALSE(statInt(RtcStatsValue(bad))) << bad;
  }
  for (const char* bad : {" 42", "42x", "", "\t1"}) EXPECT_FALSE(statDouble(RtcStatsValue(bad))) << bad;
  EXPECT_EQ(statDouble(RtcStatsValue("1.5e3")), 1500.0);
  EXPECT_EQ(statInt(RtcStatsValue(3.7)), 3);
  EXPECT_EQ(statInt(RtcStatsValue(-3.7)), -3);
  EXPECT_EQ(statString(RtcStatsValue(std::int64_t{12})), "12");
  EXPECT_EQ(statString(RtcStatsValue(true)), "1");
}

TEST(WebRTCStatsSnapshotTest, FirstEntryWinsPerField) {
  auto snapshot = WebRTCStatsSnapshot(report({{"o1", "outbound-rtp", {{"kind", "video"}, {"framesSent", 1}}},
                                              {"o2", "outbound-rtp", {{"framesSent", 2}, {"framesEncoded", 5}}}}));
  EXPECT_EQ(snapshot.framesSent, 1);
  EXPECT_EQ(snapshot.framesEncoded, 5);
}

TEST(WebRTCStatsSnapshotTest, SendingSideLossComesFromTheViewersReport) {
  const RtcStats remoteVideo{"ri", "remote-inbound-rtp", {{"kind", "video"}, {"packetsLost", 12}, {"fractionLost", 0.0625}}};
  const struct {
    const char* name;
    std::vector<RtcStats> entries;
    std::optional<std::int64_t> lost;
    std::optional<double> fraction;
  } cases[] = {
      {"a sender's report", {remoteVideo}, 12, 0.0625},
      {"without a kind it counts as video", {{"ri", "remote-inbound-rtp", {{"packetsLost", 3}, {"fractionLost", 0.5}}}}, 3, 0.5},
      {"audio reports are left out", {{"ri", "remote-inbound-rtp", {{"kind", "audio"}, {"packetsLost", 3}, {"fractionLost", 0.5}}}},
       std::nullopt, std::nullopt},
      // A receiving peer's own counts win whichever entry comes first.
      {"inbound after", {remoteVideo, {"zz", "inbound-rtp", {{"packetsLost", 4}}}}, 4, 0.0625},
      {"inbound before", {{"a", "inbound-rtp", {{"packetsLost", 4}}}, remoteVideo}, 4, 0.0625},
      {"inbound without a loss count", {{"a", "inbound-rtp", {{"packetsReceived", 40}}}, remoteVideo}, 12, 0.0625},
  };
  for (const auto& c : cases) {
    RtcStatsReport r;
    for (const auto& entry : c.entries) r.statistics.emplace(entry.id, entry);
    WebRTCStatsSnapshot snapshot(r);
    EXPECT_EQ(snapshot.packetsLost, c.lost) << c.name;
    EXPECT_EQ(snapshot.fractionLost, c.fraction) << c.name;
  }
}

RtcStats local() { return {"L", "local-candidate", {{"candidateType", "host"}, {"protocol", "udp"}, {"networkType", "wifi"}}}; }
RtcStats remote() { return {"R", "remote-candidate", {{"candidateType", "srflx"}}}; }

TEST(WebRTCStatsSnapshotTest, SelectedPairFromTransportOrNomination) {
  RtcStats pair{"P", "candidate-pair", {{"localCandidateId", "L"}, {"remoteCandidateId", "R"}, {"nominated", true}, {"state", "succeeded"}}};
  auto viaTransport = WebRTCStatsSnapshot(report({{"T", "transport", {{"selectedCandidatePairId", "P"}}}, pair, local(), remote()}));
  EXPECT_EQ(viaTransport.selectedLocalCandidateType, "host");
  EXPECT_EQ(viaTransport.selectedCandidateProtocol, "udp");
  EXPECT_EQ(viaTransport.selectedLocalCandidateNetworkType, "wifi");
  EXPECT_EQ(viaTransport.selectedRemoteCandidateType, "srflx");

  auto viaNomination = WebRTCStatsSnapshot(report({pair, local(), remote()}));
  EXPECT_EQ(viaNomination.selectedRemoteCandidateType, "srflx");

  auto dangling = WebRTCStatsSnapshot(report({{"T", "transport", {{"selectedCandidatePairId", "nope"}}}, pair, local(), remote()}));
  EXPECT_FALSE(dangling.selectedLocalCandidateType);
  EXPECT_FALSE(dangling.selectedRemoteCandidateType);

  RtcStats inProgress = pair;
  inProgress.values.insert_or_assign("state", RtcStatsValue("in-progress"));
  EXPECT_FALSE(WebRTCStatsSnapshot(report({inProgress, local(), remote()})).selectedLocalCandidateType);
  RtcStats textNominated = pair;
  textNominated.values.insert_or_assign("nominated", RtcStatsValue("true"));
  EXPECT_FALSE(WebRTCStatsSnapshot(report({textNominated, local(), remote()})).selectedLocalCandidateType);
}

TEST(WebRTCStatsSnapshotTest, DerivedValuesAndEquality) {
  WebRTCStatsSnapshot snapshot;
  snapshot.totalDecodeTimeSeconds = 1.5;
  snapshot.framesDecoded = 100;
  EXPECT_DOUBLE_EQ(*snapshot.averageDecodeTimeMs(), 15.0);
  snapshot.framesDecoded = 0;
  EXPECT_FALSE(snapshot.averageDecodeTimeMs());

  auto r = report({{"v", "inbound-rtp", {{"framesDecoded", 4}}}});
  EXPECT_EQ(WebRTCStatsSnapshot(r), WebRTCStatsSnapshot(r));
  WebRTCStatsSnapshot zero;
  zero.packetsLost = 0;
  EXPECT_NE(zero, WebRTCStatsSnapshot{});
}

}  // namespace
}  // namespace tessaran
