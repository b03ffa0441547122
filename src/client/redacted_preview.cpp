#include "client/redacted_preview.h"

#include "platform/unicode/unicode.h"

namespace tessaran {

std::string redactedPreview(std::string_view text, int limit, std::optional<std::string_view> fallback) {
  // Controls become "?" before trimming, so a trailing line feed stays
  // visible as "?" rather than vanishing.
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const char32_t scalar = unicode::nextScalar(text, offset);
    unicode::appendUtf8(replaced, unicode::isControl(scalar) ? U'?' : scalar);
  }
  const std::string_view trimmed = unicode::trimmed(replaced);
  if (trimmed.find_first_not_of('?') == std::string_view::npos) {
    return std::string(fallback ? *fallback : trimmed);
  }

  const std::size_t kept = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  if (unicode::hasAtMostCharacters(trimmed, kept)) return std::string(trimmed);
  if (kept == 0) return "...";
  const auto characters = unicode::characters(trimmed);
  const std::string_view& last = characters[kept - 1];
  return std::string(trimmed.substr(0, static_cast<std::size_t>(last.data() + last.size() - trimmed.data()))) + "...";
}

}  // namespace tessaran
