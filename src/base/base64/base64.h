// base64.h: the one base64 codec (RFC 4648), strict on input.
//
// Encoding never fails. Decoding accepts only characters of the chosen
// alphabet and "=" padding at the end; whitespace, line breaks, characters of
// the other alphabet, bad lengths, misplaced padding and non-zero bits left
// over in the last character all give nothing.
//
//   base64Encode(bytes)                                  // "+/8=" style, padded
//   base64Encode(bytes, Base64Alphabet::url, false)      // "-_8" style, unpadded
//   base64Decode("3q2+7w==")                             // bytes, or nullopt
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran {

enum class Base64Alphabet { standard, url };

std::string base64Encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                         bool padding = true);
std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                         bool padding = true);

// Decodes padded text in the given alphabet; the length must be a multiple of 4.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text,
                                                      Base64Alphabet alphabet = Base64Alphabet::standard);

}  // namespace tessaran
