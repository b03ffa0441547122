/*
 * Builds the preview in order: clean the line, try the fallback, cut to the limit.
 */
#include "client/redacted_preview.h"

#include "base/unicode/unicode.h"

namespace tessaran {

std::string redactedPreview(std::string_view text, int limit, std::optional<std::string_view> fallback) {
  const std::string line = unicode::controlsReplacedAndTrimmed(text);
  // npos also covers an empty line; the fallback is returned uncut.
  if (line.find_first_not_of('?') == std::string::npos) return fallback ? std::string(*fallback) : line;
  return unicode::truncatedToCharacters(line, limit > 0 ? static_cast<std::size_t>(limit) : 0);
}

}  // namespace tessaran
