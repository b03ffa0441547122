#include "logging/log_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace tessaran {

std::string shortestDoubleText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  const double magnitude = std::fabs(value);
  // Same switch points as the platform the system was first written for:
  // plain notation from 1e-4 up to 2^54, exponent notation outside.
  const bool exponent = magnitude != 0.0 && (magnitude < 1e-4 || magnitude > 0x1.0p54);
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (!exponent && text.find('.') == std::string::npos) text += ".0";
  return text;
}

bool isUnicodeWhitespace(char32_t codePoint) { return u_isUWhiteSpace(static_cast<UChar32>(codePoint)) != 0; }

char32_t decodeUtf8(std::string_view text, std::size_t position, std::size_t& length) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  auto offset = static_cast<std::int32_t>(position);
  UChar32 codePoint;
  U8_NEXT(bytes, offset, size, codePoint);
  length = static_cast<std::size_t>(offset) - position;
  return codePoint < 0 ? U'\uFFFD' : static_cast<char32_t>(codePoint);
}

namespace {

// The code point that ends just before `end`, and where it starts.
char32_t decodeUtf8Before(std::string_view text, std::size_t end, std::size_t& start) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto offset = static_cast<std::int32_t>(end);
  UChar32 codePoint;
  U8_PREV(bytes, 0, offset, codePoint);
  start = static_cast<std::size_t>(offset);
  return codePoint < 0 ? U'\uFFFD' : static_cast<char32_t>(codePoint);
}

bool isAsciiWhitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trimmedText(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    if (static_cast<unsigned char>(text[begin]) < 0x80) {
      if (!isAsciiWhitespace(text[begin])) break;
      ++begin;
      continue;
    }
    std::size_t length;
    if (!isUnicodeWhitespace(decodeUtf8(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    if (static_cast<unsigned char>(text[end - 1]) < 0x80) {
      if (!isAsciiWhitespace(text[end - 1])) break;
      --end;
      continue;
    }
    std::size_t start;
    if (!isUnicodeWhitespace(decodeUtf8Before(text, end, start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lowercasedText(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string result(text);
    for (char& c : result) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
  }
  // UTF-8 -> UTF-16 -> lower case -> UTF-8; invalid input is repaired on the way.
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t utf16Length = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  u_strFromUTF8WithSub(nullptr, 0, &utf16Length, text.data(), size, 0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> source(static_cast<std::size_t>(utf16Length) + 1);
  u_strFromUTF8WithSub(source.data(), utf16Length + 1, &utf16Length, text.data(), size, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::int32_t lowerLength = u_strToLower(nullptr, 0, source.data(), utf16Length, "", &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> lower(static_cast<std::size_t>(lowerLength) + 1);
  u_strToLower(lower.data(), lowerLength + 1, source.data(), utf16Length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::int32_t utf8Length = 0;
  u_strToUTF8(nullptr, 0, &utf8Length, lower.data(), lowerLength, &status);
  status = U_ZERO_ERROR;
  std::string result(static_cast<std::size_t>(utf8Length), '\0');
  u_strToUTF8(result.data(), utf8Length, &utf8Length, lower.data(), lowerLength, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::string(text);
  return result;
}

std::string repairedUtf8(std::string_view bytes) {
  std::string result;
  result.reserve(bytes.size());
  std::size_t position = 0;
  while (position < bytes.size()) {
    if (static_cast<unsigned char>(bytes[position]) < 0x80) {
      result += bytes[position++];
      continue;
    }
    std::size_t length;
    char32_t codePoint = decodeUtf8(bytes, position, length);
    if (codePoint == U'\uFFFD' && bytes.substr(position, length) != "\xEF\xBF\xBD") {
      result += "\xEF\xBF\xBD";
    } else {
      result.append(bytes.substr(position, length));
    }
    position += length;
  }
  return result;
}

std::string collapsedWhitespace(std::string_view text, std::string_view replacement) {
  std::string_view trimmed = trimmedText(text);
  std::string result;
  result.reserve(trimmed.size());
  bool inRun = false;
  std::size_t position = 0;
  while (position < trimmed.size()) {
    std::size_t length = 1;
    bool whitespace;
    if (static_cast<unsigned char>(trimmed[position]) < 0x80) {
      whitespace = isAsciiWhitespace(trimmed[position]);
    } else {
      whitespace = isUnicodeWhitespace(decodeUtf8(trimmed, position, length));
    }
    if (whitespace) {
      if (!inRun) result.append(replacement);
      inRun = true;
    } else {
      result.append(trimmed.substr(position, length));
      inRun = false;
    }
    position += length;
  }
  return result;
}

}  // namespace tessaran
