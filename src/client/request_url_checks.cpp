/*
 * Judges request paths and whole URLs by plain text scanning, without building a URL object. A
 * caller's path is trimmed and returned as a copy or refused, while a finished URL is cut into
 * path and query views whose percent-decoded text is searched for control characters. The two
 * entry points have opposite senses: a value from sanitizedRequestPath means acceptance, but true
 * from validateRequestURL means refusal.
 */
#include "client/request_url_checks.h"

#include <utility>
#include <vector>

#include "base/unicode/unicode.h"
#include "client/url.h"
#include "models/url_path_security.h"

namespace tessaran {
namespace {

// The path of an absolute URL ("scheme://authority/path?query#fragment") or,
// for text without "://", everything before the query or fragment.
std::string_view pathOf(std::string_view url) {
  std::size_t start = 0;
  if (const auto schemeEnd = url.find("://"); schemeEnd != std::string_view::npos) {
    start = url.find_first_of("/?#", schemeEnd + 3);
    if (start == std::string_view::npos) return {};
  }
  const auto end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::optional<std::string_view> queryOf(std::string_view url) {
  // The fragment is cut off first, so a "?" inside it never starts a query.
  const auto fragment = url.find('#');
  const auto beforeFragment = url.substr(0, fragment);
  const auto question = beforeFragment.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  return beforeFragment.substr(question + 1);
}

}  // namespace

bool containsControlCharacters(std::string_view text) { return unicode::anyScalar(text, unicode::isControl); }

std::optional<std::string> sanitizedRequestPath(std::string_view path) {
  // Trimming comes first, so white space is forgiven at the ends but refused inside.
  const std::string_view trimmed = unicode::trimmed(path);
  if (URLPathSecurity::containsControlOrWhitespace(trimmed)) return std::nullopt;
  if (trimmed.find('#') != std::string_view::npos) return std::nullopt;
  if (trimmed.find('\\') != std::string_view::npos) return std::nullopt;
  if (URLPathSecurity::containsUnsafePercentEscape(trimmed)) return std::nullopt;
  if (URLPathSecurity::containsDotSegment(trimmed)) return std::nullopt;
  // Escapes stay as written; the copy frees the result from the caller's buffer.
  return std::string(trimmed);
}

bool validateRequestURL(std::string_view url) {
  const std::string_view path = pathOf(url);
  if (containsControlCharacters(path)) return true;
  if (auto decodedPath = percentDecoded(path); decodedPath && containsControlCharacters(*decodedPath)) return true;

  const auto query = queryOf(url);
  if (!query || query->empty()) return false;
  // Items are taken apart first: a query that cannot be parsed passes whole.
  std::vector<std::pair<std::string_view, std::optional<std::string_view>>> items;
  // "a=1&b" gives ("a", "1") and ("b", no value). After a trailing "&", start equals the query's
  // size, which substr accepts, so one empty item ends the loop.
  for (std::size_t start = 0;;) {
    const auto ampersand = query->find('&', start);
    const auto item = query->substr(start, ampersand == std::string_view::npos ? std::string_view::npos : ampersand - start);
    // Only the first "=" splits, so "a=b=c" has the value "b=c".
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      items.emplace_back(item, std::nullopt);
    } else {
      items.emplace_back(item.substr(0, equals), item.substr(equals + 1));
    }
    if (ampersand == std::string_view::npos) break;
    start = ampersand + 1;
  }
  std::vector<std::string> decodedTexts;
  for (const auto& [name, value] : items) {
    auto decodedName = percentDecoded(name);
    if (!decodedName) return false;
    decodedTexts.push_back(std::move(*decodedName));
    if (!value) continue;
    auto decodedValue = percentDecoded(*value);
    if (!decodedValue) return false;
    decodedTexts.push_back(std::move(*decodedValue));
  }
  for (const auto& text : decodedTexts) {
    if (containsControlCharacters(text)) return true;
  }
  return false;
}

}  // namespace tessaran
