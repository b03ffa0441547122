/*
 * Checks AES-GCM sealing and opening against fixed answers, by round trips and by altered input. A
 * sealed box is one byte string: a 12-byte nonce, the ciphertext, then a 16-byte tag. The case of
 * an AesGcmError tells a wrong size from a failed authentication.
 */
#include "base/crypto/aes_gcm.h"

#include <gtest/gtest.h>

namespace tessaran::crypto {
namespace {

AesGcmError::Case openFailure(const Bytes& key, const Bytes& combined) {
  try {
    aesGcmOpen(key, combined);
  } catch (const AesGcmError& error) {
    return error.errorCase();
  }
  ADD_FAILURE() << "opened";
  // Reached only after the failure above is recorded; callers expect other cases, so their
  // comparison fails as well.
  return AesGcmError::Case::cipherFailed;
}

TEST(AesGcm, MatchesAKnownAnswer) {
  // The GCM specification's test cases 13 and 14: AES-256, zero key, zero IV.
  const Bytes key(32, 0);
  const Bytes nonce(12, 0);
  // The first 24 hex digits are the nonce; with an empty plaintext the other 32 are the tag alone.
  EXPECT_EQ(toHex(aesGcmSeal(key, nonce, Bytes{})), "000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(toHex(aesGcmSeal(key, nonce, Bytes(16, 0))),
            "000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(AesGcm, SealsWithAFreshNonceAndOpensBack) {
  const Bytes key = *randomBytes(32);
  const Bytes plaintext = {'s', 't', 'a', 't', 'e'};
  auto first = aesGcmSeal(key, plaintext);
  auto second = aesGcmSeal(key, plaintext);
  EXPECT_EQ(first.size(), 12 + plaintext.size() + 16);
  EXPECT_NE(first, second);
  EXPECT_EQ(aesGcmOpen(key, first), plaintext);
  EXPECT_EQ(aesGcmOpen(key, second), plaintext);
}

TEST(AesGcm, EveryAlteredByteAWrongKeyOrAShortBoxFails) {
  const Bytes key = *randomBytes(32);
  const Bytes sealed = aesGcmSeal(key, Bytes{1, 2, 3, 4});
  for (std::size_t index = 0; index < sealed.size(); ++index) {
    Bytes altered = sealed;
    altered[index] ^= 0x80;
    EXPECT_EQ(openFailure(key, altered), AesGcmError::Case::authenticationFailure) << index;
  }
  EXPECT_EQ(openFailure(*randomBytes(32), sealed), AesGcmError::Case::authenticationFailure);
  // 27 bytes is one short of nonce plus tag (12 + 16), so the size is refused; 28 bytes is a box
  // with an empty ciphertext, which gets as far as the tag check.
  EXPECT_EQ(openFailure(key, Bytes(27, 0)), AesGcmError::Case::incorrectParameterSize);
  EXPECT_EQ(openFailure(key, Bytes(28, 0)), AesGcmError::Case::authenticationFailure);
  EXPECT_EQ(openFailure(Bytes(31, 0), sealed), AesGcmError::Case::incorrectParameterSize);
}

}  // namespace
}  // namespace tessaran::crypto
