#include "models/address_classification.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/unicode/unicode.h"
#include "models/ip_address.h"
#include "models/url_host_security.h"

namespace tessaran {

namespace LocalNetworkHost {

bool isLocalNetworkHost(std::string_view host) {
  const auto trimmed = unicode::trimmed(host);
  if (trimmed.empty()) return false;
  const auto normalized = URLHostSecurity::normalizedHost(trimmed);
  if (!normalized) return false;

  if (normalized->front() == '[') {
    auto bytes = parseIPv6Address(std::string_view(*normalized).substr(1, normalized->size() - 2));
    if (!bytes) return false;
    const auto& b = *bytes;
    const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    bool loopback = b[15] == 1;
    for (std::size_t i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
    const bool uniqueLocal = (b[0] & 0xfe) == 0xfc;
    return linkLocal || loopback || uniqueLocal;
  }

  const auto lower = unicode::lowercased(*normalized);
  if (lower == "localhost" || lower.ends_with(".local")) return true;
  auto bytes = parseIPv4Address(lower);
  if (!bytes) return false;
  const auto& b = *bytes;
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) ||
         (b[0] == 192 && b[1] == 168);
}

}  // namespace LocalNetworkHost

namespace TailscaleHost {

namespace {

bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isAsciiDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host of an absolute URL ("scheme://authority/..."), brackets of an IPv6
// literal removed; nothing when the text does not read as such a URL, when
// the authority carries a user or password, or when it has no host.
std::optional<std::string_view> urlHost(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == 0 || separator == std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < separator; ++i) {
    if (!isSchemeCharacter(text[i], i == 0)) return std::nullopt;
  }
  auto authority = text.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  // What may follow the host is a port: ":" and digits (possibly none).
  if (!rest.empty() && (rest.front() != ':' || !isAsciiDigits(rest.substr(1)))) return std::nullopt;
  if (host.empty()) return std::nullopt;
  return host;
}

// A host text without its IPv6 brackets and without a port after a dotted
// name or IPv4 address. A single-label name keeps its port (and so fails
// normalisation later): "mac:4280" could as well be an IPv6 fragment.
std::string_view withoutBracketsAndPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close != std::string_view::npos && (close + 1 == text.size() || text[close + 1] == ':')) {
      text = text.substr(1, close - 1);
    }
  }
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    const auto name = text.substr(0, colon);
    const auto port = text.substr(colon + 1);
    if (name.find('.') != std::string_view::npos && !port.empty() && unicode::allScalars(port, unicode::isNumeric)) {
      text = name;
    }
  }
  return text;
}

}  // namespace

std::string normalizedHost(std::string_view text) {
  const auto trimmed = unicode::trimmed(text);
  if (trimmed.empty()) return {};
  std::string_view candidate;
  auto host = trimmed.find("://") != std::string_view::npos ? urlHost(trimmed) : std::nullopt;
  if (host) {
    candidate = unicode::trimmed(*host);
  } else {
    // A text with "://" that is not a usable URL ends here too: it keeps its
    // "/", which normalisation refuses.
    candidate = withoutBracketsAndPort(trimmed);
  }
  auto normalized = URLHostSecurity::normalizedHost(candidate);
  if (!normalized) return {};
  if (normalized->front() == '[') return normalized->substr(1, normalized->size() - 2);
  return *normalized;
}

bool isMagicDNSName(std::string_view text) {
  auto host = normalizedHost(text);
  if (host.empty()) return false;
  if (host.back() == '.') host.pop_back();
  constexpr std::string_view kSuffix = ".ts.net";
  const auto lower = unicode::lowercased(host);
  return lower.size() > kSuffix.size() && lower.ends_with(kSuffix);
}

bool isTailnetAddress(std::string_view text) {
  const auto host = normalizedHost(text);
  const auto address = std::string_view(host).substr(0, host.find('%'));
  if (address.empty()) return false;
  if (auto v4 = parseIPv4Address(address)) return (*v4)[0] == 100 && (*v4)[1] >= 64 && (*v4)[1] <= 127;
  if (auto v6 = parseIPv6Address(address)) {
    constexpr std::array<std::uint8_t, 6> kPrefix{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    return std::equal(kPrefix.begin(), kPrefix.end(), v6->begin());
  }
  return false;
}

bool isTailscaleHost(std::string_view text) {
  const auto host = normalizedHost(text);
  return isMagicDNSName(host) || isTailnetAddress(host);
}

}  // namespace TailscaleHost
}  // namespace tessaran
