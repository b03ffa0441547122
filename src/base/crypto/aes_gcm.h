// aes_gcm.h: AES-256-GCM sealing with a 96-bit nonce and a 128-bit tag, no
// additional data, in the "combined" layout: nonce, then ciphertext, then tag.
//
//   Bytes sealed = aesGcmSeal(key, plaintext);      // fresh random nonce every time
//   Bytes plain  = aesGcmOpen(key, sealed);         // throws AesGcmError
#pragma once

#include <cstdint>
#include <exception>
#include <span>

#include "base/crypto/crypto.h"

namespace tessaran::crypto {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

class AesGcmError : public std::exception {
 public:
  enum class Case {
    // A key that is not 32 bytes, or a sealed box shorter than nonce plus tag.
    incorrectParameterSize,
    // A wrong key or any altered byte.
    authenticationFailure,
    // The random source or the cipher itself failed.
    cipherFailed,
  };
  explicit AesGcmError(Case errorCase) : case_(errorCase) {}
  Case errorCase() const noexcept { return case_; }
  // The case's user-facing message.
  const char* what() const noexcept override;

 private:
  Case case_;
};

Bytes aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext);
// With a given nonce, for known-answer tests; never reuse a nonce under one key.
Bytes aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                 std::span<const std::uint8_t> plaintext);
Bytes aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> combined);

}  // namespace tessaran::crypto
