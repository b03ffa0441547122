/*
 * Makes, reads and writes 128-bit identifiers. random() draws two words from a generator owned by
 * the calling thread and then fixes the version and variant bits, while parse() and text() convert
 * between the 16 bytes and the hyphenated form.
 */
#include "logging/log_uuid.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tessaran {

namespace {

// xoshiro256** seeded from getrandom(2); one per thread, so no lock.
class FastRandom {
 public:
  FastRandom() {
    if (getrandom(state_, sizeof state_, 0) != static_cast<ssize_t>(sizeof state_)) {
      // No kernel entropy (very early boot): mix time and thread identity instead.
      auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  std::hash<std::thread::id>{}(std::this_thread::get_id());
      // splitmix advances seed through its reference, so the four words differ. The generator must
      // not start with all words zero, since it would then return zero forever.
      for (auto& word : state_) word = splitmix(seed);
    }
  }

  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    // The order matters: these lines read words that earlier ones have already changed.
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

 private:
  // k must be 1 to 63, because at 0 the right shift would be by 64, which is undefined.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  std::uint64_t state_[4];
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

LogUUID LogUUID::random() {
  thread_local FastRandom generator;
  LogUUID id;
  const std::uint64_t high = generator.next();
  const std::uint64_t low = generator.next();
  std::memcpy(id.bytes.data(), &high, 8);
  std::memcpy(id.bytes.data() + 8, &low, 8);
  // Byte 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below; 122 random bits remain.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::optional<LogUUID> LogUUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  LogUUID id;
  std::size_t byte = 0;
  // The length check above keeps text[i + 1] in range. Each group has an even number of digits, so
  // i lands exactly on 8, 13, 18 and 23, and a hyphen anywhere else fails in hexValue.
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return id;
}

std::string LogUUID::text() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 fall at text positions 8, 13, 18 and 23, where parse()
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) result += '-';
    result += kDigits[bytes[i] >> 4];
    result += kDigits[bytes[i] & 0x0F];
  }
  return result;
}

}  // namespace tessaran
