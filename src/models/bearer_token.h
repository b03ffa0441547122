// bearer_token.h: the random opaque tokens the host hands out (bearer,
// refresh and lock tokens) and the test every received token must pass.
//
// A token is unpadded base64url of secure random bytes: 16, 24 and 32 bytes
// give 22, 32 and 43 characters. Acceptable tokens use the b64token alphabet
// of RFC 6750 (letters, digits, "-._~+/") with "=" only as trailing padding,
// at most 256 characters. A token is a secret: never log it, never put it
// into an error's text, compare it with crypto::constantTimeEquals.
//
//   std::string token = BearerToken::generate(32);            // throws BearerTokenGenerationError
//   if (auto t = BearerToken::normalized(headerValue)) ...    // trimmed and valid, or nullopt
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/typed_error.h"

namespace tessaran {

enum class BearerTokenGenerationErrorCase {
  // The secure random source failed with `status()`, or the finished token
  // failed validation.
  randomBytesUnavailable = 1,
  // The requested byte count is outside 1...128.
  invalidByteCount = 2,
};

class BearerTokenGenerationError : public TypedError<BearerTokenGenerationErrorCase> {
 public:
  static BearerTokenGenerationError randomBytesUnavailable(std::int32_t status);
  static BearerTokenGenerationError invalidByteCount();

  // The random source's status; 0 for invalidByteCount.
  std::int32_t status() const noexcept { return status_; }

  bool operator==(const BearerTokenGenerationError& other) const noexcept {
    return errorCase() == other.errorCase() && status_ == other.status_;
  }

 private:
  BearerTokenGenerationError(Case errorCase, std::int32_t status);

  std::int32_t status_;
};

namespace BearerToken {

inline constexpr std::size_t kMaxLength = 256;
inline constexpr std::size_t kMinByteCount = 1;
inline constexpr std::size_t kMaxByteCount = 128;

// A new token of `byteCount` secure random bytes, base64url without padding.
std::string generate(std::size_t byteCount);

// Whether `text`, exactly as given (nothing is trimmed), is an acceptable token.
bool isValid(std::string_view text);

// `text` trimmed of whitespace and newlines when the trimmed text is valid.
std::optional<std::string> normalized(std::optional<std::string_view> text);

}  // namespace BearerToken
}  // namespace tessaran
