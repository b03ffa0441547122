/*
 * Turns bytes into base64 text and back, three bytes to four digits of six bits each. Both encode
 * overloads share one loop, which picks the digit string of the chosen alphabet. Decoding goes
 * through a 256-entry reverse table built at compile time, and a single bad character gives up the
 * whole result.
 */
#include "base/base64/base64.h"

#include <array>

namespace tessaran {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each possible byte to its digit value, or to -1 when the alphabet lacks it; "=" is in
// neither alphabet, so it maps to -1 as well. The index goes through unsigned char because a plain
// char above 127 may be negative.
constexpr std::array<std::int8_t, 256> reverseTable(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kStandardReverse = reverseTable(kStandard);
constexpr auto kUrlReverse = reverseTable(kUrl);

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool padding) {
  const std::string_view digits = alphabet == Base64Alphabet::standard ? kStandard : kUrl;
  std::string text;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Unpadded text may
  // need fewer.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text += digits[(group >> 18) & 63];
    text += digits[(group >> 12) & 63];
    text += digits[(group >> 6) & 63];
    text += digits[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t group = bytes[i] << 16;
    text += digits[(group >> 18) & 63];
    text += digits[(group >> 12) & 63];
    if (padding) text += "==";
  } else if (rest == 2) {
    std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    text += digits[(group >> 18) & 63];
    text += digits[(group >> 12) & 63];
    text += digits[(group >> 6) & 63];
    if (padding) text += '=';
  }
  return text;
}

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet, bool padding) {
  return base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), alphabet, padding);
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text, Base64Alphabet alphabet) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto& reverse = alphabet == Base64Alphabet::standard ? kStandardReverse : kUrlReverse;
  std::size_t padding = 0;
  // Looks at the last two characters only. A third "=" stays a digit position and is refused by
  // the table.
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t digitsInGroup = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      group <<= 6;
      if (j >= digitsInGroup) continue;  // padding position
      auto value = reverse[static_cast<unsigned char>(text[i + j])];
      if (value < 0) return std::nullopt;  // "=" in the middle lands here too
      group |= static_cast<std::uint32_t>(value);
    }
    // For the group "7w==" the digits are 59 and 48, so group is 0xef0000 and only the byte 0xef
    // is stored. "7x==" would give 0xef1000, whose leftover bit is refused below.
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (digitsInGroup >= 3) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (digitsInGroup == 4) bytes.push_back(static_cast<std::uint8_t>(group));
    // Bits the padding drops must be zero, else two texts would mean one value.
    if (digitsInGroup == 2 && (group & 0xffff) != 0) return std::nullopt;
    if (digitsInGroup == 3 && (group & 0xff) != 0) return std::nullopt;
  }
  return bytes;
}

}  // namespace tessaran
