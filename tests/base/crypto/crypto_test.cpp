/*
 * Checks digests against fixed hex values, random bytes and UUIDs by their shape and by two draws
 * differing, and the comparison with equal, changed and longer inputs.
 */
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"

namespace tessaran::crypto {
namespace {

TEST(Crypto, DigestsMatchKnownVectors) {
  EXPECT_EQ(toHex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(toHex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toHex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Crypto, RandomBytesHaveTheAskedLengthAndDiffer) {
  auto first = randomBytes(32);
  auto second = randomBytes(32);
  // Stops the test if either draw gave no value, before both are dereferenced.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(randomBytes(0)->size(), 0u);
}

TEST(Crypto, ConstantTimeEqualsComparesWholeValues) {
  EXPECT_TRUE(constantTimeEquals("token", "token"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("token", "tokem"));
  // The first string is a prefix of the second, so the length has to count too.
  EXPECT_FALSE(constantTimeEquals("token", "token2"));
  EXPECT_FALSE(constantTimeEquals("", "x"));
}

}  // namespace
}  // namespace tessaran::crypto

namespace tessaran::crypto {
namespace {
TEST(Crypto, RandomUUIDIsUpperCaseVersion4) {
  auto uuid = randomUUID();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(uuid[14], '4');
  // The variant digit: its top two bits are 10, which leaves 8, 9, A and B.
  EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos);
  for (char c : uuid) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << uuid;
  EXPECT_NE(randomUUID(), uuid);
}
}  // namespace
}  // namespace tessaran::crypto
