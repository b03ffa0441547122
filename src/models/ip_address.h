// ip_address.h: IPv4 and IPv6 address texts to their raw bytes, read by the
// system's inet_pton. IPv4 takes exactly four decimal parts ("10.0.0.1");
// IPv6 takes the RFC 4291 text forms, with an embedded IPv4 tail, and no
// zone suffix ("fe80::1%eth0" gives nothing). Text with a NUL byte gives
// nothing rather than being read up to the NUL.
//
//   parseIPv4Address("192.168.0.1")   // {192, 168, 0, 1}
//   parseIPv6Address("::1")           // 15 zero bytes, then 1
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaran {

std::optional<std::array<std::uint8_t, 4>> parseIPv4Address(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parseIPv6Address(std::string_view text);

}  // namespace tessaran
