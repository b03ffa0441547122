/*
 * Scans a path from left to right and stops at the first finding. The escape check and the
 * dot-segment check share escapedByte, so they agree on which escapes are malformed. They differ
 * in reach: the dot-segment check ends at the first "?", the other two read the whole text.
 */
#include "models/url_path_security.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/unicode/unicode.h"

namespace tessaran::URLPathSecurity {

namespace {

std::optional<std::uint8_t> hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// The byte that the escape at text[percent] ("%XY") encodes; nothing when two
// hexadecimal digits do not follow.
std::optional<std::uint8_t> escapedByte(std::string_view text, std::size_t percent) {
  // Both digits must lie inside the text: in "/a%2F" the escape is at 2 and 4 < 5 passes, in
  // "/a%2" 4 >= 4 fails.
  if (percent + 2 >= text.size()) return std::nullopt;
  auto high = hexValue(text[percent + 1]);
  auto low = hexValue(text[percent + 2]);
  if (!high || !low) return std::nullopt;
  return static_cast<std::uint8_t>(*high << 4 | *low);
}

bool isDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

}  // namespace

bool containsControlOrWhitespace(std::string_view path) {
  for (std::size_t offset = 0; offset < path.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for ASCII without this
    // cast.
    const auto byte = static_cast<unsigned char>(path[offset]);
    if (byte < 0x80) {
      // Among ASCII, the controls are C0 and DEL and the whitespace is C0's and the space.
      if (byte <= 0x20 || byte == 0x7F) return true;
      ++offset;
      continue;
    }
    // Moves offset past the scalar itself, so this branch has no increment.
    const char32_t scalar = unicode::nextScalar(path, offset);
    if (unicode::isControl(scalar) || unicode::isWhitespaceOrNewline(scalar)) return true;
  }
  return false;
}

bool containsUnsafePercentEscape(std::string_view path) {
  for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    auto byte = escapedByte(path, i);
    if (!byte) return true;
    // Once decoded, "/" or "\" could add a segment and "?" or "#" could end the path early. "%20"
    // passes, although a raw space is refused above.
    if (*byte < 0x20 || *byte == 0x7f || *byte == '#' || *byte == '/' || *byte == '?' || *byte == '\\') return true;
  }
  return false;
}

bool containsDotSegment(std::string_view path) {
  const auto route = path.substr(0, path.find('?'));
  for (std::size_t start = 0;;) {
    const auto slash = route.find('/', start);
    const auto segment = route.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (isDotSegment(segment)) return true;
    if (segment.find('%') != std::string_view::npos) {
      std::string decoded;
      for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
          decoded += segment[i];
          continue;
        }
        // Given the segment, not the path, so an escape cannot reach across a slash.
        auto byte = escapedByte(segment, i);
        if (!byte) return true;  // a malformed escape could hide anything
        decoded += static_cast<char>(*byte);
        // With the loop's own step this skips three characters: "%2E%2e" is read at 0 and 3 and
        // decodes to "..".
        i += 2;
      }
      if (isDotSegment(decoded)) return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace tessaran::URLPathSecurity
