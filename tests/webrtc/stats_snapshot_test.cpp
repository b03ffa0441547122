/*
 * Checks how a stats report becomes a WebRTCStatsSnapshot, and how raw webrtcbin reports are
 * normalized on the way there. Tests build a report, construct the snapshot from it and compare
 * its optional fields, where an empty optional means that no entry supplied a value. The webrtcbin
 * tests begin one step earlier: they pass a report with hyphenated names through
 * normalizedWebrtcbinStats and read the result through the same snapshot type. No state is shared
 * between tests.
 */
#include "webrtc/stats_snapshot.h"

#include <gtest/gtest.h>

#include "webrtc/webrtcbin_stats.h"

#include <vector>

namespace tessaran {
namespace {

// Entries are keyed by their own id, and emplace keeps the first of two equal keys. A test that
// gives two entries the same id would silently lose the second one.
RtcStatsReport report(std::initializer_list<RtcStats> entries) {
  RtcStatsReport result;
  for (const auto& entry : entries) result.statistics.emplace(entry.id, entry);
  return result;
}

TEST(WebRTCStatsSnapshotTest, EmptyReportGivesNothing) {
  WebRTCStatsSnapshot snapshot(RtcStatsReport{});
  EXPECT_EQ(snapshot, WebRTCStatsSnapshot{});
  // An average needs both a sum and a count, so with neither in the report it stays empty instead
  // of reading as 0 ms.
  EXPECT_FALSE(snapshot.averageDecodeTimeMs());
  EXPECT_FALSE(snapshot.averageJitterBufferDelayMs());
  EXPECT_FALSE(snapshot.averageJitterBufferTargetDelayMs());
  EXPECT_FALSE(snapshot.averageJitterBufferMinimumDelayMs());
}

TEST(WebRTCStatsSnapshotTest, RoundTripJitterAndKinds) {
  // The report gives times in seconds and the snapshot in milliseconds: 0.012 s becomes 12.0.
  auto current = WebRTCStatsSnapshot(report({{"p", "candidate-pair", {{"currentRoundTripTime", 0.012}}}}));
  EXPECT_DOUBLE_EQ(*current.roundTripTimeMs, 12.0);
  // The older name roundTripTime is read when currentRoundTripTime is absent: 0.03 s becomes 30
  // ms.
  auto fallback = WebRTCStatsSnapshot(report({{"p", "candidate-pair", {{"roundTripTime", 0.03}}}}));
  EXPECT_DOUBLE_EQ(*fallback.roundTripTimeMs, 30.0);

  // Jitter is taken from a remote report even when its kind is audio, unlike the loss counts
  // tested further down.
  auto remote = WebRTCStatsSnapshot(report({{"r", "remote-inbound-rtp", {{"jitter", 0.004}, {"kind", "audio"}}}}));
  EXPECT_DOUBLE_EQ(*remote.jitterMs, 4.0);

  // An audio inbound stream still supplies jitter, but its packetsLost of 3 and framesDecoded of 1
  // must stay out, because those fields describe the video.
  auto audio = WebRTCStatsSnapshot(
      report({{"a", "inbound-rtp", {{"kind", "audio"}, {"jitter", 0.002}, {"packetsLost", 3}, {"framesDecoded", 1}}}}));
  EXPECT_DOUBLE_EQ(*audio.jitterMs, 2.0);
  EXPECT_FALSE(audio.packetsLost);
  EXPECT_FALSE(audio.framesDecoded);

  // Entries without a kind are taken as video, so their counts are used. Only an entry that names
  // another kind is left out.
  auto noKind = WebRTCStatsSnapshot(report({{"v", "inbound-rtp", {{"packetsLost", 3}}},
                                            {"o", "outbound-rtp", {{"framesSent", 9}, {"encoderImplementation", "x"}}}}));
  EXPECT_EQ(noKind.packetsLost, 3);
  EXPECT_EQ(noKind.framesSent, 9);
  EXPECT_EQ(noKind.encoderImplementation, "x");
}

TEST(WebRTCStatsSnapshotTest, MemberReaders) {
  // Text is read as a number only if the whole string is one, with an optional sign in front for
  // integers.
  EXPECT_EQ(statInt(RtcStatsValue("42")), 42);
  EXPECT_EQ(statDouble(RtcStatsValue("42")), 42.0);
  EXPECT_EQ(statInt(RtcStatsValue("-7")), -7);
  EXPECT_EQ(statInt(RtcStatsValue("+7")), 7);
  // The lowest 64-bit value has no positive counterpart, so a reader that parsed the digits first
  // and negated them afterwards would overflow here.
  EXPECT_EQ(statInt(RtcStatsValue("-9223372036854775808")), INT64_MIN);
  // Each string breaks one rule: leading space, trailing character, no digits, one above the
  // highest 64-bit value (9223372036854775807), a fraction, and two signs. The result is empty,
  // not a partly read number such as 42 or 4.
  for (const char* bad : {" 42", "42x", "", "9223372036854775808", "4.2", "+-1"}) {
    EXPECT_FALSE(statInt(RtcStatsValue(bad))) << bad;
  }
  for (const char* bad : {" 42", "42x", "", "\t1"}) EXPECT_FALSE(statDouble(RtcStatsValue(bad))) << bad;
  EXPECT_EQ(statDouble(RtcStatsValue("1.5e3")), 1500.0);
  // Conversion from a double cuts the fraction off towards zero: 3.7 gives 3 and -3.7 gives -3,
  // where rounding down would give -4.
  EXPECT_EQ(statInt(RtcStatsValue(3.7)), 3);
  EXPECT_EQ(statInt(RtcStatsValue(-3.7)), -3);
  EXPECT_EQ(statString(RtcStatsValue(std::int64_t{12})), "12");
  // A boolean reads as the digit 1, not as the word true.
  EXPECT_EQ(statString(RtcStatsValue(true)), "1");
}

TEST(WebRTCStatsSnapshotTest, FirstEntryWinsPerField) {
  // The choice is made field by field, not entry by entry. o1 supplies framesSent 1, so the 2 of
  // o2 is ignored, while framesEncoded is still empty and takes the 5 from o2.
  auto snapshot = WebRTCStatsSnapshot(report({{"o1", "outbound-rtp", {{"kind", "video"}, {"framesSent", 1}}},
                                              {"o2", "outbound-rtp", {{"framesSent", 2}, {"framesEncoded", 5}}}}));
  EXPECT_EQ(snapshot.framesSent, 1);
  EXPECT_EQ(snapshot.framesEncoded, 5);
}

TEST(WebRTCStatsSnapshotTest, SendingSideLossComesFromTheViewersReport) {
  // 0.0625 is 1/16 and has an exact binary form, as has 0.5 below, so the loop can compare the
  // optional doubles with EXPECT_EQ.
  const RtcStats remoteVideo{"ri", "remote-inbound-rtp", {{"kind", "video"}, {"packetsLost", 12}, {"fractionLost", 0.0625}}};
  const struct {
    const char* name;
    std::vector<RtcStats> entries;
    // An empty optional here demands that the snapshot has no value at all; a 0 would fail the
    // row.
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
    // Count and fraction are settled separately. In the inbound rows the stream's own count of 4
    // replaces the 12, but it brings no fraction, so 0.0625 from the remote report stays.
    EXPECT_EQ(snapshot.packetsLost, c.lost) << c.name;
    EXPECT_EQ(snapshot.fractionLost, c.fraction) << c.name;
  }
}

TEST(WebRTCStatsSnapshotTest, SendingSideReceivedCountComesFromTheViewersReport) {
  const RtcStats remoteVideo{"ri", "remote-inbound-rtp", {{"packetsLost", 5}, {"packetsReceived", 95}}};
  EXPECT_EQ(WebRTCStatsSnapshot(report({remoteVideo})).packetsReceived, 95);
  // The peer's own count of 40 wins over the reported 95, by the same rule as for the losses.
  EXPECT_EQ(WebRTCStatsSnapshot(report({remoteVideo, {"zz", "inbound-rtp", {{"packetsReceived", 40}}}})).packetsReceived,
            40);
  // An audio report must leave the field empty, so audio packets are never shown as the video's.
  EXPECT_EQ(
      WebRTCStatsSnapshot(report({{"ri", "remote-inbound-rtp", {{"kind", "audio"}, {"packetsReceived", 95}}}})).packetsReceived,
      std::nullopt);
}

// What webrtcbin 1.22 reported on the host to a viewer that takes
// retransmissions, read 20 s into a session over a link that lost 3 %: rtpbin
// keeps one report block per reporting source, the last in its report, which
// was the retransmission stream's; and the viewer's reporting source stands
// as an inbound stream that received nothing, with a jitter of -0 (its clock
// rate unknown). Names as webrtcbin gives them.
RtcStatsReport hostReportWithRetransmissions() {
  RtcStatsReport raw;
  // Taking the key from the entry's own id keeps the two equal, so that remote-id and local-id
  // values can be matched against the keys.
  auto put = [&](RtcStats entry) { raw.statistics.emplace(entry.id, std::move(entry)); };
  put({"transport-stats_webrtcdtlstransport1", "transport",
       {{"selected-candidate-pair-id", "ice-candidate-pair_webrtcnicetransport1"}}});
  put({"ice-candidate-pair_webrtcnicetransport1", "candidate-pair", {}});
  // The media stream, with 2653 packets. Its SSRC is above 2147483647 and does not fit an int, so
  // the type is spelled out; the literal's own type would differ between platforms.
  put({"rtp-outbound-stream-stats_3978096477", "outbound-rtp",
       {{"ssrc", std::int64_t{3978096477}}, {"kind", "video"}, {"bytes-sent", 3'279'149}, {"packets-sent", 2653},
        {"nack-count", 76}}});
  // The retransmission stream. It alone carries a remote-id, so following that link leads to a
  // report about 76 resent packets and not about the media.
  put({"rtp-outbound-stream-stats_1352882185", "outbound-rtp",
       {{"ssrc", 1352882185}, {"kind", "video"}, {"bytes-sent", 92'112}, {"packets-sent", 76},
        {"remote-id", "rtp-remote-inbound-stream-stats_1352882185"}}});
  // The block rtpbin kept. Its loss of -1 and round trip of about 41.7 ms are the values that must
  // not show up in the snapshot.
  put({"rtp-remote-inbound-stream-stats_1352882185", "remote-inbound-rtp",
       {{"local-id", "rtp-outbound-stream-stats_1352882185"}, {"ssrc", 1352882185}, {"kind", "video"},
        {"packets-lost", -1}, {"fraction-lost", 0.0}, {"round-trip-time", 0.0417022705078125}}});
  // If this stream passed as an ordinary inbound one, the rule that a peer's own counts win would
  // put its 0 received packets over the viewer's 2574.
  put({"rtp-inbound-stream-stats_705378863", "inbound-rtp",
       {{"ssrc", 705378863}, {"kind", "video"}, {"packets-received", 0}, {"jitter", -0.0}, {"bytes-received", 0},
        {"remote-id", "rtp-remote-outbound-stream-stats_705378863"}}});
  put({"rtp-remote-outbound-stream-stats_705378863", "remote-outbound-rtp",
       {{"ssrc", 705378863}, {"remote-timestamp", 0.0}, {"local-id", "rtp-inbound-stream-stats_705378863"}}});
  return raw;
}

TEST(WebrtcbinStatsOnTheHost, TheViewersReportOnTheMediaStreamWhateverRtpbinKept) {
  const auto raw = hostReportWithRetransmissions();
  MediaFigures figures;
  figures.mediaSsrc = 3978096477;
  // The fraction is in 256ths, as in an RTCP report block, and 6/256 is exact in binary. Jitter is
  // given in seconds but the round trip in milliseconds, while the snapshot shows both in
  // milliseconds: 6.45 and 59.1.
  figures.viewerReport = ViewerReport{
      .fractionLost = 6 / 256.0, .packetsLost = 68, .packetsReceived = 2574, .jitterSeconds = 0.00645, .roundTripMs = 59.1};
  const auto report = normalizedWebrtcbinStats(raw, figures);
  const WebRTCStatsSnapshot snapshot(report);
  ASSERT_TRUE(snapshot.roundTripTimeMs);
  EXPECT_NEAR(*snapshot.roundTripTimeMs, 59.1, 1e-9);
  EXPECT_EQ(snapshot.packetsLost, 68);
  EXPECT_EQ(snapshot.packetsReceived, 2574);
  EXPECT_EQ(snapshot.fractionLost, 6 / 256.0);
  ASSERT_TRUE(snapshot.jitterMs);
  EXPECT_NEAR(*snapshot.jitterMs, 6.45, 1e-9);
  EXPECT_EQ(snapshot.outboundBytesSent, 3'279'149);
  // The report names the media stream it is on.
  const auto& remote = report.statistics.at("rtp-remote-inbound-stream-stats_3978096477");
  // The raw local-id has become localId and points to the stream with the media SSRC, not to
  // 1352882185 as in the raw report.
  EXPECT_EQ(statString(remote.values.at("localId")), "rtp-outbound-stream-stats_3978096477");

  // Before the viewer's first report nothing stands for it: no round trip of
  // the retransmissions, no zero counts or jitter of its reporting source.
  const WebRTCStatsSnapshot early(normalizedWebrtcbinStats(raw, {.mediaSsrc = 3978096477}));
  EXPECT_EQ(early.roundTripTimeMs, std::nullopt);
  EXPECT_EQ(early.packetsLost, std::nullopt);
  EXPECT_EQ(early.packetsReceived, std::nullopt);
  EXPECT_EQ(early.jitterMs, std::nullopt);
  // The bytes sent are the host's own count, so they are there before the viewer has reported
  // anything.
  EXPECT_EQ(early.outboundBytesSent, 3'279'149);

  // The stream our packets leave in is the media stream, whichever sent more.
  const WebRTCStatsSnapshot byStream(normalizedWebrtcbinStats(raw, {.mediaSsrc = 1352882185}));
  EXPECT_EQ(byStream.outboundBytesSent, 92'112);
}

// The viewer's side: the retransmission stream is one more inbound stream,
// with fewer packets, whose id may sort first.
TEST(WebrtcbinStatsOnTheViewer, TheMediaStreamsCountsNotTheRetransmissions) {
  RtcStatsReport raw;
  raw.statistics["rtp-inbound-stream-stats_1352882185"] = {
      "rtp-inbound-stream-stats_1352882185", "inbound-rtp",
      {{"ssrc", 1352882185}, {"kind", "video"}, {"packets-received", 76}, {"packets-lost", 0}, {"jitter", 0.02}}};
  raw.statistics["rtp-inbound-stream-stats_3978096477"] = {
      "rtp-inbound-stream-stats_3978096477", "inbound-rtp",
      {{"ssrc", std::int64_t{3978096477}}, {"kind", "video"}, {"packets-received", 2574}, {"packets-lost", 68},
       {"jitter", 0.006}}};
  // Empty figures name no media SSRC, so the stream has to be found from the report alone. The id
  // ending in 1352882185 sorts before the other, so taking the first entry would give 76 packets
  // and 20 ms of jitter.
  const WebRTCStatsSnapshot snapshot(normalizedWebrtcbinStats(raw, {}));
  EXPECT_EQ(snapshot.packetsReceived, 2574);
  EXPECT_EQ(snapshot.packetsLost, 68);
  ASSERT_TRUE(snapshot.jitterMs);
  EXPECT_NEAR(*snapshot.jitterMs, 6.0, 1e-9);
}

// The ids L and R must match the localCandidateId and remoteCandidateId of the pair in the next
// test, or the lookup finds nothing.
RtcStats local() { return {"L", "local-candidate", {{"candidateType", "host"}, {"protocol", "udp"}, {"networkType", "wifi"}}}; }
RtcStats remote() { return {"R", "remote-candidate", {{"candidateType", "srflx"}}}; }

TEST(WebRTCStatsSnapshotTest, SelectedPairFromTransportOrNomination) {
  // The pair is both nominated and succeeded, so it can be found with or without a transport
  // entry. The variants below each spoil one of the two conditions.
  RtcStats pair{"P", "candidate-pair", {{"localCandidateId", "L"}, {"remoteCandidateId", "R"}, {"nominated", true}, {"state", "succeeded"}}};
  auto viaTransport = WebRTCStatsSnapshot(report({{"T", "transport", {{"selectedCandidatePairId", "P"}}}, pair, local(), remote()}));
  EXPECT_EQ(viaTransport.selectedLocalCandidateType, "host");
  EXPECT_EQ(viaTransport.selectedCandidateProtocol, "udp");
  EXPECT_EQ(viaTransport.selectedLocalCandidateNetworkType, "wifi");
  EXPECT_EQ(viaTransport.selectedRemoteCandidateType, "srflx");

  auto viaNomination = WebRTCStatsSnapshot(report({pair, local(), remote()}));
  EXPECT_EQ(viaNomination.selectedRemoteCandidateType, "srflx");

  // A transport entry that names a missing pair decides the matter: the result is empty, although
  // P would qualify by its nomination.
  auto dangling = WebRTCStatsSnapshot(report({{"T", "transport", {{"selectedCandidatePairId", "nope"}}}, pair, local(), remote()}));
  EXPECT_FALSE(dangling.selectedLocalCandidateType);
  EXPECT_FALSE(dangling.selectedRemoteCandidateType);

  // Nomination is not enough while the pair's checks are still in progress.
  RtcStats inProgress = pair;
  inProgress.values.insert_or_assign("state", RtcStatsValue("in-progress"));
  EXPECT_FALSE(WebRTCStatsSnapshot(report({inProgress, local(), remote()})).selectedLocalCandidateType);
  // The text "true" does not count as the boolean true, so this pair is not taken as nominated.
  RtcStats textNominated = pair;
  textNominated.values.insert_or_assign("nominated", RtcStatsValue("true"));
  EXPECT_FALSE(WebRTCStatsSnapshot(report({textNominated, local(), remote()})).selectedLocalCandidateType);
}

TEST(WebRTCStatsSnapshotTest, DerivedValuesAndEquality) {
  WebRTCStatsSnapshot snapshot;
  // 1.5 s over 100 frames is 0.015 s for each, so 15 ms.
  snapshot.totalDecodeTimeSeconds = 1.5;
  snapshot.framesDecoded = 100;
  EXPECT_DOUBLE_EQ(*snapshot.averageDecodeTimeMs(), 15.0);
  // A count of zero gives no average, which avoids a division by zero.
  snapshot.framesDecoded = 0;
  EXPECT_FALSE(snapshot.averageDecodeTimeMs());

  auto r = report({{"v", "inbound-rtp", {{"framesDecoded", 4}}}});
  EXPECT_EQ(WebRTCStatsSnapshot(r), WebRTCStatsSnapshot(r));
  WebRTCStatsSnapshot zero;
  // A known count of 0 and an unknown count are different snapshots, so equality must compare
  // whether a value is present as well as the value.
  zero.packetsLost = 0;
  EXPECT_NE(zero, WebRTCStatsSnapshot{});
}

}  // namespace
}  // namespace tessaran
