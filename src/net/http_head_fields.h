// http_head_fields.h: the pieces of an HTTP/1.1 head that requests and
// responses share: the token grammar of a field name, and the characters a
// field may not hold. Pure functions over valid UTF-8; the request and
// response parsers call them.
#pragma once

#include <string_view>

namespace tessaran::http_head {

// Control and format characters (Cc, Cf) other than the tab, and the line
// and paragraph separators (U+2028, U+2029). A head's lines end at CR LF
// (or a bare LF) alone: any of these inside a line would read as a line end
// to some other parser of the same bytes, so a line holding one is refused.
bool containsForbiddenFieldCharacter(std::string_view value);

// Every byte is a token character (RFC 7230); true for "".
bool isToken(std::string_view name);

// Whether `byte` may stand anywhere in a head: false for a control
// character other than the tab, CR and LF (DEL included), which no line may
// hold, and for the bytes that never occur in UTF-8 (C0, C1, F5...FF). A CR
// is a line end only right before a LF; that takes the next byte to decide.
constexpr bool mayAppearInHead(unsigned char byte) {
  if (byte < 0x20) return byte == '\t' || byte == '\r' || byte == '\n';
  return byte != 0x7F && byte != 0xC0 && byte != 0xC1 && byte < 0xF5;
}

}  // namespace tessaran::http_head
