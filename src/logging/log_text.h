// log_text.h: the small text rules every part of the logging library shares.
//
// One place decides how a double looks in a log line ("1.0", "0.5", "1e-05",
// never "1" or "1e+05"), what counts as white space (the Unicode White_Space
// property), how text is trimmed and lower-cased (full Unicode mapping, with an
// ASCII fast path), and how broken UTF-8 is repaired (U+FFFD). Pure functions,
// safe on any thread.
//
//   shortestDoubleText(100000.0) == "100000.0";  shortestDoubleText(1e-05) == "1e-05"
//   trimmedText("  Warn\n") == "Warn";  lowercasedText("ÄBC") == "äbc"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaran {

// The shortest decimal text that reads back as the same double, always with a
// fraction or an exponent: plain notation between 1e-4 and 2^54, exponent
// notation ("1e-05", "1.5e+20") outside; "inf", "-inf" and "nan" spelled so.
std::string shortestDoubleText(double value);

// True for code points with the Unicode White_Space property (this covers
// line breaks such as U+0085 and U+2028).
bool isUnicodeWhitespace(char32_t codePoint);

// `text` without leading and trailing Unicode white space.
std::string_view trimmedText(std::string_view text);

// Full Unicode lower-case mapping (root locale); ASCII text never leaves the fast path.
std::string lowercasedText(std::string_view text);

// Every invalid or incomplete UTF-8 sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes);

// Runs of Unicode white space collapsed to one `replacement`, after trimming.
std::string collapsedWhitespace(std::string_view text, std::string_view replacement);

// Decodes the code point that starts at `position`; `length` receives the
// number of bytes it takes (1 for an invalid byte, which decodes as U+FFFD).
char32_t decodeUtf8(std::string_view text, std::size_t position, std::size_t& length);

}  // namespace tessaran
