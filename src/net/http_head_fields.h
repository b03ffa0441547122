// http_head_fields.h: the pieces of an HTTP/1.1 head that requests and
// responses share: splitting the head into lines, the token grammar of a
// field name, and the characters a field value may not hold. Pure functions
// over valid UTF-8; the request and response parsers call them.
#pragma once

#include <string_view>
#include <vector>

namespace tessaran::http_head {

// Splits valid UTF-8 at every newline character (LF, VT, FF, CR, CR LF, NEL,
// LINE SEPARATOR, PARAGRAPH SEPARATOR) and drops the empty lines.
std::vector<std::string_view> nonEmptyLines(std::string_view text);

// Control and format characters (Cc, Cf) other than the tab.
bool containsControlOtherThanTab(std::string_view value);

// Every byte is a token character (RFC 7230); true for "".
bool isToken(std::string_view name);

}  // namespace tessaran::http_head
