// token_source.h: fresh random tokens as unpadded base64url text (32 bytes
// give 43 characters), drawn from the system's secure random source. Used
// for bearer and refresh tokens, pairing session ids and the TLS identity's
// password. Throws TokenGenerationError when the random source fails; never
// falls back to anything predictable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace tessaran::detail {

class TokenGenerationError : public std::exception {
 public:
  explicit TokenGenerationError(std::int32_t status) : status_(status) {}
  std::int32_t status() const noexcept { return status_; }
  const char* what() const noexcept override { return "Secure random bytes are unavailable."; }

 private:
  std::int32_t status_;
};

std::string generateToken(std::size_t byteCount);

}  // namespace tessaran::detail
