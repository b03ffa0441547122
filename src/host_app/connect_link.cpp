/*
 * Builds the text of a pairing link from its parts. connectLink() passes the host and code through
 * the shared sanitizers, gives up if either fails, and then appends the optional items, escaping
 * their values with percentEncoded(). Both functions work on their arguments alone.
 */
#include "host_app/connect_link.h"

#include "models/pairing_input_security.h"
#include "models/url_host_security.h"

namespace tessaran {

std::string percentEncoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  // Reading bytes as unsigned keeps the table index between 0 and 15 for non-ASCII text: "é" is
  // the bytes C3 A9 and becomes "%C3%A9".
  for (unsigned char byte : text) {
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded += static_cast<char>(byte);
    } else {
      encoded += '%';
      encoded += kDigits[byte >> 4];
      encoded += kDigits[byte & 0x0f];
    }
  }
  return encoded;
}

std::optional<std::string> connectLink(std::string_view scheme, std::string_view host, std::uint16_t port,
                                       std::string_view pairingCode, std::optional<std::string_view> name,
                                       std::optional<std::string_view> fingerprint) {
  auto normalizedHost = URLHostSecurity::normalizedHost(host);
  auto code = PairingInputSecurity::sanitizePairingCode(pairingCode);
  if (!normalizedHost || !code) return std::nullopt;
  // The code goes in unescaped because it is digits only, and it comes first in the query, which
  // streamURL() relies on when it cuts the code out.
  std::string link = std::string(scheme) + "://" + *normalizedHost + ":" + std::to_string(port) + "/pair?code=" + *code;
  // An absent or rejected name drops just its own item; the link is still made.
  if (auto cleanName = PairingInputSecurity::sanitizeDeviceName(name)) link += "&name=" + percentEncoded(*cleanName);
  if (auto cleanFingerprint = PairingInputSecurity::sanitizeDeviceName(fingerprint)) {
    link += "&fp=" + percentEncoded(*cleanFingerprint);
  }
  return link;
}

}  // namespace tessaran
