/*
 * Checks the codec policy through its public functions: two environment switches that decide
 * whether hardware codecs are enabled and exclusive, the filtering and ordering of codec
 * capabilities by preferred names, and the default peer connection settings. The switch tests
 * write the process-wide environment, so their fixture clears both variables after each test. The
 * ordering and defaults tests work on values they build themselves.
 */
#include "webrtc/codec_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tessaran {
namespace {

class CodecSwitchesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TESSARAN_DISABLE_HARDWARE_CODEC");
    unsetenv("TESSARAN_ALLOW_SOFTWARE_CODEC_FALLBACK");
  }
  static void set(const char* name, const char* value) {
    // A null value removes the variable, so a row can test "unset"; the overwrite flag replaces
    // what the previous row left.
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
};

TEST_F(CodecSwitchesTest, OnlyTheExactValueOneCounts) {
  struct Row {
    const char* disable;
    const char* allow;
    bool enabled;
    bool only;
  };
  // Hardware-only needs both switches off: {null, "1"} stays enabled but not only, while {"1",
  // "1"} is neither. "true" and "1 " count as unset.
  for (auto row : {Row{nullptr, nullptr, true, true}, Row{"1", nullptr, false, false}, Row{"1", "1", false, false},
                   Row{"1", "0", false, false}, Row{nullptr, "1", true, false}, Row{"0", nullptr, true, true},
                   Row{"true", nullptr, true, true}, Row{"1 ", nullptr, true, true}, Row{nullptr, "1 ", true, true}}) {
    set("TESSARAN_DISABLE_HARDWARE_CODEC", row.disable);
    set("TESSARAN_ALLOW_SOFTWARE_CODEC_FALLBACK", row.allow);
    EXPECT_EQ(isHardwareCodecEnabled(), row.enabled) << (row.disable ? row.disable : "-") << (row.allow ? row.allow : "-");
    EXPECT_EQ(isHardwareCodecOnly(), row.only) << (row.disable ? row.disable : "-") << (row.allow ? row.allow : "-");
  }
}

RtcCodecCapability cap(std::string name, std::optional<std::int64_t> pt, std::map<std::string, std::string> parameters = {}) {
  return {std::move(name), pt, std::move(parameters)};
}

TEST(CodecCapabilityOrderingTest, TheWorkedExample) {
  std::vector<RtcCodecCapability> capabilities{
      cap("VP8", 96),
      cap("H264", 98, {{"profile-level-id", "640c1f"}}),
      cap("rtx", 99, {{"apt", "98"}}),
      cap("H264", 100, {{"profile-level-id", "42e01f"}}),
      cap("rtx", 101, {{"apt", "100"}}),
      cap("H264", 102, {{"profile-level-id", "42001f"}}),
      cap("H265", 104),
      cap("rtx", 105, {{"apt", "104"}}),
      cap("rtx", 97, {{"apt", "96"}}),
  };
  std::vector<std::int64_t> payloads;
  for (const auto& c : orderedCodecCapabilities(capabilities, {"H264", "H265", "HEVC"})) payloads.push_back(*c.preferredPayloadType);
  // H264 comes first, its 42... profiles (100, 102) ahead of 640c1f (98), then H265. The rtx
  // entries follow all codecs; 97 is dropped because its apt names VP8's 96, which was not asked
  // for.
  EXPECT_EQ(payloads, (std::vector<std::int64_t>{100, 102, 98, 104, 99, 101, 105}));
  EXPECT_EQ(orderedCodecCapabilities(capabilities, {"h264", "h265"}), orderedCodecCapabilities(capabilities, {"H264", "H265"}));
}

TEST(CodecCapabilityOrderingTest, NamesPositionsAndMissingPayloads) {
  std::vector<RtcCodecCapability> capabilities{cap("HEVC", 110), cap("H265", 104), cap("H264", std::nullopt),
                                               cap("H264", 96), cap("rtx", 97, {{"apt", "110"}}), cap("rtx", 95)};
  auto ordered = orderedCodecCapabilities(capabilities, {"hevc", "H264", "H265"});
  // Five of six remain: rtx 95 has no apt to tie it to a kept codec.
  ASSERT_EQ(ordered.size(), 5u);
  EXPECT_EQ(ordered[0].name, "HEVC");
  EXPECT_EQ(ordered[1].preferredPayloadType, 96);           // no profile: both non-baseline; 96 first
  EXPECT_EQ(ordered[2].preferredPayloadType, std::nullopt);  // missing payload sorts last
  // HEVC and H265 rank as separate names, so H264 can stand between them.
  EXPECT_EQ(ordered[3].name, "H265");
  EXPECT_EQ(ordered[4].preferredPayloadType, 97);
  EXPECT_TRUE(orderedCodecCapabilities(capabilities, {}).empty());
  EXPECT_TRUE(orderedCodecCapabilities(capabilities, {"AV1"}).empty());
}

TEST(PeerConnectionDefaultsTest, WritesTheTenSettings) {
  RtcConfiguration configuration;
  applyPeerConnectionDefaults(configuration);
  // The expected values match fields by position, so reordering the struct's fields changes what
  // this checks.
  EXPECT_EQ(configuration, (RtcConfiguration{1, 2, 1, 1, 0, 0, true, 0, 250, true}));
}

}  // namespace
}  // namespace tessaran
