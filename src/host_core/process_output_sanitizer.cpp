#include "host_core/process_output_sanitizer.h"

#include "platform/unicode/unicode.h"

namespace tessaran {

std::string ProcessOutputSanitizer::sanitize(std::string_view text, int maxLength,
                                             std::optional<std::string_view> fallback) {
  // Step 1: controls (line breaks and tabs among them) become "?"; ill-formed
  // bytes read as U+FFFD, which stays.
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    char32_t scalar = unicode::nextScalar(text, offset);
    unicode::appendUtf8(replaced, unicode::isControl(scalar) ? U'?' : scalar);
  }

  // Step 2: only the remaining blanks are trimmed.
  std::string_view trimmed = unicode::trimmed(replaced);

  // Steps 3 and 4.
  if (trimmed.empty()) return fallback ? std::string(*fallback) : std::string();
  if (fallback && trimmed.find_first_not_of('?') == std::string_view::npos) return std::string(*fallback);

  // Step 5: cut after `limit` characters (grapheme clusters).
  std::size_t limit = maxLength > 0 ? static_cast<std::size_t>(maxLength) : 0;
  if (unicode::hasAtMostCharacters(trimmed, limit)) return std::string(trimmed);
  auto characters = unicode::characters(trimmed);
  std::string result;
  for (std::size_t index = 0; index < limit; ++index) result += characters[index];
  return result + "...";
}

std::string ProcessOutputSanitizer::sanitizeData(std::string_view bytes, int maxLength,
                                                 std::optional<std::string_view> fallback) {
  if (bytes.empty()) return fallback ? std::string(*fallback) : std::string();
  if (!unicode::isValidUtf8(bytes)) return "<non-utf8 " + std::to_string(bytes.size()) + "B>";
  return sanitize(bytes, maxLength, fallback);
}

std::string ProcessOutputSanitizer::sanitizeError(const std::exception& error, int maxLength,
                                                  std::optional<std::string_view> fallback) {
  return sanitize(error.what(), maxLength, fallback);
}

}  // namespace tessaran
