#include <gtest/gtest.h>

#include "webrtc/webrtcbin_ice_servers.h"
#include "webrtc/webrtcbin_stats.h"

namespace tessaran {
namespace {

TEST(WebrtcbinIceServerURL, StunTurnAndRefusals) {
  struct Row {
    const char* name;
    std::string url;
    RtcIceServer server;
    std::optional<std::string> expected;
  };
  const RtcIceServer withCredentials{.urls = {}, .username = "u s@r", .credential = "p:a/ss"};
  for (const auto& row : {
           Row{"stun", "stun:stun.example.org:3478", {}, "stun://stun.example.org:3478"},
           Row{"stun with slashes", "stun://stun.example.org", {}, "stun://stun.example.org"},
           Row{"turn", "turn:relay.example.org:3478?transport=udp", withCredentials,
               "turn://u%20s%40r:p%3Aa%2Fss@relay.example.org:3478?transport=udp"},
           Row{"turns", "TURNS:relay.example.org:443", withCredentials, "turns://u%20s%40r:p%3Aa%2Fss@relay.example.org:443"},
           Row{"turn without credentials", "turn:relay.example.org", {}, std::nullopt},
           Row{"credentials in the host part", "turn:evil@relay.example.org", withCredentials, std::nullopt},
           Row{"other scheme", "http://example.org", withCredentials, std::nullopt},
           Row{"no scheme", "relay.example.org", withCredentials, std::nullopt},
       }) {
    EXPECT_EQ(webrtcbinIceServerURL(row.url, row.server), row.expected) << row.name;
  }
}

// What webrtcbin 1.22 reports on the sending side: the viewer's receiver
// report under hyphenated names, with a share lost of 16/256.
TEST(WebrtcbinStats, TheViewersLossReportReachesTheSnapshot) {
  RtcStatsReport raw;
  raw.statistics["rtp-remote-inbound-stream-stats_123"] = {
      "rtp-remote-inbound-stream-stats_123",
      "remote-inbound-rtp",
      {{"ssrc", 123}, {"packets-lost", 31}, {"fraction-lost", 0.0625}, {"round-trip-time", 0.045}, {"jitter", 0.003}}};
  raw.statistics["rtp-outbound-stream-stats_123"] = {
      "rtp-outbound-stream-stats_123", "outbound-rtp", {{"ssrc", 123}, {"packets-sent", 2000}, {"bytes-sent", 2'000'000}}};
  WebRTCStatsSnapshot snapshot(normalizedWebrtcbinStats(raw, {}));
  EXPECT_EQ(snapshot.packetsLost, 31);
  EXPECT_EQ(snapshot.fractionLost, 0.0625);
  EXPECT_EQ(snapshot.packetsReceived, std::nullopt);
  EXPECT_DOUBLE_EQ(*snapshot.jitterMs, 3.0);
  EXPECT_EQ(snapshot.outboundBytesSent, 2'000'000);
}

// With NACK and RTX negotiated, webrtcbin reports the retransmission stream
// as a second outbound stream with its own receiver report. That stream
// carries only what was lost, so its sequence numbers jump and its report
// reads as heavy loss (75 % here, on a link that loses 1 %). The media
// stream's report is the viewer's loss; the encoder's figures belong on the
// media stream too, whatever the order of the entries.
TEST(WebrtcbinStats, TheRetransmissionStreamsReportIsNotTheViewersLoss) {
  RtcStatsReport raw;
  raw.statistics["pair"] = {"pair", "candidate-pair", {{"state", "succeeded"}}};
  // The retransmission stream's id sorts first.
  raw.statistics["rtp-outbound-stream-stats_1427151024"] = {
      "rtp-outbound-stream-stats_1427151024", "outbound-rtp",
      {{"ssrc", 1427151024}, {"kind", "video"}, {"packets-sent", 542}, {"bytes-sent", 708'522}}};
  raw.statistics["rtp-remote-inbound-stream-stats_1427151024"] = {
      "rtp-remote-inbound-stream-stats_1427151024", "remote-inbound-rtp",
      {{"ssrc", 1427151024}, {"kind", "video"}, {"local-id", "rtp-outbound-stream-stats_1427151024"},
       {"packets-lost", 230}, {"fraction-lost", 0.75}, {"round-trip-time", 0.061}}};
  raw.statistics["rtp-outbound-stream-stats_4227073520"] = {
      "rtp-outbound-stream-stats_4227073520", "outbound-rtp",
      {{"ssrc", std::int64_t{4227073520}}, {"kind", "video"}, {"packets-sent", 3481}, {"bytes-sent", 4'441'182}}};
  raw.statistics["rtp-remote-inbound-stream-stats_4227073520"] = {
      "rtp-remote-inbound-stream-stats_4227073520", "remote-inbound-rtp",
      {{"ssrc", std::int64_t{4227073520}}, {"kind", "video"}, {"local-id", "rtp-outbound-stream-stats_4227073520"},
       {"packets-lost", 35}, {"fraction-lost", 0.01171875}, {"round-trip-time", 0.052}}};
  MediaFigures figures;
  figures.outbound = MediaFigures::Direction{.frames = 743, .width = 590, .height = 1280, .implementation = "libx264"};

  const auto report = normalizedWebrtcbinStats(raw, figures);
  const WebRTCStatsSnapshot snapshot(report);
  EXPECT_EQ(snapshot.fractionLost, 0.01171875);
  EXPECT_EQ(snapshot.packetsLost, 35);
  ASSERT_TRUE(snapshot.roundTripTimeMs);
  EXPECT_DOUBLE_EQ(*snapshot.roundTripTimeMs, 52.0);
  EXPECT_EQ(snapshot.outboundBytesSent, 4'441'182);
  EXPECT_EQ(statInt(report.statistics.at("rtp-outbound-stream-stats_4227073520").values.at("framesEncoded")), 743);

  // Before the media stream's first report, no loss is known: the
  // retransmission stream's report never stands in for it.
  raw.statistics.erase("rtp-remote-inbound-stream-stats_4227073520");
  const WebRTCStatsSnapshot early(normalizedWebrtcbinStats(raw, figures));
  EXPECT_EQ(early.fractionLost, std::nullopt);
  EXPECT_EQ(early.packetsLost, std::nullopt);
}

TEST(WebrtcbinStats, NamesBecomeW3CAndOurCountersFillTheFrames) {
  RtcStatsReport raw;
  raw.statistics["pair"] = {"pair", "candidate-pair", {{"local-candidate-id", "local"}, {"remote-candidate-id", "remote"}}};
  raw.statistics["local"] = {"local", "local-candidate", {{"candidate-type", "host"}, {"protocol", "udp"}}};
  raw.statistics["remote"] = {"remote", "remote-candidate", {{"candidate-type", "host"}}};
  raw.statistics["ri"] = {"ri", "remote-inbound-rtp", {{"round-trip-time", 0.012}, {"packets-lost", -1}, {"jitter", 0.002}}};
  raw.statistics["in"] = {"in", "inbound-rtp", {{"packets-lost", -1}, {"packets-received", 900}, {"bytes-received", 123456}}};
  raw.statistics["out"] = {"out", "outbound-rtp", {{"bytes-sent", 5000}, {"available-outgoing-bitrate", 1.0}}};
  MediaFigures figures;
  figures.outbound = MediaFigures::Direction{.frames = 70, .width = 592, .height = 1280, .framesPerSecond = 59.5,
                                             .implementation = "libx264"};
  figures.inbound = MediaFigures::Direction{.frames = 65, .width = 592, .height = 1280, .framesPerSecond = 58.0,
                                            .framesDropped = 2, .totalProcessingSeconds = 0.13};
  auto report = normalizedWebrtcbinStats(raw, figures);

  EXPECT_FALSE(report.statistics.at("in").values.contains("packetsLost"));  // -1: unknown
  EXPECT_EQ(statInt(report.statistics.at("in").values.at("packetsReceived")), 900);
  EXPECT_FALSE(report.statistics.at("out").values.contains("availableOutgoingBitrate"));

  WebRTCStatsSnapshot snapshot(report);
  EXPECT_DOUBLE_EQ(*snapshot.roundTripTimeMs, 12.0);
  EXPECT_EQ(snapshot.packetsLost, std::nullopt);
  EXPECT_EQ(snapshot.packetsReceived, 900);
  EXPECT_EQ(snapshot.bytesReceived, 123456);
  EXPECT_EQ(snapshot.framesEncoded, 70);
  EXPECT_EQ(snapshot.outboundFrameWidth, 592);
  EXPECT_EQ(snapshot.outboundBytesSent, 5000);
  EXPECT_EQ(snapshot.encoderImplementation, "libx264");
  EXPECT_EQ(snapshot.framesDecoded, 65);
  EXPECT_EQ(snapshot.framesReceived, 67);
  EXPECT_EQ(snapshot.frameHeight, 1280);
  EXPECT_DOUBLE_EQ(*snapshot.averageDecodeTimeMs(), 2.0);
  EXPECT_EQ(snapshot.availableOutgoingBitrateBps, std::nullopt);
  EXPECT_EQ(snapshot.selectedLocalCandidateType, "host");
  EXPECT_EQ(snapshot.selectedCandidateProtocol, "udp");

  // Without any RTP entry the counters make their own.
  auto bare = normalizedWebrtcbinStats({}, figures);
  EXPECT_EQ(WebRTCStatsSnapshot(bare).framesDecoded, 65);

  // Our own estimate is the selected pair's available outgoing bitrate, with a pair or without one.
  figures.availableOutgoingBitrateBps = 1'200'000;
  auto estimated = normalizedWebrtcbinStats(raw, figures);
  EXPECT_EQ(statDouble(estimated.statistics.at("pair").values.at("availableOutgoingBitrate")), 1'200'000);
  EXPECT_EQ(WebRTCStatsSnapshot(estimated).availableOutgoingBitrateBps, 1'200'000);
  EXPECT_EQ(WebRTCStatsSnapshot(normalizedWebrtcbinStats({}, figures)).availableOutgoingBitrateBps, 1'200'000);
  EXPECT_EQ(camelCaseStatName("jitter-buffer-emitted-count"), "jitterBufferEmittedCount");
}

}  // namespace
}  // namespace tessaran
