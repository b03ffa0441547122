// url.h: the client's one URL parser (RFC 3986): request URLs built for an
// endpoint, socket URLs, and URLs shown in diagnostics.
//
// parse() takes a URI reference, absolute or relative, and refuses whatever
// the grammar does not allow: characters outside the URI set (spaces,
// controls, non-ASCII), malformed percent escapes, a bad scheme, a port that
// is not digits. Components are kept as written (escapes not decoded);
// decodedPath() and queryItems() decode. Pure values; copy them freely.
//
//   auto url = URL::parse("https://mac.local:4280/v1/host?x=1");
//   url->host == "mac.local"; url->port == 4280; url->query == "x=1"
//   URL::parse("/v1/simulators")->resolved(*base).text() == "https://mac.local:4280/v1/simulators"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran {

struct URLQueryItem {
  std::string name;                  // percent escapes decoded
  std::optional<std::string> value;  // absent without "="

  bool operator==(const URLQueryItem&) const = default;
};

struct URL {
  std::optional<std::string> scheme;  // letter case as written
  // Present when the reference has an authority ("//" after the scheme).
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;  // as written; an IPv6 literal keeps its brackets
  std::optional<std::int64_t> port;
  std::string path;  // as written
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool operator==(const URL&) const = default;

  static std::optional<URL> parse(std::string_view text);

  // The reference resolved against `base` (RFC 3986 5.2, dot segments removed).
  URL resolved(const URL& base) const;

  // The URL as text again.
  std::string text() const;
  // The path with percent escapes decoded (bytes as they decode).
  std::string decodedPath() const;
  // Nothing when the query is absent or an escape in it is malformed; empty
  // items ("a&&b") are skipped. Items end at any of `separators` ("&;" also
  // splits the older form "a=1;b=2", which servers still accept).
  std::optional<std::vector<URLQueryItem>> queryItems(std::string_view separators = "&") const;
  // The explicit port, else 80 for "http" and "ws", 443 for "https" and "wss", -1 otherwise.
  std::int64_t effectivePort() const;
  // Path and query as a request target ("/" for an empty path).
  std::string requestTarget() const;
};

// Percent-encodes everything but the unreserved characters (ALPHA, DIGIT,
// "-", ".", "_", "~"): a value that must stay one path segment.
std::string percentEncodedSegment(std::string_view text);

// Percent escapes decoded; nothing when one is malformed.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace tessaran
