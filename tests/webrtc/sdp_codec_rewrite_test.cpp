/*
 * Passes small SDP texts through rewriteVideoCodecs, along with codec names in order of
 * preference, a flag that drops the other codecs or only moves them back, and an optional bitrate
 * in bits per second. The checks compare the whole result, its first line or single lines, so
 * payload order, line endings and untouched lines are all pinned. The larger example is put
 * together by join and compared with expectedDrop. The arithmetic behind the added x-google
 * parameters is also tested alone, through bitrateHintParameters.
 */
#include "webrtc/sdp_codec_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaran {
namespace {

// No rtpmap line in these tests uses HEVC, so the results also show that a preferred name without
// a match is skipped.
const std::vector<std::string> preferred{"H264", "H265", "HEVC"};

std::string join(const std::vector<std::string>& lines, const std::string& ending) {
  std::string text;
  for (const auto& line : lines) text += line + ending;
  return text;
}

// The apt values tie RTX type 97 to 96, 99 to 98 and 101 to 100. H264 already has an fmtp line
// that hints can extend, while H265 has none and needs a new one.
const std::vector<std::string> exampleLines{
    "v=0",
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 127",
    "c=IN IP4 0.0.0.0",
    "a=mid:0",
    "a=rtpmap:96 H264/90000",
    "a=rtcp-fb:96 nack",
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
    "a=rtpmap:97 rtx/90000",
    "a=fmtp:97 apt=96",
    "a=rtpmap:98 VP8/90000",
    "a=rtpmap:99 rtx/90000",
    "a=fmtp:99 apt=98",
    "a=rtpmap:100 H265/90000",
    "a=rtpmap:101 rtx/90000",
    "a=fmtp:101 apt=100",
    "a=rtpmap:127 red/90000",
    "a=rtcp-fb:* transport-cc",
    "a=ssrc:1 cname:x",
};

// These are the values for 2'500'000 bits per second: 2'500'000 / 1000 = 2500 for start and
// maximum, and a tenth of that, 250, for the minimum.
const std::string hints = "x-google-start-bitrate=2500;x-google-min-bitrate=250;x-google-max-bitrate=2500";

// The expected output for the worked example: built lines end in a bare LF,
// copied lines keep the input's ending.
std::string expectedDrop(const std::string& cr) {
  // Kept codecs come first in preference order, 96 then 100, followed by their RTX types 97 and
  // 101. Types 98, 99 and 127 lose all their lines, and the wildcard rtcp-fb line goes too.
  return "v=0" + cr + "\n" + "m=video 9 UDP/TLS/RTP/SAVPF 96 100 97 101\n" + "c=IN IP4 0.0.0.0" + cr + "\n" +
         "a=mid:0" + cr + "\n" + "a=rtpmap:96 H264/90000" + cr + "\n" + "a=rtcp-fb:96 nack" + cr + "\n" +
         "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f;" + hints + "\n" +
         "a=rtpmap:97 rtx/90000" + cr + "\n" + "a=fmtp:97 apt=96" + cr + "\n" + "a=rtpmap:100 H265/90000" + cr +
         "\n" + "a=fmtp:100 " + hints + "\n" + "a=rtpmap:101 rtx/90000" + cr + "\n" + "a=fmtp:101 apt=100" + cr +
         "\n" + "a=ssrc:1 cname:x" + cr + "\n";
}

TEST(SdpCodecRewriteTest, DropModeWorkedExampleWithLfAndCrLf) {
  for (std::string cr : {"", "\r"}) {
    SCOPED_TRACE(cr.empty() ? "LF" : "CR LF");
    auto output = rewriteVideoCodecs(join(exampleLines, cr + "\n"), preferred, true, 2'500'000);
    EXPECT_EQ(output, expectedDrop(cr));
  }
}

TEST(SdpCodecRewriteTest, ReorderModeKeepsEveryLineAndAppendsTheRest) {
  for (std::string cr : {"", "\r"}) {
    SCOPED_TRACE(cr.empty() ? "LF" : "CR LF");
    auto output = rewriteVideoCodecs(join(exampleLines, cr + "\n"), preferred, false, 2'500'000);
    // The types that drop mode would remove follow the preferred ones in their old order: 98 99
    // 127.
    EXPECT_NE(output.find("m=video 9 UDP/TLS/RTP/SAVPF 96 100 97 101 98 99 127\n"), std::string::npos);
    for (const auto* kept : {"a=rtpmap:98 VP8/90000", "a=fmtp:99 apt=98", "a=rtpmap:127 red/90000", "a=rtcp-fb:* transport-cc"}) {
      EXPECT_NE(output.find(std::string(kept) + cr + "\n"), std::string::npos) << kept;
    }
    EXPECT_NE(output.find("a=fmtp:100 " + hints + "\n"), std::string::npos);
    EXPECT_NE(output.find("a=fmtp:97 apt=96" + cr + "\n"), std::string::npos);
    // VP8 stays in the list but is not preferred, so it must not gain an fmtp line with hints.
    EXPECT_EQ(output.find("a=fmtp:98"), std::string::npos);
  }
}

// The cases are no video section, no preferred codec among the rtpmaps, and an m= line without
// payload types. A bitrate is passed each time, so equality also proves that no hints were added.
TEST(SdpCodecRewriteTest, ReturnsTheInputUnchangedInItsThreeCases) {
  const std::string noVideo = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n";
  const std::string noPreferred = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 98\r\na=rtpmap:98 VP8/90000\r\n";
  const std::string noPayloads = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF\r\na=rtpmap:96 H264/90000\r\n";
  for (const auto& sdp : {noVideo, noPreferred, noPayloads}) {
    EXPECT_EQ(rewriteVideoCodecs(sdp, preferred, true, 1'000'000), sdp);
  }
  EXPECT_EQ(rewriteVideoCodecs(noPreferred, {}, true, std::nullopt), noPreferred);
}

TEST(SdpCodecRewriteTest, NamesMatchInAnyCaseAndNeedTheSlash) {
  // H2640 begins with H264, so a plain prefix match would wrongly keep 98. The lower-case h264 in
  // the rtpmap line comes out as it was written.
  const std::string sdp = "m=video 9 P 96 98\na=rtpmap:96 h264/90000\na=rtpmap:98 H2640/90000\n";
  EXPECT_EQ(rewriteVideoCodecs(sdp, {"H264"}, true, std::nullopt), "m=video 9 P 96\na=rtpmap:96 h264/90000\n");
  EXPECT_EQ(rewriteVideoCodecs(sdp, {"h264"}, true, std::nullopt), "m=video 9 P 96\na=rtpmap:96 h264/90000\n");
}

TEST(SdpCodecRewriteTest, RtxPayloadTypesSortNumerically) {
  // Sorted as text, 101 would come before 97. The m= line lists the RTX types as 101 99 97, so
  // keeping the input order would fail as well. One name is in capitals to show that RTX is
  // matched in any case.
  const std::string sdp =
      "m=video 9 P 96 101 99 97\na=rtpmap:96 H264/90000\na=rtpmap:101 rtx/90000\na=fmtp:101 apt=96\n"
      "a=rtpmap:99 RTX/90000\na=fmtp:99 apt=96\na=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n";
  auto output = rewriteVideoCodecs(sdp, {"H264"}, true, std::nullopt);
  EXPECT_EQ(output.substr(0, output.find('\n')), "m=video 9 P 96 97 99 101");
}

// The first m= line gets 102 although its rtpmap stands in the second section. Dropping 96 also
// removes the rtcp-fb:96 line found there, while the mid and c= lines belong to no payload type
// and stay.
TEST(SdpCodecRewriteTest, DropModeReachesOtherSectionsAndTakesRtpmapsFromTheWholeDescription) {
  const std::string sdp =
      "m=video 9 P 96 120\na=rtpmap:96 VP8/90000\na=mid:0\n"
      "m=video 9 P 102\na=rtpmap:102 H264/90000\na=rtcp-fb:96 nack\nc=IN IP4 0.0.0.0\n";
  EXPECT_EQ(rewriteVideoCodecs(sdp, {"H264"}, true, std::nullopt),
            "m=video 9 P 102\na=mid:0\nm=video 9 P 102\na=rtpmap:102 H264/90000\nc=IN IP4 0.0.0.0\n");
}

TEST(SdpCodecRewriteTest, DuplicateRtpmapAndRtxFmtpLinesKeepTheFirst) {
  // Type 96 counts as VP8 because that rtpmap comes first, so only 98 is H264 and moves to the
  // front. If the later line won, the order would stay 96 98.
  const std::string sdp = "m=video 9 P 96 98\na=rtpmap:96 VP8/90000\na=rtpmap:96 H264/90000\na=rtpmap:98 H264/90000\n";
  auto output = rewriteVideoCodecs(sdp, {"H264"}, false, std::nullopt);
  EXPECT_EQ(output.substr(0, output.find('\n')), "m=video 9 P 98 96");

  // An RTX type goes with the codec its first fmtp line names, whatever a later one says.
  struct Row {
    const char* firstApt;
    const char* secondApt;
    const char* mLine;
  };
  // With apt=98 first, RTX type 97 belongs to the dropped VP8 and goes with it. With apt=96 first,
  // it belongs to H264 and stays.
  for (auto row : {Row{"98", "96", "m=video 9 P 96"}, Row{"96", "98", "m=video 9 P 96 97"}}) {
    const std::string rtx = "m=video 9 P 96 98 97\na=rtpmap:96 H264/90000\na=rtpmap:98 VP8/90000\n"
                            "a=rtpmap:97 rtx/90000\na=fmtp:97 apt=" +
                            std::string(row.firstApt) + "\na=fmtp:97 apt=" + row.secondApt + "\n";
    output = rewriteVideoCodecs(rtx, {"H264"}, true, std::nullopt);
    EXPECT_EQ(output.substr(0, output.find('\n')), row.mLine) << "apt=" << row.firstApt << " then apt=" << row.secondApt;
  }
}

TEST(SdpCodecRewriteTest, HintsReplaceOldOnesAndFmtpWithoutParametersGetsANewLine) {
  // The fmtp:96 line has no parameters to extend, so it is left alone and a new line is put in
  // directly after the rtpmap. For 100, the two old x-google entries are removed and the spaces
  // around level-id=93 are trimmed before the new hints are appended.
  const std::string sdp =
      "m=video 9 P 96 100\na=rtpmap:96 H264/90000\na=fmtp:96\n"
      "a=rtpmap:100 H265/90000\na=fmtp:100 x-google-max-bitrate=9; level-id=93 ;x-google-start-bitrate=1\n";
  auto output = rewriteVideoCodecs(sdp, {"H264", "H265"}, true, 100'000);
  // 100'000 / 1000 = 100, whose tenth is 10, so the minimum is raised to its floor of 150.
  const std::string h = "x-google-start-bitrate=100;x-google-min-bitrate=150;x-google-max-bitrate=100";
  EXPECT_EQ(output, "m=video 9 P 96 100\na=rtpmap:96 H264/90000\na=fmtp:96 " + h + "\na=fmtp:96\n" +
                        "a=rtpmap:100 H265/90000\na=fmtp:100 level-id=93;" + h + "\n");
}

TEST(SdpCodecRewriteTest, NoHintsForZeroOrAbsentBitrate) {
  // With a single preferred codec there is nothing to drop or reorder, so any difference from the
  // input could only come from hints.
  const std::string sdp = "m=video 9 P 96\na=rtpmap:96 H264/90000\n";
  EXPECT_EQ(rewriteVideoCodecs(sdp, {"H264"}, true, 0), sdp);
  EXPECT_EQ(rewriteVideoCodecs(sdp, {"H264"}, true, -5), sdp);
  EXPECT_EQ(rewriteVideoCodecs(sdp, {"H264"}, true, std::nullopt), sdp);
}

TEST(SdpCodecRewriteTest, BitrateHintRows) {
  struct Row {
    std::int64_t bps;
    int start, min, max;
  };
  // Division by 1000 rounds down, and the minimum is a tenth of the result held between 150 and
  // 1500. So 20'000'000 gives 2000, cut to 1500; 14'999'999 gives 14999 and then 1499; 1'499'999
  // gives 1499 and then 149, raised to 150.
  for (auto row : {Row{20'000'000, 20000, 1500, 20000}, Row{15'000'000, 15000, 1500, 15000},
                   Row{14'999'999, 14999, 1499, 14999}, Row{1'500'000, 1500, 150, 1500},
                   Row{1'499'999, 1499, 150, 1499}, Row{100'000, 100, 150, 100}, Row{2'000, 2, 150, 2},
                   Row{1'999, 1, 150, 1}}) {
    std::vector<std::string> expected{"x-google-start-bitrate=" + std::to_string(row.start),
                                      "x-google-min-bitrate=" + std::to_string(row.min),
                                      "x-google-max-bitrate=" + std::to_string(row.max)};
    EXPECT_EQ(bitrateHintParameters(row.bps), expected) << row.bps;
  }
}

}  // namespace
}  // namespace tessaran
