#include "models/bearer_token.h"

#include "base/base64/base64_url.h"
#include "base/crypto/crypto.h"
#include "base/unicode/unicode.h"

namespace tessaran {

namespace {

// errSecInternalComponent: the status reported when a finished token does not
// pass validation, kept for callers that match on it.
constexpr std::int32_t kInternalComponentStatus = -2070;

std::string messageFor(BearerTokenGenerationError::Case errorCase, std::int32_t status) {
  switch (errorCase) {
    case BearerTokenGenerationError::Case::randomBytesUnavailable:
      return "Secure random bytes are unavailable (status " + std::to_string(status) + ")";
    case BearerTokenGenerationError::Case::invalidByteCount:
      return "A token needs between 1 and 128 random bytes";
  }
  return "Token generation failed";
}

bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/';
}

}  // namespace

BearerTokenGenerationError::BearerTokenGenerationError(Case errorCase, std::int32_t status)
    : TypedError(errorCase, messageFor(errorCase, status)), status_(status) {}

BearerTokenGenerationError BearerTokenGenerationError::randomBytesUnavailable(std::int32_t status) {
  return {Case::randomBytesUnavailable, status};
}

BearerTokenGenerationError BearerTokenGenerationError::invalidByteCount() { return {Case::invalidByteCount, 0}; }

namespace BearerToken {

std::string generate(std::size_t byteCount) {
  if (byteCount < kMinByteCount || byteCount > kMaxByteCount) throw BearerTokenGenerationError::invalidByteCount();
  std::int32_t status = 0;
  auto bytes = crypto::randomBytes(byteCount, &status);
  if (!bytes) throw BearerTokenGenerationError::randomBytesUnavailable(status);
  std::string token = Base64URL::encode(*bytes);
  // 128 bytes give 171 characters of the alphabet, so this never fires for a
  // byte count that passed the check above; it guards the invariant.
  if (!isValid(token)) throw BearerTokenGenerationError::randomBytesUnavailable(kInternalComponentStatus);
  return token;
}

bool isValid(std::string_view text) {
  // Every acceptable character is a single ASCII byte, so counting bytes
  // counts characters for any text that can pass, and a non-ASCII byte fails
  // exactly where its scalar would.
  if (text.empty() || text.size() > kMaxLength) return false;
  bool inPadding = false;
  for (char c : text) {
    if (c == '=') {
      inPadding = true;
    } else if (inPadding || !isTokenCharacter(c)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> normalized(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto candidate = unicode::trimmed(*text);
  if (!isValid(candidate)) return std::nullopt;
  return std::string(candidate);
}

}  // namespace BearerToken
}  // namespace tessaran
