// crypto.h: the few primitives the system needs from OpenSSL's libcrypto,
// behind one small header: secure random bytes, SHA-1/SHA-256, lower-case
// hex, and constant-time comparison of secrets.
//
//   auto bytes = randomBytes(32);           // nullopt when the random source fails
//   std::string id = toHex(sha256(token));  // a client's non-secret id
//   if (constantTimeEquals(given, expected)) ...
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::crypto {

using Bytes = std::vector<std::uint8_t>;

// Fills `count` bytes from the system's cryptographically secure generator.
// Gives nothing when the generator fails; `status` (when given) receives
// OpenSSL's error code, or -1 when it reported none.
std::optional<Bytes> randomBytes(std::size_t count, std::int32_t* status = nullptr);

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 20> sha1(std::string_view data);
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::string_view data);

// A new random (version 4) UUID in its upper-case 36-character text form,
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". Aborts only if the system's random
// source fails, which leaves nothing sensible to do.
std::string randomUUID();

// Lower-case hex of the bytes.
std::string toHex(std::span<const std::uint8_t> data);

// Compares two secrets without leaking where they differ. Texts of different
// lengths are unequal; only the length is revealed.
bool constantTimeEquals(std::string_view a, std::string_view b);
bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tessaran::crypto
