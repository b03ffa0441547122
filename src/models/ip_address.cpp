#include "models/ip_address.h"

#include <arpa/inet.h>

#include <string>

namespace tessaran {

namespace {

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse(int family, std::string_view text) {
  // inet_pton reads a C string: an inner NUL would hide whatever follows it.
  // No address text is longer than 45 characters, so refuse long input early.
  if (text.find('\0') != std::string_view::npos || text.size() > 64) return std::nullopt;
  const std::string terminated(text);
  std::array<std::uint8_t, N> bytes{};
  if (inet_pton(family, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parseIPv4Address(std::string_view text) { return parse<4>(AF_INET, text); }

std::optional<std::array<std::uint8_t, 16>> parseIPv6Address(std::string_view text) { return parse<16>(AF_INET6, text); }

}  // namespace tessaran
