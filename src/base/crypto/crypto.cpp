/*
 * Wraps OpenSSL's random source, digests and constant-time comparison, and formats UUIDs and hex
 * text. Random failure is reported to the caller by randomBytes(), but randomUUID() and the
 * digests have no error result and abort the process instead.
 */
#include "base/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <limits>

namespace tessaran::crypto {

// A count of zero gives an empty value, not nullopt. `status` is written only on failure and may
// be null.
std::optional<Bytes> randomBytes(std::size_t count, std::int32_t* status) {
  Bytes bytes(count);
  if (count == 0) return bytes;
  if (count > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    // The reason part of OpenSSL's error code, or -1 when its queue held none.
    if (status != nullptr) *status = code != 0 ? static_cast<std::int32_t>(ERR_GET_REASON(code)) : -1;
    return std::nullopt;
  }
  return bytes;
}

namespace {
// N must be the digest length of `algorithm`; a mismatch aborts as well.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* algorithm, const void* data, std::size_t size) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  // EVP_Digest only fails on allocation failure; a zeroed digest would be
  // silently wrong, so treat it as fatal.
  if (EVP_Digest(data, size, out.data(), &length, algorithm, nullptr) != 1 || length != N) std::abort();
  return out;
}
}  // namespace

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data) {
  return digest<20>(EVP_sha1(), data.data(), data.size());
}
std::array<std::uint8_t, 20> sha1(std::string_view data) { return digest<20>(EVP_sha1(), data.data(), data.size()); }
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  return digest<32>(EVP_sha256(), data.data(), data.size());
}
std::array<std::uint8_t, 32> sha256(std::string_view data) {
  return digest<32>(EVP_sha256(), data.data(), data.size());
}

// Sixteen random bytes with six bits fixed: a byte 6 of 0xab becomes 0x4b, and a byte 8 of 0xff
// becomes 0xbf. The text is uppercase, unlike that of toHex().
std::string randomUUID() {
  auto bytes = randomBytes(16);
  if (!bytes) std::abort();
  (*bytes)[6] = static_cast<std::uint8_t>(((*bytes)[6] & 0x0f) | 0x40);  // version 4
  (*bytes)[8] = static_cast<std::uint8_t>(((*bytes)[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 grouping, 32 digits and 4 dashes in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[(*bytes)[i] >> 4];
    text += kDigits[(*bytes)[i] & 0x0f];
  }
  return text;
}

std::string toHex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(data.size() * 2);
  for (auto byte : data) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

// The time does not depend on where the contents differ, but unequal lengths return at once, so
// the length itself is not hidden.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // An empty span may carry a null pointer, which is kept away from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessaran::crypto
