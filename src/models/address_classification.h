// address_classification.h: what kind of network a host text points at.
// Both classifiers start from URLHostSecurity::normalizedHost and only look
// at the text: nothing is resolved over the network. Pure functions.
//
//   LocalNetworkHost::isLocalNetworkHost("Mac.local.")          // true
//   TailscaleHost::isMagicDNSName("https://mac.tail1.ts.net/")  // true
//   TailscaleHost::isTailnetAddress("100.64.0.1:4280")          // true
#pragma once

#include <string>
#include <string_view>

namespace tessaran {

namespace LocalNetworkHost {

// Loopback, link-local and private addresses (127/8, 10/8, 169.254/16,
// 172.16/12, 192.168/16, ::1, fe80::/10, fc00::/7), "localhost", and names
// ending in ".local".
bool isLocalNetworkHost(std::string_view host);

}  // namespace LocalNetworkHost

namespace TailscaleHost {

// The canonical host of a host text, a "host:port", a bracketed IPv6 literal
// with or without port, or a URL without user part, with IPv6 brackets
// dropped; the empty text when there is no usable host.
std::string normalizedHost(std::string_view text);

// A name ending in ".ts.net" with at least one character before it.
bool isMagicDNSName(std::string_view text);

// An address in 100.64.0.0/10 or fd7a:115c:a1e0::/48; a zone suffix is ignored.
bool isTailnetAddress(std::string_view text);

bool isTailscaleHost(std::string_view text);

}  // namespace TailscaleHost
}  // namespace tessaran
