// http_token.h: the token characters of RFC 7230 (header names, and the
// pieces of a Connection value): ASCII letters and digits and
// ! # $ % & ' * + - . ^ _ ` | ~
#pragma once

#include <array>
#include <string_view>

namespace tessaran {

namespace detail {
constexpr std::array<bool, 128> makeTokenTable() {
  std::array<bool, 128> table{};
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
inline constexpr std::array<bool, 128> kTokenCharacters = makeTokenTable();
}  // namespace detail

constexpr bool isTokenCharacter(char32_t scalar) { return scalar < 128 && detail::kTokenCharacters[scalar]; }

}  // namespace tessaran
