// connect_link.h: the link a phone follows to pair with this host:
//   https://<host>:<port>/pair?code=<code>&name=<name>&fp=<fingerprint>
//
// The host is normalised for a URL (an IPv6 literal goes in brackets), the
// code reduced to its digits, and the name and fingerprint kept only when
// they are one clean line; query values are percent-encoded as UTF-8 (a space
// is "%20", never "+"). Pure; any thread.
//
//   connectLink("https", "192.168.1.20", 4280, "123456", "Lab box", fp)
//     // "https://192.168.1.20:4280/pair?code=123456&name=Lab%20box&fp=..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaran {

// Nothing when the host is no valid host or the code has no digit.
std::optional<std::string> connectLink(std::string_view scheme, std::string_view host, std::uint16_t port,
                                       std::string_view pairingCode, std::optional<std::string_view> name,
                                       std::optional<std::string_view> fingerprint);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as "%XX".
std::string percentEncoded(std::string_view text);

}  // namespace tessaran
