#include "net/http_head_fields.h"

#include "base/unicode/unicode.h"
#include "net/http_token.h"

namespace tessaran::http_head {

bool containsForbiddenFieldCharacter(std::string_view value) {
  // Most values are ASCII, which is decided here without decoding.
  for (std::size_t offset = 0; offset < value.size();) {
    const auto byte = static_cast<unsigned char>(value[offset]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
      ++offset;
    } else {
      const char32_t scalar = unicode::nextScalar(value, offset);
      if (unicode::isControl(scalar) || scalar == U'\u2028' || scalar == U'\u2029') return true;
    }
  }
  return false;
}

bool isToken(std::string_view name) {
  // Token characters are ASCII, so a byte of a longer scalar is never one.
  for (char c : name) {
    if (!isTokenCharacter(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace tessaran::http_head
