// url_host_security.h: turns a host text (typed by a user, read from a QR
// payload, reported by the network) into the one canonical host for building
// URLs, or refuses it. Pure functions that never fail or log.
//
// Canonical hosts are a DNS name without trailing dots, letter case kept
// ("Mac.local"), a dotted IPv4 address (which passes as a DNS name), or an
// IPv6 literal in brackets ("[fe80::1]"). Ports, user parts, paths and
// anything with whitespace or control characters are refused.
//
//   URLHostSecurity::normalizedHost(" Mac.local. ")   // "Mac.local"
//   URLHostSecurity::normalizedHost("fe80::1")        // "[fe80::1]"
//   URLHostSecurity::normalizedHost("host:8080")      // nullopt
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaran::URLHostSecurity {

inline constexpr std::size_t kMaxDNSNameLength = 253;
inline constexpr std::size_t kMaxDNSLabelLength = 63;

std::optional<std::string> normalizedHost(std::string_view host);

// Whether any scalar is whitespace, a newline or a control character.
bool containsControlOrWhitespace(std::string_view text);

// At most 253 characters of non-empty labels of at most 63 ASCII letters,
// digits and "-", each starting and ending with a letter or digit.
bool isValidDNSName(std::string_view name);

// Whether the text (without brackets) is an IPv6 address.
bool isValidIPv6Literal(std::string_view text);

}  // namespace tessaran::URLHostSecurity
