#include "base/base64/base64_url.h"

#include "base/base64/base64.h"

namespace tessaran::Base64URL {

std::string encode(std::span<const std::uint8_t> bytes) { return base64Encode(bytes, Base64Alphabet::url, false); }

std::string encode(std::string_view bytes) { return base64Encode(bytes, Base64Alphabet::url, false); }

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // Bring both alphabets to the standard one and restore the padding; the
  // strict decoder then refuses everything else (a remainder of 1 included,
  // which no padding can repair).
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  standard.append((4 - standard.size() % 4) % 4, '=');
  return base64Decode(standard, Base64Alphabet::standard);
}

}  // namespace tessaran::Base64URL
