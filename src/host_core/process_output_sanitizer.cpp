/*
 * Turns free text or raw bytes into one bounded line. sanitizeError() passes what(), and
 * sanitizeData() passes valid UTF-8, on to sanitize(), which picks the fallback before it applies
 * the length limit, so a fallback is returned uncut.
 */
#include "host_core/process_output_sanitizer.h"

#include "base/unicode/unicode.h"

namespace tessaran {
std::string ProcessOutputSanitizer::sanitize(std::string_view text, int maxLength,
                                             std::optional<std::string_view> fallback) {
  const std::string line = unicode::controlsReplacedAndTrimmed(text);
  if (line.empty()) return fallback ? std::string(*fallback) : std::string();
  if (fallback && line.find_first_not_of('?') == std::string::npos) return std::string(*fallback);
  // A negative limit counts as 0, since the cast would turn it into a huge size.
  return unicode::truncatedToCharacters(line, maxLength > 0 ? static_cast<std::size_t>(maxLength) : 0);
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
