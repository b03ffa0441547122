/*
 * Checks a ChaCha20 keystream generator that draws its seed on the first fill, carries on through
 * the same keystream over later fills, and draws again once kBytesPerSeed bytes are spent. A
 * counting seed source replaces the default one in most tests, which lets them see how often a
 * seed was asked for and make a draw fail.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/crypto/keystream_random.h"

namespace tessaran::crypto {
namespace {

// A seed source that counts its calls and can be made to fail.
struct CountingSeeds {
  int calls = 0;
  bool failing = false;
  std::uint8_t fillByte = 0;

  // The returned function keeps a pointer to this object, so the object must stay in place and
  // outlive the generators that hold the function.
  KeystreamRandom::SeedSource source() {
    return [this](std::size_t count) -> std::optional<Bytes> {
      ++calls;
      if (failing) return std::nullopt;
      return Bytes(count, fillByte);
    };
  }
};

TEST(KeystreamRandom, IsTheChaCha20KeystreamOfItsSeed) {
  // RFC 7539, A.1, test vector 1: an all-zero key, counter and nonce.
  CountingSeeds seeds;
  KeystreamRandom random(seeds.source());
  std::array<std::uint8_t, 16> first{};
  ASSERT_TRUE(random.fill(first));
  EXPECT_EQ(toHex(first), "76b8e0ada0f13d90405d6ae55386bd28");
  std::array<std::uint8_t, 16> next{};
  ASSERT_TRUE(random.fill(next));
  EXPECT_EQ(toHex(next), "bdd219b8a08ded1aa836efcc8b770dc7");
  EXPECT_EQ(seeds.calls, 1);
}

TEST(KeystreamRandom, DrawsANewSeedAfterItsBudget) {
  CountingSeeds seeds;
  KeystreamRandom random(seeds.source());
  EXPECT_EQ(seeds.calls, 0);  // nothing drawn before the first fill
  std::vector<std::uint8_t> chunk(4096);
  // Spends the budget exactly if it is a multiple of 4096; the four bytes after the loop are then
  // the first past it and need the second seed.
  for (std::size_t made = 0; made < KeystreamRandom::kBytesPerSeed; made += chunk.size()) ASSERT_TRUE(random.fill(chunk));
  EXPECT_EQ(seeds.calls, 1);
  std::array<std::uint8_t, 4> key{};
  ASSERT_TRUE(random.fill(key));
  EXPECT_EQ(seeds.calls, 2);
  EXPECT_EQ(random.seedCount(), 2u);
  // The same seed again starts the same keystream over.
  KeystreamRandom fresh(seeds.source());
  std::array<std::uint8_t, 4> restarted{};
  ASSERT_TRUE(fresh.fill(restarted));
  EXPECT_EQ(key, restarted);
}

TEST(KeystreamRandom, AFailedSeedGivesNothingAndIsRetried) {
  CountingSeeds seeds;
  seeds.failing = true;
  KeystreamRandom random(seeds.source());
  // Starts non-zero so that the check below shows that a failed fill clears the buffer.
  std::array<std::uint8_t, 4> key{1, 2, 3, 4};
  EXPECT_FALSE(random.fill(key));
  EXPECT_EQ(key, (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(random.seedCount(), 0u);
  seeds.failing = false;
  EXPECT_TRUE(random.fill(key));
  // One call that failed and one that worked; seedCount() did not count the failed one.
  EXPECT_EQ(seeds.calls, 2);
}

TEST(KeystreamRandom, GeneratorsSeededFromTheSystemDiffer) {
  KeystreamRandom first;
  KeystreamRandom second;
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  ASSERT_TRUE(first.fill(a));
  ASSERT_TRUE(second.fill(b));
  EXPECT_NE(a, b);
  std::array<std::uint8_t, 32> again{};
  ASSERT_TRUE(first.fill(again));
  EXPECT_NE(a, again);
}

}  // namespace
}  // namespace tessaran::crypto
