/*
 * Splits URI references into components, resolves them against a base and writes them back as
 * text. Parsing cuts the scheme, fragment, query and authority off in that order and takes what
 * remains as the path, checking each part against its own character set. Components stay escaped
 * until a caller asks for a decoded form, so an escaped delimiter is never taken for a real one. A
 * refused reference comes back as an empty optional, and nothing is shared between calls.
 */
#include "client/url.h"

#include <charconv>

namespace tessaran {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
// pchar without the percent escape.
bool isPathCharacter(char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@'; }

// Expects a character that isHex() accepted, so callers test first: 'f' gives 'f' - 'a' + 10 = 15.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every character passes `allowed` or begins a well-formed escape.
template <class Allowed>
bool isEncoded(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // The bounds test comes first so that the digits are never read past the end: for "%4", i +
      // 2 is 2, the size, and the text is refused.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      // Together with the loop's own step this passes all three characters of the escape.
      i += 2;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

// Takes the text between "//" and the path. On false, url may be partly filled, so the caller must
// discard it.
bool parseAuthority(std::string_view authority, URL& url) {
  // The last "@" divides. An earlier one lands in the user info, where "@" is not allowed, so
  // "a@b@host" is refused.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    if (!isEncoded(userInfo, [](char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; })) return false;
    // Only the first colon divides: "u:p:q" gives the password "p:q". Without a colon the password
    // stays absent, while "u:" makes it present and empty.
    const auto colon = userInfo.find(':');
    url.user = std::string(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userInfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  std::string_view rest;
  // Brackets are handled before any search for a port, because the address inside them holds
  // colons of its own.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const std::string_view inside = host.substr(1, host.size() - 2);
    for (char c : inside) {
      if (!isHex(c) && c != ':' && c != '.') return false;
    }
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (!isEncoded(host, [](char c) { return isUnreserved(c) || isSubDelimiter(c); })) return false;
    // The colon stays at the front of rest, so both host forms reach the port code in the same
    // shape.
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  url.host = std::string(host);
  if (!rest.empty()) {
    if (rest.front() != ':') return false;
    const std::string_view digits = rest.substr(1);
    // "host:" with no digits is accepted and leaves the port absent.
    if (!digits.empty()) {
      // Nine digits always fit the integer, so from_chars below cannot overflow and its result
      // needs no check.
      if (digits.size() > 9) return false;
      for (char c : digits) {
        if (!isDigit(c)) return false;
      }
      std::int64_t port = 0;
      std::from_chars(digits.data(), digits.data() + digits.size(), port);
      url.port = port;
    }
  }
  return true;
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  // Each pass takes something off the front of input. For "/a/b/../c" the output grows to "/a/b",
  // "/../" cuts it back to "/a", and "/c" makes it "/a/c".
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Two characters go, not three: the second slash begins the next segment, so "/./b" becomes
      // "/b".
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // substr(3) keeps the slash that ends "/../". A closing "/.." has none to keep, so "/"
      // stands in for it.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      // Takes the last segment off together with its slash. At the root nothing is left to take,
      // so "/../a" ends as "/a".
      const auto slash = output.rfind('/');
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search skips a leading slash, so a piece such as "/a" moves as a whole and at least
      // one character is consumed, which lets the loop end.
      const auto next = input.find('/', input.front() == '/' ? 1 : 0);
      output.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return output;
}

// Replaces what follows the base's last slash: "/a/b" with "c" gives "/a/c". A base with a host
// but no path needs the added slash, or the path would run into the host.
std::string merged(const URL& base, const std::string& path) {
  if (base.host && base.path.empty()) return "/" + path;
  const auto slash = base.path.rfind('/');
  return (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + path;
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    // "%2F" gives 2 << 4 | 15 = 47, which is "/". Bytes are appended as they come, with no check
    // that they form valid UTF-8.
    decoded += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
    i += 2;
  }
  return decoded;
}

std::string percentEncodedSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    if (isUnreserved(c)) {
      encoded += c;
    } else {
      // Made unsigned before the shift: where char is signed, byte 0xC3 would be negative and
      // index outside the table. Here it gives "%C3".
      const auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

std::optional<URL> URL::parse(std::string_view text) {
  URL url;
  // A scheme only when a ":" comes before any "/", "?" or "#".
  if (const auto colon = text.find(':'); colon != std::string_view::npos && colon < text.find_first_of("/?#")) {
    const std::string_view scheme = text.substr(0, colon);
    // ":x" stops here as an empty scheme and is not retried as a relative path.
    if (scheme.empty() || !isAlpha(scheme.front())) return std::nullopt;
    for (char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme = std::string(scheme);
    text.remove_prefix(colon + 1);
  }
  // The fragment goes before the query because a "?" after "#" belongs to the fragment: "a#b?c"
  // has the fragment "b?c" and no query.
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = text.substr(hash + 1);
    if (!isEncoded(fragment, [](char c) { return isPathCharacter(c) || c == '/' || c == '?'; })) return std::nullopt;
    url.fragment = std::string(fragment);
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    const std::string_view query = text.substr(question + 1);
    if (!isEncoded(query, [](char c) { return isPathCharacter(c) || c == '/' || c == '?'; })) return std::nullopt;
    // "a?" gives a query that is present but empty, which text() writes back with its "?".
    url.query = std::string(query);
    text = text.substr(0, question);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto slash = text.find('/');
    if (!parseAuthority(text.substr(0, slash), url)) return std::nullopt;
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  if (!isEncoded(text, [](char c) { return isPathCharacter(c) || c == '/'; })) return std::nullopt;
  // Without an authority the first segment of a relative path may not hold ":" (4.2).
  if (!url.scheme && !url.host && text.substr(0, text.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  url.path = std::string(text);
  return url;
}

URL URL::resolved(const URL& base) const {
  URL target;
  // A reference with its own scheme is already absolute and takes nothing from the base.
  if (scheme) {
    target = *this;
    target.path = removeDotSegments(path);
    return target;
  }
  if (host) {
    target = *this;
    target.path = removeDotSegments(path);
  } else {
    if (path.empty()) {
      target.path = base.path;
      target.query = query ? query : base.query;
    } else {
      target.path = removeDotSegments(path.front() == '/' ? path : merged(base, path));
      target.query = query;
    }
    target.user = base.user;
    target.password = base.password;
    target.host = base.host;
    target.port = base.port;
  }
  target.scheme = base.scheme;
  // The fragment comes from the reference alone; the base's is never inherited.
  target.fragment = fragment;
  return target;
}

// A delimiter follows the presence of its component, not its length. The port is written from its
// number, so "h:080" comes back as "h:80".
std::string URL::text() const {
  std::string text;
  if (scheme) text.append(*scheme).append(":");
  if (host) {
    text.append("//");
    if (user) {
      text.append(*user);
      if (password) text.append(":").append(*password);
      text.append("@");
    }
    text.append(*host);
    if (port) text.append(":").append(std::to_string(*port));
  }
  text.append(path);
  if (query) text.append("?").append(*query);
  if (fragment) text.append("#").append(*fragment);
  return text;
}

// A path from parse() has well-formed escapes and decodes. The fallback serves a path assigned
// directly to the field.
std::string URL::decodedPath() const { return percentDecoded(path).value_or(path); }

std::optional<std::vector<URLQueryItem>> URL::queryItems(std::string_view separators) const {
  if (!query) return std::nullopt;
  std::vector<URLQueryItem> items;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find_first_of(separators);
    // Items are split before decoding, so an escaped "&" stays in its value: "a=1%262&b" gives "a"
    // with "1&2", and "b" without a value.
    const std::string_view item = rest.substr(0, amp);
    if (!item.empty()) {
      // The first "=" divides, so "a=b=c" has the value "b=c", and "a=" has an empty value rather
      // than none.
      const auto equals = item.find('=');
      auto name = percentDecoded(item.substr(0, equals));
      if (!name) return std::nullopt;
      std::optional<std::string> value;
      if (equals != std::string_view::npos) {
        value = percentDecoded(item.substr(equals + 1));
        if (!value) return std::nullopt;
      }
      items.push_back({std::move(*name), std::move(value)});
    }
    // Tested after the item is handled, so the last one counts too. An empty query gives an empty
    // list, not an empty optional.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return items;
}

std::int64_t URL::effectivePort() const {
  if (port) return *port;
  // An absent scheme equals none of these strings and falls through to -1.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

std::string URL::requestTarget() const {
  std::string target = path.empty() ? "/" : path;
  // A present but empty query still adds its "?". The fragment is left out because HTTP does not
  // send it.
  if (query) target.append("?").append(*query);
  return target;
}

}  // namespace tessaran
