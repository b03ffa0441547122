/*
 * Formats doubles, repairs UTF-8 and collapses white space for log output. The functions share no
 * state and each returns a new string.
 */
#include "logging/log_text.h"

#include <charconv>
#include <cmath>

#include "base/unicode/unicode.h"

namespace tessaran {

std::string shortestDoubleText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  const double magnitude = std::fabs(value);
  // Same switch points as the platform the system was first written for:
  // plain notation from 1e-4 up to 2^54, exponent notation outside.
  const bool exponent = magnitude != 0.0 && (magnitude < 1e-4 || magnitude > 0x1.0p54);
  // Only finite values get here, and plain notation stops at 2^54 (17 digits), so the buffer has
  // ample room and result.ec needs no check.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  // 100000 is written as "100000" and becomes "100000.0"; "1e-05" already shows it is a double and
  // stays as it is.
  if (!exponent && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string repairedUtf8(std::string_view bytes) {
  if (unicode::isValidUtf8(bytes)) return std::string(bytes);
  std::string result;
  result.reserve(bytes.size() + 8);
  for (std::size_t offset = 0; offset < bytes.size();) unicode::appendUtf8(result, unicode::nextScalar(bytes, offset));
  return result;
}

std::string collapsedWhitespace(std::string_view text, std::string_view replacement) {
  std::string_view trimmed = unicode::trimmed(text);
  std::string result;
  result.reserve(trimmed.size());
  bool inRun = false;
  for (std::size_t offset = 0; offset < trimmed.size();) {
    const std::size_t start = offset;
    // nextScalar moves offset past the scalar. Other text is copied as its original bytes, not
    // encoded again; " a \t b " with "_" gives "a_b".
    if (unicode::isWhitespaceOrNewline(unicode::nextScalar(trimmed, offset))) {
      if (!inRun) result.append(replacement);
      inRun = true;
    } else {
      result.append(trimmed.substr(start, offset - start));
      inRun = false;
    }
  }
  return result;
}

}  // namespace tessaran
