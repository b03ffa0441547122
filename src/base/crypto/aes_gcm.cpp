/*
 * Seals and opens boxes with OpenSSL's EVP interface. Both directions check sizes first, get a
 * keyed context from makeContext(), run the data through it in one update, and then finish with
 * the tag: sealing reads it out after the final call, opening sets it before. Every failure leaves
 * through fail() as an AesGcmError, and the context is freed by its unique_ptr on the way out.
 */
#include "base/crypto/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace tessaran::crypto {
namespace {

struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// Empties this thread's OpenSSL error queue before throwing, so that a later call does not pick up
// an error that belongs to this one.
[[noreturn]] void fail(AesGcmError::Case errorCase) {
  ERR_clear_error();
  throw AesGcmError(errorCase);
}

// Expects key and nonce sizes already checked by the caller, since OpenSSL reads from the bare
// pointers without knowing their lengths.
ContextPtr makeContext(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, bool encrypt) {
  ContextPtr context(EVP_CIPHER_CTX_new());
  if (!context) fail(AesGcmError::Case::cipherFailed);
  // The order matters: the first call selects the cipher, the second sets the nonce length for it,
  // and only then does the third load key and nonce.
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kAesGcmNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    fail(AesGcmError::Case::cipherFailed);
  }
  return context;
}

}  // namespace

const char* AesGcmError::what() const noexcept {
  switch (case_) {
    case Case::incorrectParameterSize: return "The sealed data or the key has an incorrect size.";
    case Case::authenticationFailure: return "The sealed data failed authentication.";
    case Case::cipherFailed: return "The cipher failed.";
  }
  return "";
}

Bytes aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext) {
  auto nonce = randomBytes(kAesGcmNonceSize);
  if (!nonce) fail(AesGcmError::Case::cipherFailed);
  return aesGcmSeal(key, *nonce, plaintext);
}

Bytes aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext) {
  if (key.size() != kAesGcmKeySize || nonce.size() != kAesGcmNonceSize) fail(AesGcmError::Case::incorrectParameterSize);
  // EVP takes lengths as int, so a larger size would not survive the cast below.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) fail(AesGcmError::Case::incorrectParameterSize);
  auto context = makeContext(key, nonce, true);
  // A 5-byte plaintext gives 12 + 5 + 16 = 33 bytes, with the ciphertext at offset 12 and the tag
  // at offset 17.
  Bytes combined(kAesGcmNonceSize + plaintext.size() + kAesGcmTagSize);
  std::copy(nonce.begin(), nonce.end(), combined.begin());
  int written = 0;
  int finished = 0;
  std::uint8_t* out = combined.data() + kAesGcmNonceSize;
  // An empty plaintext skips the update; the final call still yields a tag, so the box is 28 bytes
  // of nonce and tag.
  if ((!plaintext.empty() && EVP_EncryptUpdate(context.get(), out, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(context.get(), out + written, &finished) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          combined.data() + kAesGcmNonceSize + plaintext.size()) != 1) {
    fail(AesGcmError::Case::cipherFailed);
  }
  return combined;
}

Bytes aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> combined) {
  // A box of exactly 28 bytes is accepted and holds an empty plaintext. Past this check the
  // subtraction for the ciphertext length cannot wrap.
  if (key.size() != kAesGcmKeySize || combined.size() < kAesGcmNonceSize + kAesGcmTagSize ||
      combined.size() > static_cast<std::size_t>(INT_MAX)) {
    fail(AesGcmError::Case::incorrectParameterSize);
  }
  auto nonce = combined.first(kAesGcmNonceSize);
  auto ciphertext = combined.subspan(kAesGcmNonceSize, combined.size() - kAesGcmNonceSize - kAesGcmTagSize);
  auto tag = combined.last(kAesGcmTagSize);
  auto context = makeContext(key, nonce, false);
  Bytes plaintext(ciphertext.size());
  int written = 0;
  int finished = 0;
  // The control call takes a non-const pointer, so it gets a copy of the tag rather than the
  // caller's read-only bytes.
  Bytes expectedTag(tag.begin(), tag.end());
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(context.get(), plaintext.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    fail(AesGcmError::Case::authenticationFailure);
  }
  // The tag has to be in place before the final call, which is what compares it. Until that
  // succeeds, the decrypted bytes are unverified.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), expectedTag.data()) != 1) {
    fail(AesGcmError::Case::cipherFailed);
  }
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &finished) != 1) {
    // The plaintext of a box that failed authentication is never handed out.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    fail(AesGcmError::Case::authenticationFailure);
  }
  return plaintext;
}

}  // namespace tessaran::crypto
