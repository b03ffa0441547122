/*
 * Turns the raw key and value pairs of a service's TXT record into the typed fields of a
 * DiscoveredHost. Each value is first cleaned by sanitizedValue; apart from displayName, it then
 * goes through a converter for its kind, such as a port, host or fingerprint. Rejection travels as
 * nullopt from one step to the next, so a bad value empties its own field and the others are still
 * read. The helpers share no state.
 */
#include "client/discovered_host.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>

#include "base/unicode/unicode.h"
#include "models/url_host_security.h"

namespace tessaran {
namespace {

constexpr std::size_t kMaxTXTValueCharacters = 256;

// A TXT value as the parser reads it: trimmed, control characters removed,
// at most 256 characters; nothing when that leaves nothing (or the bytes are
// not UTF-8 text).
std::optional<std::string> sanitizedValue(const std::map<std::string, std::string>& txt, const char* key) {
  const auto entry = txt.find(key);
  if (entry == txt.end() || !unicode::isValidUtf8(entry->second)) return std::nullopt;
  const std::string_view trimmedValue = unicode::trimmed(entry->second);
  if (trimmedValue.empty()) return std::nullopt;
  std::string kept;
  kept.reserve(trimmedValue.size());
  // nextScalar moves offset past one scalar, so the bytes from start to offset are copied or
  // dropped together and a multi-byte character is never split.
  for (std::size_t offset = 0; offset < trimmedValue.size();) {
    const std::size_t start = offset;
    if (!unicode::isControl(unicode::nextScalar(trimmedValue, offset))) {
      kept.append(trimmedValue.substr(start, offset - start));
    }
  }
  // Trimmed a second time because dropping a control character can leave the space that stood next
  // to it at an end. The result is a view into kept, which has to outlive it.
  const std::string_view value = unicode::trimmed(kept);
  if (value.empty()) return std::nullopt;
  // The limit counts characters, not bytes. Past this return there are more than 256 of them, so
  // the indexes 0 to 255 used below exist.
  if (unicode::hasAtMostCharacters(value, kMaxTXTValueCharacters)) return std::string(value);
  std::string cut;
  const auto characters = unicode::characters(value);
  for (std::size_t index = 0; index < kMaxTXTValueCharacters; ++index) cut.append(characters[index]);
  return cut;
}

// Takes decimal digits only and gives 1 to 65535: "04280" gives 4280, while "0", "+80" and "65536"
// give nothing.
std::optional<std::int64_t> portValue(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char digit : *text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + (digit - '0');
    if (value > 65535) return std::nullopt;  // also keeps a long run of digits from overflowing
  }
  if (value < 1) return std::nullopt;
  return value;
}

std::optional<std::string> hostValue(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto host = URLHostSecurity::normalizedHost(*text);
  // The size test comes first because front() and back() need a string that is not empty.
  if (host && host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    host = host->substr(1, host->size() - 2);
  }
  return host;
}

std::optional<std::string> ipv4Value(const std::optional<std::string>& text) {
  in_addr address{};
  // inet_pton returns 1 only for a full dotted quad. The parsed address is thrown away and the
  // text itself is returned.
  if (!text || ::inet_pton(AF_INET, text->c_str(), &address) != 1) return std::nullopt;
  return text;
}

std::optional<std::string> ipv6Value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string literal = *text;
  // Brackets go before the check, so "[fe80::1]" and "fe80::1" end up as the same literal.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  if (!URLHostSecurity::isValidIPv6Literal(literal)) return std::nullopt;
  return literal;
}

// Exactly a SHA-256 digest: the hexadecimal digits, lower-cased, when there
// are 64 of them; separators and anything else dropped.
std::optional<std::string> fingerprintValue(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string digits;
  for (const char character : *text) {
    // The casts matter: isxdigit and tolower are undefined for negative char values. Hexadecimal
    // letters in a label count too, so "sha256:" before a full digest adds a, 2, 5 and 6, makes 68
    // digits and is refused.
    if (std::isxdigit(static_cast<unsigned char>(character))) {
      digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(character))));
    }
  }
  if (digits.size() != 64) return std::nullopt;
  return digits;
}

// Folds the accepted spellings, in any letter case, into three modes: "lanOnly" gives "lan".
std::optional<std::string> bindValue(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string mode = unicode::lowercased(*text);
  if (mode == "tailscale" || mode == "tailscaleonly" || mode == "tailscale_only") return "tailscale";
  if (mode == "lan" || mode == "lanonly" || mode == "lan_only") return "lan";
  if (mode == "all") return "all";
  return std::nullopt;
}

std::optional<bool> tlsValue(const std::optional<std::string>& text) {
  // An empty optional equals no string, so a missing value falls through to nullopt and stays
  // distinct from an explicit "0".
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

std::optional<std::string> schemeValue(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string scheme = unicode::lowercased(*text);
  if (scheme == "http" || scheme == "https") return scheme;
  return std::nullopt;
}

}  // namespace

DiscoveredHost discoveredHost(std::string_view name, std::string_view type, std::string_view domain,
                              const std::map<std::string, std::string>& txt) {
  auto displayName = sanitizedValue(txt, "displayName");
  // Only the service name is unescaped; a displayName from the record is used as sanitized.
  if (!displayName) displayName = BonjourEscapes::unescape(name);
  // Many neighbouring arguments share the type optional string, so two swapped ones would still
  // compile. Keep them in the constructor's order.
  return DiscoveredHost(std::string(name), std::string(type), std::string(domain),
                        hostValue(sanitizedValue(txt, "host")), portValue(sanitizedValue(txt, "port")),
                        std::move(displayName), hostValue(sanitizedValue(txt, "lanHost")),
                        hostValue(sanitizedValue(txt, "tailnetDns")), ipv4Value(sanitizedValue(txt, "tailnetIPv4")),
                        ipv6Value(sanitizedValue(txt, "tailnetIPv6")), schemeValue(sanitizedValue(txt, "publicScheme")),
                        portValue(sanitizedValue(txt, "publicPort")), tlsValue(sanitizedValue(txt, "tls")),
                        fingerprintValue(sanitizedValue(txt, "fp")), bindValue(sanitizedValue(txt, "bind")));
}

}  // namespace tessaran
