#include "webrtc/webrtcbin_ice_servers.h"

#include <cctype>

#include "base/unicode/unicode.h"

namespace tessaran {
namespace {

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> webrtcbinIceServerURL(const std::string& url, const RtcIceServer& server) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto scheme = unicode::asciiLowercased(url.substr(0, colon));
  std::string rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.erase(0, 2);
  // The host part may not carry its own credentials or spaces.
  if (rest.empty() || rest.find('@') != std::string::npos || rest.find(' ') != std::string::npos) return std::nullopt;
  if (scheme == "stun") return "stun://" + rest;
  if (scheme == "turn" || scheme == "turns") {
    if (!server.username || !server.credential) return std::nullopt;
    return scheme + "://" + percentEncoded(*server.username) + ":" + percentEncoded(*server.credential) + "@" + rest;
  }
  return std::nullopt;
}

}  // namespace tessaran
