#include "models/url_host_security.h"

#include "base/unicode/unicode.h"
#include "models/ip_address.h"

namespace tessaran::URLHostSecurity {

namespace {

bool isAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isValidLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxDNSLabelLength) return false;
  for (char c : label) {
    if (!isAsciiLetterOrDigit(c) && c != '-') return false;
  }
  return isAsciiLetterOrDigit(label.front()) && isAsciiLetterOrDigit(label.back());
}

}  // namespace

std::optional<std::string> normalizedHost(std::string_view host) {
  const auto text = unicode::trimmed(host);
  if (text.empty()) return std::nullopt;
  if (containsControlOrWhitespace(text)) return std::nullopt;
  if (text.find_first_of("/\\?#") != std::string_view::npos) return std::nullopt;

  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    const auto inner = text.substr(1, text.size() - 2);
    if (inner.empty() || !isValidIPv6Literal(inner)) return std::nullopt;
    return std::string(text);
  }
  if (text.back() == ']') return std::nullopt;
  if (text.find(':') != std::string_view::npos) {
    // Only an IPv6 literal may hold a colon: a name or IPv4 address with a
    // port is refused here, not silently cut.
    if (!isValidIPv6Literal(text)) return std::nullopt;
    return "[" + std::string(text) + "]";
  }
  if (text.find_first_of("@%") != std::string_view::npos) return std::nullopt;

  auto name = text;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || !isValidDNSName(name)) return std::nullopt;
  return std::string(name);
}

bool containsControlOrWhitespace(std::string_view text) {
  return unicode::anyScalar(text, [](char32_t s) { return unicode::isWhitespaceOrNewline(s) || unicode::isControl(s); });
}

bool isValidDNSName(std::string_view name) {
  // Every acceptable character is one ASCII byte, so the byte count is the
  // character count of any name that can pass.
  if (name.size() > kMaxDNSNameLength) return false;
  for (std::size_t start = 0;;) {
    const auto dot = name.find('.', start);
    if (!isValidLabel(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isValidIPv6Literal(std::string_view text) { return parseIPv6Address(text).has_value(); }

}  // namespace tessaran::URLHostSecurity
