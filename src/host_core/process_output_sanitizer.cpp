#include "host_core/process_output_sanitizer.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <utility>
#include <vector>

namespace tessaran {
namespace {

bool isControl(UChar32 scalar) {
  auto type = u_charType(scalar);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Blanks and line breaks: category Zs, tab, U+000A...U+000D, U+0085, U+2028, U+2029.
bool isWhitespaceOrNewline(UChar32 scalar) {
  if (scalar == '\t' || (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029) {
    return true;
  }
  return u_charType(scalar) == U_SPACE_SEPARATOR;
}

bool isValidUtf8(std::string_view bytes) {
  int32_t offset = 0;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  while (offset < length) {
    UChar32 scalar;
    U8_NEXT(data, offset, length, scalar);
    if (scalar < 0) return false;
  }
  return true;
}

// Byte offset just past the first `limit` grapheme clusters, or npos when the
// text has no more than `limit` of them.
std::size_t prefixOfCharacters(const std::string& text, std::size_t limit) {
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    utext_close(utext);
    return std::string::npos;
  }
  iterator->setText(utext, status);
  std::size_t result = std::string::npos;
  std::size_t count = 0;
  int32_t boundary = iterator->first();
  while (boundary != icu::BreakIterator::DONE) {
    boundary = iterator->next();
    if (boundary == icu::BreakIterator::DONE) break;
    if (count == limit) {
      result = static_cast<std::size_t>(iterator->previous());
      break;
    }
    ++count;
  }
  utext_close(utext);
  return result;
}

}  // namespace

std::string ProcessOutputSanitizer::sanitize(std::string_view text, int maxLength,
                                             std::optional<std::string_view> fallback) {
  // Step 1: controls become "?"; ill-formed bytes become U+FFFD.
  std::string replaced;
  replaced.reserve(text.size());
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::vector<std::pair<std::size_t, bool>> blanks;  // (byte offset, is blank) of each scalar
  for (int32_t offset = 0; offset < length;) {
    UChar32 scalar;
    U8_NEXT(data, offset, length, scalar);
    if (scalar < 0) scalar = 0xFFFD;
    if (isControl(scalar)) scalar = '?';
    blanks.emplace_back(replaced.size(), isWhitespaceOrNewline(scalar));
    char encoded[U8_MAX_LENGTH];
    int32_t size = 0;
    U8_APPEND_UNSAFE(encoded, size, scalar);
    replaced.append(encoded, static_cast<std::size_t>(size));
  }

  // Step 2: trim the remaining blanks from both ends.
  std::size_t first = 0, last = blanks.size();
  while (first < last && blanks[first].second) ++first;
  while (last > first && blanks[last - 1].second) --last;
  std::string trimmed;
  if (first < last) {
    std::size_t begin = blanks[first].first;
    std::size_t end = last < blanks.size() ? blanks[last].first : replaced.size();
    trimmed = replaced.substr(begin, end - begin);
  }

  // Steps 3 and 4.
  if (trimmed.empty()) return fallback ? std::string(*fallback) : std::string();
  if (fallback && trimmed.find_first_not_of('?') == std::string::npos) return std::string(*fallback);

  // Step 5.
  std::size_t limit = maxLength > 0 ? static_cast<std::size_t>(maxLength) : 0;
  std::size_t cut = prefixOfCharacters(trimmed, limit);
  if (cut == std::string::npos) return trimmed;
  return trimmed.substr(0, cut) + "...";
}

std::string ProcessOutputSanitizer::sanitizeData(std::string_view bytes, int maxLength,
                                                 std::optional<std::string_view> fallback) {
  if (bytes.empty()) return fallback ? std::string(*fallback) : std::string();
  if (!isValidUtf8(bytes)) return "<non-utf8 " + std::to_string(bytes.size()) + "B>";
  return sanitize(bytes, maxLength, fallback);
}

std::string ProcessOutputSanitizer::sanitizeError(const std::exception& error, int maxLength,
                                                  std::optional<std::string_view> fallback) {
  return sanitize(error.what(), maxLength, fallback);
}

}  // namespace tessaran
