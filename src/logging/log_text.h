// log_text.h: the small text rules of log output that every part of the
// logging library shares (white space and case go through base/unicode).
//
// One place decides how a double looks in a log line ("1.0", "0.5", "1e-05",
// never "1" or "1e+05"), how broken UTF-8 is repaired (U+FFFD) and how tag
// names collapse their white space. Pure functions, safe on any thread.
//
//   shortestDoubleText(100000.0) == "100000.0";  shortestDoubleText(1e-05) == "1e-05"
#pragma once

#include <string>
#include <string_view>

namespace tessaran {

// The shortest decimal text that reads back as the same double, always with a
// fraction or an exponent: plain notation between 1e-4 and 2^54, exponent
// notation ("1e-05", "1.5e+20") outside; "inf", "-inf" and "nan" spelled so.
std::string shortestDoubleText(double value);

// Every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view bytes);

// Trimmed of white space and line breaks, every inner run of them replaced by
// one `replacement`.
std::string collapsedWhitespace(std::string_view text, std::string_view replacement);

}  // namespace tessaran
