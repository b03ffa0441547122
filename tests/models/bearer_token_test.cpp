/*
 * Covers generating, validating and trimming bearer tokens. Generated tokens are checked against
 * the validator and decoded again, which ties the two halves together. The validator is wider than
 * the generator: it also accepts characters and padding that a generated token does not contain.
 */
#include <gtest/gtest.h>

#include "base/base64/base64_url.h"
#include "models/bearer_token.h"

namespace tessaran {
namespace {

// Turns the expected exception into a value that can be compared. A different exception type
// passes through and fails the test by itself.
BearerTokenGenerationError generationError(std::size_t byteCount) {
  try {
    BearerToken::generate(byteCount);
  } catch (const BearerTokenGenerationError& error) {
    return error;
  }
  ADD_FAILURE() << "generated a token of " << byteCount << " bytes";
  // The failure is already recorded here; this value only satisfies the return type.
  return BearerTokenGenerationError::randomBytesUnavailable(0);
}

TEST(BearerToken, GeneratesUnpaddedBase64UrlOfTheRequestedBytes) {
  // Every 3 bytes become 4 characters, and a rest of 1 or 2 bytes becomes 2 or 3 characters
  // without padding. So 16 bytes are 5 groups and 1 byte, 20 + 2 = 22, and 128 bytes are 42 groups
  // and 2 bytes, 168 + 3 = 171.
  const std::pair<std::size_t, std::size_t> lengths[] = {{1, 2}, {16, 22}, {24, 32}, {32, 43}, {128, 171}};
  for (auto [bytes, characters] : lengths) {
    auto token = BearerToken::generate(bytes);
    EXPECT_EQ(token.size(), characters) << bytes;
    EXPECT_EQ(token.find('='), std::string::npos);
    EXPECT_TRUE(BearerToken::isValid(token)) << token;
    EXPECT_EQ(Base64URL::decode(token)->size(), bytes);
  }
  EXPECT_NE(BearerToken::generate(32), BearerToken::generate(32));
}

TEST(BearerToken, RefusesByteCountsOutsideOneTo128) {
  // 0 and 129 are the nearest counts outside the range; 1 and 128 are accepted in the test above.
  EXPECT_EQ(generationError(0), BearerTokenGenerationError::invalidByteCount());
  EXPECT_EQ(generationError(129), BearerTokenGenerationError::invalidByteCount());
  EXPECT_EQ(generationError(0).errorCase(), BearerTokenGenerationError::Case::invalidByteCount);
}

TEST(BearerToken, ErrorsCompareByCaseAndStatus) {
  using Error = BearerTokenGenerationError;
  EXPECT_EQ(Error::randomBytesUnavailable(-2070), Error::randomBytesUnavailable(-2070));
  EXPECT_FALSE(Error::randomBytesUnavailable(1) == Error::randomBytesUnavailable(2));
  // A status of 0 must not make the two cases look alike, so the case is compared as well.
  EXPECT_FALSE(Error::randomBytesUnavailable(0) == Error::invalidByteCount());
  EXPECT_STREQ(Error::randomBytesUnavailable(-2070).what(), "Secure random bytes are unavailable (status -2070)");
}

TEST(BearerToken, Validation) {
  struct Case {
    const char* name;
    // A std::string, since the nul row holds a zero byte in its middle and a C string would end
    // there.
    std::string text;
    bool valid;
  };
  // Padding may stand only at the end, but its amount is not checked, so "===" passes. The limit
  // of 256 characters is inclusive.
  const Case cases[] = {
      {"letters and digits", "abcXYZ019", true},
      {"every punctuation of the alphabet", "a-b.c_d~e+f/g", true},
      {"trailing double padding", "abc==", true},
      {"padding only", "===", true},
      {"letter after padding", "ab=c", false},
      {"empty", "", false},
      {"inner space", "ab cd", false},
      {"leading space is not trimmed", " abcd", false},
      {"trailing newline", "abcd\n", false},
      {"tab", "ab\tcd", false},
      {"non-ascii letter", "ab\u00e9cd", false},
      {"zero width space", "ab\u200bcd", false},
      {"nul", std::string("ab\0cd", 5), false},
      {"comma", "ab,cd", false},
      {"256 letters", std::string(256, 'a'), true},
      {"257 letters", std::string(257, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(BearerToken::isValid(c.text), c.valid) << c.name;
}

TEST(BearerToken, NormalizedTrimsThenValidates) {
  EXPECT_EQ(BearerToken::normalized(" \t\nabc-123==\r\n "), "abc-123==");
  // Trimming knows Unicode whitespace too; these two characters take two and three bytes in UTF-8.
  EXPECT_EQ(BearerToken::normalized("\u00a0abc\u2028"), "abc");
  EXPECT_EQ(BearerToken::normalized("abc"), "abc");
  // Only the ends are trimmed, so the inner space remains and fails validation.
  EXPECT_EQ(BearerToken::normalized(" ab cd "), std::nullopt);
  EXPECT_EQ(BearerToken::normalized("  "), std::nullopt);
  EXPECT_EQ(BearerToken::normalized(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tessaran
