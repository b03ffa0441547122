#include "net/http_head_fields.h"

#include "net/http_token.h"
#include "platform/unicode/unicode.h"

namespace tessaran::http_head {

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // CR LF needs no case of its own: it ends a line and then an empty one.
  auto endLine = [&](std::size_t end, std::size_t separatorLength) {
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + separatorLength;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = bytes[i];
    if (byte >= 0x0A && byte <= 0x0D) {
      endLine(i, 1);
    } else if (byte == 0xC2 && i + 1 < text.size() && bytes[i + 1] == 0x85) {
      endLine(i, 2);
      ++i;
    } else if (byte == 0xE2 && i + 2 < text.size() && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
      endLine(i, 3);
      i += 2;
    }
  }
  endLine(text.size(), 0);
  return lines;
}

bool containsControlOtherThanTab(std::string_view value) {
  // Most values are ASCII, which is decided here without decoding.
  for (std::size_t offset = 0; offset < value.size();) {
    const auto byte = static_cast<unsigned char>(value[offset]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return true;
      ++offset;
    } else if (unicode::isControl(unicode::nextScalar(value, offset))) {
      return true;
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
