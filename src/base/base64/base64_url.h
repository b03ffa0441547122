// base64_url.h: the URL-safe, unpadded base64 text that carries binary data
// inside URLs (the pairing link's payload, bearer tokens).
//
// Decoding is strict like the shared codec underneath, but forgiving about
// the two things senders vary: either alphabet ("-_" or "+/") and present or
// missing padding are all accepted. Whitespace never is.
//
//   Base64URL::encode(bytes)      // "-_8"
//   Base64URL::decode("-_8")      // {0xfb, 0xff}; nullopt when not decodable
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::Base64URL {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace tessaran::Base64URL
