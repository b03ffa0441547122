/*
 * Draws random bytes and encodes them as URL-alphabet base64 text without padding.
 */
#include "host_core/detail/token_source.h"

#include "models/base64.h"
#include "platform/crypto/crypto.h"

namespace tessaran::detail {

std::string generateToken(std::size_t byteCount) {
  std::int32_t status = 0;
  auto bytes = crypto::randomBytes(byteCount, &status);
  // The status of the failed draw travels in the exception.
  if (!bytes) throw TokenGenerationError(status);
  return base64Encode(std::span<const std::uint8_t>(*bytes), Base64Alphabet::url, false);
}

}  // namespace tessaran::detail
