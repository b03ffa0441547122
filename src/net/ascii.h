// ascii.h: letter-case helpers for protocol texts (header names, tokens),
// which are ASCII by grammar; other bytes pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tessaran::ascii {

constexpr char lowercased(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string lowercased(std::string_view text) {
  std::string result(text);
  for (auto& c : result) c = lowercased(c);
  return result;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowercased(a[i]) != lowercased(b[i])) return false;
  }
  return true;
}

}  // namespace tessaran::ascii
