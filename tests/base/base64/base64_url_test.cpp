/*
 * Pins down URL-safe Base64 without padding: encoding gives one spelling per value, while decoding
 * takes either alphabet, padded or not, and yields nullopt for text that no added padding could
 * make valid.
 */
#include <gtest/gtest.h>

#include "base/base64/base64_url.h"

namespace tessaran {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base64URL, EncodesWithTheUrlAlphabetAndNoPadding) {
  EXPECT_EQ(Base64URL::encode(Bytes{}), "");
  EXPECT_EQ(Base64URL::encode(Bytes{0xfb, 0xff}), "-_8");  // standard: "+/8="
  EXPECT_EQ(Base64URL::encode(std::string_view("f")), "Zg");
  EXPECT_EQ(Base64URL::encode(std::string_view("foobar")), "Zm9vYmFy");
}

TEST(Base64URL, DecodesEitherAlphabetWithOrWithoutPadding) {
  const Bytes special{0xfb, 0xff};
  for (const char* text : {"-_8", "-_8=", "+/8", "+/8=", "-/8", "+_8="}) {
    EXPECT_EQ(Base64URL::decode(text), special) << text;
  }
  EXPECT_EQ(Base64URL::decode(""), Bytes{});
  EXPECT_EQ(Base64URL::decode("Zg"), Bytes{'f'});
  EXPECT_EQ(Base64URL::decode("Zg=="), Bytes{'f'});
}

TEST(Base64URL, RefusesWhatNoPaddingCanRepair) {
  struct Case {
    const char* name;
    const char* text;
  };
  // "Zm9vY" leaves one character over a group of four, and its 6 bits are less than a byte. "Zh"
  // ends in h, value 33 or 100001, whose low four bits belong to no byte and must be zero.
  const Case cases[] = {
      {"one character", "Z"},
      {"remainder of one", "Zm9vY"},
      {"inner space", "Zm9v YmFy"},
      {"line break", "Zm9v\nYmFy"},
      {"trailing newline", "Zg\n"},
      {"padding in the middle", "Zg==Zg"},
      {"too much padding", "Zg==="},
      {"character outside both alphabets", "Zm9v*mFy"},
      {"non-zero leftover bits after two characters", "Zh"},
      {"non-zero leftover bits after three characters", "Zm9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64URL::decode(c.text), std::nullopt) << c.name;
}

TEST(Base64URL, RoundTripsEveryLength) {
  Bytes bytes;
  for (int length = 0; length < 40; ++length) {
    auto text = Base64URL::encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(Base64URL::decode(text), bytes);
    // Added after the checks, so the first pass covers the empty value. The cast wraps modulo 256:
    // at length 37 the difference is -4 and the byte is 252.
    bytes.push_back(static_cast<std::uint8_t>(0xff - length * 7));
  }
}

}  // namespace
}  // namespace tessaran
