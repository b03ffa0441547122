/*
 * Checks how HEVC samples with length-prefixed units become Annex B byte streams, and when a
 * sample counts as a key frame. Small builders write the same units in both forms, so each test
 * converts one and compares it with the other byte for byte. The tests cover parameter sets,
 * length-field sizes, malformed lengths and absent data.
 */
#include "webrtc/hvcc_to_annexb.h"

#include <gtest/gtest.h>

namespace tessaran {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes nal(std::size_t length, std::uint8_t fill) { return Bytes(length, fill); }

// Writes each size as four big-endian bytes whatever a test's description says, so a 7-byte unit
// starts 0, 0, 0, 7.
Bytes lengthPrefixed(std::initializer_list<Bytes> units) {
  Bytes data;
  for (const auto& unit : units) {
    auto n = static_cast<std::uint32_t>(unit.size());
    data.insert(data.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    data.insert(data.end(), unit.begin(), unit.end());
  }
  return data;
}

Bytes annexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// The three sets differ in length and fill, so a swapped, missing or repeated one changes the
// expected bytes.
HevcSample::FormatDescription description(int lengthSize) {
  return {{nal(3, 0x40), nal(4, 0x42), nal(2, 0x44)}, lengthSize};
}

TEST(HVCCToAnnexBTest, KeyFrameStartsWithTheParameterSets) {
  HevcSample sample{lengthPrefixed({nal(5, 0xAA), nal(7, 0xBB)}), description(4), {}};
  EXPECT_EQ(HVCCToAnnexB::annexB(sample, true),
            annexB({nal(3, 0x40), nal(4, 0x42), nal(2, 0x44), nal(5, 0xAA), nal(7, 0xBB)}));
  EXPECT_EQ(HVCCToAnnexB::annexB(sample, false), annexB({nal(5, 0xAA), nal(7, 0xBB)}));
}

TEST(HVCCToAnnexBTest, SampleWithoutDescriptionUsesFourByteLengths) {
  HevcSample sample{lengthPrefixed({nal(5, 1), nal(7, 2)}), std::nullopt, {}};
  // Two 4-byte length fields plus 5 and 7 bytes of payload make 20.
  ASSERT_EQ(sample.data->size(), 20u);
  EXPECT_EQ(HVCCToAnnexB::annexB(sample, true), annexB({nal(5, 1), nal(7, 2)}));
}

TEST(HVCCToAnnexBTest, StopsAtTheFirstBadField) {
  auto data = lengthPrefixed({nal(5, 1), nal(7, 2)});
  data.resize(data.size() - 1);  // the second unit claims one byte more than remains
  // The second length field says 7 but 6 bytes remain: that unit is left out whole, and the first
  // one stays.
  EXPECT_EQ(HVCCToAnnexB::annexB({data, std::nullopt, {}}, false), annexB({nal(5, 1)}));

  // A zero length ends the conversion too, so the good unit behind it is lost, while the parameter
  // sets already written remain.
  EXPECT_EQ(HVCCToAnnexB::annexB({lengthPrefixed({Bytes{}, nal(3, 1)}), description(4), {}}, true),
            annexB({nal(3, 0x40), nal(4, 0x42), nal(2, 0x44)}));
  EXPECT_EQ(HVCCToAnnexB::annexB({lengthPrefixed({Bytes{}}), std::nullopt, {}}, false), Bytes{});
  // A length field cut short.
  EXPECT_EQ(HVCCToAnnexB::annexB({Bytes{0, 0, 0, 1, 9, 0, 0}, std::nullopt, {}}, false), annexB({Bytes{9}}));
}

TEST(HVCCToAnnexBTest, HostileLengthsNeverWrapOrReadPastTheEnd) {
  // 0xFFFFFFFF and lengths near the top of the range: every sum would wrap in 32 bits.
  EXPECT_EQ(HVCCToAnnexB::annexB({Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, std::nullopt, {}}, false), Bytes{});
  // The second length field ends at offset 9, and 9 + 0xFFFFFFFC is 5 in 32 bits, which would pass
  // a check against the 9-byte size.
  EXPECT_EQ(HVCCToAnnexB::annexB({Bytes{0, 0, 0, 1, 7, 0xFF, 0xFF, 0xFF, 0xFC}, std::nullopt, {}}, false),
            annexB({Bytes{7}}));
  // A length-field size above 4, or 0 (not reported), converts nothing.
  for (int size : {0, 5, 8, -1}) {
    EXPECT_EQ(HVCCToAnnexB::annexB({lengthPrefixed({nal(2, 1)}), description(size), {}}, false), Bytes{}) << size;
  }
  // A description without a length size differs from no description at all, which means four-byte
  // lengths.
  HevcSample unreported{lengthPrefixed({nal(2, 1)}), HevcSample::FormatDescription{{}, std::nullopt}, {}};
  EXPECT_EQ(HVCCToAnnexB::annexB(unreported, false), Bytes{});
  // Two-byte lengths.
  EXPECT_EQ(HVCCToAnnexB::annexB({Bytes{0, 2, 5, 6, 0, 1, 7}, description(2), {}}, false), annexB({Bytes{5, 6}, Bytes{7}}));
}

TEST(HVCCToAnnexBTest, NoDataBufferGivesNothing) {
  // No data gives nullopt, not empty bytes, and the parameter sets are not sent alone even for a
  // key frame.
  EXPECT_EQ(HVCCToAnnexB::annexB({std::nullopt, description(4), {}}, true), std::nullopt);
}

TEST(HVCCToAnnexBTest, KeyFrameNeedsDependsOnOthersFalse) {
  using Attachments = std::vector<std::map<std::string, HevcSample::Attachment>>;
  EXPECT_FALSE(HevcSample{}.isKeyframe());
  EXPECT_FALSE((HevcSample{Bytes{}, std::nullopt, Attachments{}}).isKeyframe());
  EXPECT_TRUE((HevcSample{Bytes{}, std::nullopt, Attachments{{{"DependsOnOthers", false}}}}).isKeyframe());
  EXPECT_FALSE((HevcSample{Bytes{}, std::nullopt, Attachments{{{"DependsOnOthers", true}}}}).isKeyframe());
  // An integer zero does not stand in for the boolean false.
  EXPECT_FALSE((HevcSample{Bytes{}, std::nullopt, Attachments{{{"DependsOnOthers", std::int64_t{0}}}}}).isKeyframe());
  EXPECT_FALSE((HevcSample{Bytes{}, std::nullopt, Attachments{{}}}).isKeyframe());
}

}  // namespace
}  // namespace tessaran
