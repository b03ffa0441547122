#include "host_core/process_output_sanitizer.h"

#include "platform/unicode/unicode.h"

namespace tessaran {
std::string ProcessOutputSanitizer::sanitize(std::string_view text, int maxLength,
                                             std::optional<std::string_view> fallback) {
  // Controls become "?" before trimming, so a line feed at the end of output
  // stays visible as "?"; ill-formed bytes read as U+FFFD.
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    char32_t scalar = unicode::nextScalar(text, offset);
    unicode::appendUtf8(replaced, unicode::isControl(scalar) ? U'?' : scalar);
  }
  std::string_view trimmed = unicode::trimmed(replaced);

  if (trimmed.empty()) return fallback ? std::string(*fallback) : std::string();
  if (fallback && trimmed.find_first_not_of('?') == std::string_view::npos) return std::string(*fallback);

  std::size_t limit = maxLength > 0 ? static_cast<std::size_t>(maxLength) : 0;
  if (unicode::hasAtMostCharacters(trimmed, limit)) return std::string(trimmed);
  if (limit == 0) return "...";
  auto characters = unicode::characters(trimmed);
  const auto& lastKept = characters[limit - 1];
  std::size_t cut = static_cast<std::size_t>(lastKept.data() + lastKept.size() - trimmed.data());
  return std::string(trimmed.substr(0, cut)) + "...";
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
