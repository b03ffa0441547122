// ascii_text.h: small text helpers for the host's stored and generated texts.
#pragma once

#include <string_view>

namespace tessaran::detail {

constexpr bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The text without ASCII white space and line breaks at either end.
constexpr std::string_view trimmedASCII(std::string_view text) {
  while (!text.empty() && isASCIISpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isASCIISpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tessaran::detail
