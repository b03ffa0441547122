/*
 * Turns the stored ICE settings into the server list of a session, and judges server URLs by their
 * shape. resolve() loads the configuration on each call, then returns nothing, filters the owner's
 * custom servers, or requests Cloudflare TURN credentials, depending on the provider.
 * resolveICEServers() runs that blocking work on the executor it is given and awaits the result. A
 * custom URL passes through sanitizedICEURL(), which checks length and characters before
 * parseURL() splits it and the scheme is compared.
 */
#include "host_app/ice_server_resolution.h"

#include <algorithm>
#include <set>

#include "base/async/run_on.h"
#include "base/unicode/unicode.h"

namespace tessaran {
namespace {

constexpr std::size_t kMaxTextCharacters = 512;

bool isASCIIAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isASCIIDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Characters a URL may hold as they are; anything else (non-ASCII included) makes it no URL.
bool isURLCharacter(char c) {
  return isASCIIAlpha(c) || isASCIIDigit(c) || std::string_view("-._~!$&'()*+,;=:@/?%[]").find(c) != std::string_view::npos;
}

struct URLParts {
  std::string scheme;
  std::string host;
  std::string path;
};

// A small reading of RFC 3986's generic syntax, enough to judge ICE URLs.
std::optional<URLParts> parseURL(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isURLCharacter(text[i])) return std::nullopt;
    // An escape needs two hex digits, the last at i + 2: "%41" passes, while "%4" at the end of
    // the text is refused before anything past the end is read.
    if (text[i] == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
      return std::nullopt;
    }
  }
  const auto colon = text.find(':');
  // The npos test must come first: it also catches empty text, on which front() would be
  // undefined.
  if (colon == std::string_view::npos || colon == 0 || !isASCIIAlpha(text.front())) return std::nullopt;
  URLParts parts;
  parts.scheme = std::string(text.substr(0, colon));
  for (char c : parts.scheme) {
    if (!isASCIIAlpha(c) && !isASCIIDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  // Drops the query; without a '?' the whole rest stays. "turn:relay:3478?transport=udp" leaves
  // "relay:3478", which becomes the path with an empty host, since no "//" introduces an
  // authority.
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information ends at the last '@', so what follows it is read as host and port.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host holds colons of its own, so it is cut at the bracket and not at the
    // first colon: "[::]:3478" gives the host "[::]".
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      parts.host = std::string(authority.substr(0, close + 1));
      authority.remove_prefix(close + 1);
      if (!authority.empty() && authority.front() != ':') return std::nullopt;
    } else {
      if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
      parts.host = std::string(authority.substr(0, authority.find(':')));
    }
  } else if (rest.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  parts.path = std::string(rest);
  return parts;
}

// Trims the text, and gives nothing when it is blank, too long or holds a control character. The
// caller then keeps the server's URLs and passes them on without that value.
std::optional<std::string> cleanedCredential(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view value = unicode::trimmed(*text);
  if (value.empty() || !unicode::hasAtMostCharacters(value, kMaxTextCharacters) ||
      unicode::anyScalar(value, unicode::isControl)) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

std::optional<std::string> sanitizedICEURL(std::string_view url) {
  if (url.empty() || !unicode::isValidUtf8(url) || !unicode::hasAtMostCharacters(url, kMaxTextCharacters)) {
    return std::nullopt;
  }
  if (url.find('#') != std::string_view::npos || url.find('\\') != std::string_view::npos) return std::nullopt;
  if (unicode::anyScalar(url, [](char32_t c) { return unicode::isControl(c) || unicode::isWhitespaceOrNewline(c); })) {
    return std::nullopt;
  }
  auto parts = parseURL(url);
  if (!parts) return std::nullopt;
  const std::string scheme = unicode::asciiLowercased(parts->scheme);
  if (scheme != "stun" && scheme != "turn" && scheme != "turns") return std::nullopt;
  // Refuses a bare scheme: "stun:" is 5 bytes long, exactly the scheme's 4 plus the colon.
  if (url.size() <= parts->scheme.size() + 1) return std::nullopt;
  if (parts->host.empty() && unicode::trimmed(parts->path).empty()) return std::nullopt;
  return std::string(url);
}

std::vector<SessionICEServer> sanitizedICEServers(const std::vector<SessionICEServer>& servers) {
  std::vector<SessionICEServer> result;
  std::set<std::string> seen;
  for (const auto& server : servers) {
    const auto username = cleanedCredential(server.username);
    const auto credential = cleanedCredential(server.credential);
    for (const auto& url : server.urls) {
      if (!sanitizedICEURL(url)) continue;
      // Comparison ignores case and the first one wins: after "turn:relay", a later "TURN:relay"
      // is skipped along with its credentials. Refused URLs were passed over above and never enter
      // the set.
      if (!seen.insert(unicode::lowercased(url)).second) continue;
      result.push_back(SessionICEServer::withURL(url, username, credential));
      // Checked right after each addition, so the list cannot pass the limit, and the return
      // leaves both loops at once.
      if (result.size() == kMaxResolvedICEServers) return result;
    }
  }
  return result;
}

// Flattens the servers to bare URLs with the same first-wins rule and limit as
// sanitizedICEServers(), but does not check their shape; a caller that needs checked URLs passes a
// list that went through it.
std::vector<std::string> iceServerURLs(const std::vector<SessionICEServer>& servers) {
  std::vector<std::string> urls;
  std::set<std::string> seen;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (!seen.insert(unicode::lowercased(url)).second) continue;
      urls.push_back(url);
      if (urls.size() == kMaxResolvedICEServers) return urls;
    }
  }
  return urls;
}

std::vector<SessionICEServer> ICEServerResolver::resolve() const {
  const HostICEConfiguration configuration = store.load();
  switch (configuration.provider) {
    case HostICEProvider::none:
      return {};
    case HostICEProvider::custom:
      return sanitizedICEServers(configuration.customServers);
    case HostICEProvider::cloudflare:
      break;
  }
  const std::string tokenID(unicode::trimmed(configuration.cloudflareTokenId));
  const std::string apiToken(unicode::trimmed(configuration.cloudflareAPIToken));
  // Both values must pass after trimming; otherwise the list is empty and no request is made.
  if (!isAcceptableCloudflareSecret(tokenID) || !isAcceptableCloudflareSecret(apiToken)) return {};
  // A lifetime outside the limits is moved to the nearer one, so an odd setting still leads to a
  // request.
  const std::int64_t ttl = std::clamp(configuration.cloudflareTTLSeconds, kMinCloudflareTTLSeconds, kMaxCloudflareTTLSeconds);
  try {
    return requestCloudflareTurnCredentials(tokenID, apiToken, ttl, std::nullopt, cloudflare);
  } catch (const std::exception&) {
    // Deliberately silent: the settings' Cloudflare test is where the owner learns why.
    return {};
  }
}

// The resolver is taken by value and moved into the work, so nothing on the other executor refers
// back to the caller's object.
asio::awaitable<std::vector<SessionICEServer>> resolveICEServers(ICEServerResolver resolver,
                                                                 asio::any_io_executor blocking) {
  // Built outside the co_await: g++ 12 mis-copies a capturing lambda made inside one.
  auto resolve = [resolver = std::move(resolver)] { return resolver.resolve(); };
  auto resolution = runOn(blocking, std::move(resolve));
  co_return co_await std::move(resolution);
}

}  // namespace tessaran
