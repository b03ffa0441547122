#include "client/diagnostics_redaction.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unicode/unicode.h"
#include "client/domain_error.h"

namespace tessaran {
namespace {

constexpr std::string_view kRedacted = "<redacted>";
constexpr std::size_t kPreviewCharacters = 256;
constexpr std::size_t kDescriptionCharacters = 240;
// Deeper JSON is previewed as text: the walk below recurses.
constexpr int kMaxJSONDepth = 128;

// "sessionid" and "jwt" name session cookies and bearer tokens of other
// services that a proxy or a host may echo.
const std::unordered_set<std::string>& sensitiveJSONKeys() {
  static const std::unordered_set<std::string> keys{
      "access_token", "api_key",  "apikey",        "auth",   "authorization", "client_secret", "credential",
      "device_token", "id_token", "jwt",           "password", "refresh_token", "secret",       "sessionid",
      "token"};
  return keys;
}

const std::unordered_set<std::string>& sensitiveQueryNames() {
  static const std::unordered_set<std::string> names{
      "access_token", "api_key", "apikey",   "auth",          "authorization", "client_secret", "id_token",
      "jwt",          "key",     "pass",     "password",      "refresh_token", "secret",        "sessionid",
      "sig",          "signature", "token"};
  return names;
}

// Key word, separator with optional quotes, an optional authorization
// scheme (kept), and the value up to a quote, comma, semicolon, ampersand,
// white space or closing brace.
const RE2& secretPattern() {
  static const RE2 pattern(
      R"((?i)\b(access[_-]?token|api[_-]?key|apikey|auth|authorization|client[_-]?secret|credential|device[_-]?token|id[_-]?token|jwt|password|refresh[_-]?token|secret|session[_-]?id|token)\b(["']?\s*[:=]\s*["']?)((?:bearer|basic|digest|token)\s+)?[^"',;&\s}]+)");
  return pattern;
}

// The parameter list of a Digest credential (username="u", response="..."):
// the response is a password hash, and the list is redacted whole.
const RE2& digestPattern() {
  static const RE2 pattern(
      R"re((?i)\b(digest)\s+[\w-]+\s*=\s*(?:"(?:[^"\\]|\\.)*"|[^\s,"]*)(?:\s*,\s*[\w-]+\s*=\s*(?:"(?:[^"\\]|\\.)*"|[^\s,"]*))*)re");
  return pattern;
}

// A Cookie or Set-Cookie header line: every value of the first, the
// cookie's own value of the second (its attributes hold no secret).
const RE2& cookieHeaderPattern() {
  static const RE2 pattern(R"((?i)\b(set-cookie|cookie)\s*:[ \t]*)");
  return pattern;
}

// A credential after an authorization scheme, wherever it stands.
const RE2& schemePattern() {
  static const RE2 pattern(R"((?i)\b(bearer|basic)\s+[A-Za-z0-9\-._~+/]+=*)");
  return pattern;
}

// A quoted key and its value (a quoted text or a bare token).
const RE2& quotedKeyPattern() {
  static const RE2 pattern(R"re("([^"\\]{1,128})"(\s*:\s*)("(?:[^"\\]|\\.)*"|[^,}\]\s]+))re");
  return pattern;
}

const RE2& linkPattern() {
  static const RE2 pattern(R"((?i)\b((?:https?|wss?|tessaran)://[^\s<>"'`]+))");
  return pattern;
}

// The punctuation that ends a sentence or a clause after a link ("Last
// tried https://h:1: refused") belongs to the text, not to the link.
std::string_view withoutTrailingPunctuation(std::string_view link) {
  // A ")" stays when the link opened one itself.
  const bool opensParenthesis = link.find('(') != std::string_view::npos;
  while (!link.empty() && (std::string_view(".,:;!?").find(link.back()) != std::string_view::npos ||
                           (link.back() == ')' && !opensParenthesis))) {
    link.remove_suffix(1);
  }
  return link;
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower-cased, then only letters and digits (any script).
std::string foldedName(std::string_view name) {
  std::string kept;
  if (isASCII(name)) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') kept += static_cast<char>(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept += c;
    }
    return kept;
  }
  const std::string lower = unicode::lowercased(name);
  std::string_view text = lower;
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const char32_t scalar = unicode::nextScalar(text, offset);
    if (unicode::isAlphanumeric(scalar)) kept.append(text.substr(start, offset - start));
  }
  return kept;
}

std::string lowercasedName(std::string_view name) {
  return isASCII(name) ? unicode::asciiLowercased(name) : unicode::lowercased(name);
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The values of every Cookie and Set-Cookie header line, up to the end of
// the line (or a quote, where the line sits inside a JSON text).
std::string redactCookieHeaders(std::string_view text) {
  std::string result;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece header;
  const char* copiedUpTo = text.data();
  const char* const textEnd = text.data() + text.size();
  while (RE2::FindAndConsume(&input, cookieHeaderPattern(), &header)) {
    const bool setCookie = header.size() > 6;  // "Set-Cookie", not "Cookie"
    const char* lineEnd = input.data();
    while (lineEnd != textEnd && *lineEnd != '\r' && *lineEnd != '\n' && *lineEnd != '"') ++lineEnd;
    // name=value pairs separated by ";"; only the values go.
    for (const char* pair = input.data(); pair < lineEnd;) {
      const char* pairEnd = std::find(pair, lineEnd, ';');
      const char* equals = std::find(pair, pairEnd, '=');
      if (equals != pairEnd && equals + 1 != pairEnd) {
        result.append(copiedUpTo, equals + 1).append(kRedacted);
        copiedUpTo = pairEnd;
      }
      if (setCookie) break;
      pair = pairEnd == lineEnd ? lineEnd : pairEnd + 1;
    }
    input.remove_prefix(static_cast<std::size_t>(lineEnd - input.data()));
  }
  result.append(copiedUpTo, textEnd);
  return result;
}

// Every link in the text in the form redactedURL() shows (its query values
// redacted, no user, password or fragment); "<redacted>" for one that does
// not parse as a URL.
std::string redactLinks(std::string_view text) {
  std::string result;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece link;
  const char* copiedUpTo = text.data();
  while (RE2::FindAndConsume(&input, linkPattern(), &link)) {
    result.append(copiedUpTo, link.data());
    const std::string_view linkText = withoutTrailingPunctuation(std::string_view(link.data(), link.size()));
    const auto url = URL::parse(linkText);
    result.append(url ? redactedURL(url) : std::string(kRedacted));
    copiedUpTo = linkText.data() + linkText.size();
  }
  result.append(copiedUpTo, text.data() + text.size());
  return result;
}

// Values after quoted sensitive keys, in text that is not whole JSON.
std::string redactQuotedKeys(std::string_view text) {
  std::string result;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece key, separator, value;
  const char* copiedUpTo = text.data();
  while (RE2::FindAndConsume(&input, quotedKeyPattern(), &key, &separator, &value)) {
    if (!isSensitiveJSONKey(std::string_view(key.data(), key.size()))) continue;
    result.append(copiedUpTo, value.data());
    result.append("\"").append(kRedacted).append("\"");
    copiedUpTo = value.data() + value.size();
  }
  result.append(copiedUpTo, text.data() + text.size());
  return result;
}

// Redacts in place; false when the value nests deeper than the walk goes.
bool redactInPlace(json::Json& value, int depth) {
  if (depth > kMaxJSONDepth) return false;
  if (value.is_object()) {
    // A key is text from the network too: it may carry "Bearer X" or
    // "token=X" as much as a value. Two keys that read alike once redacted
    // keep the first member (in key order).
    json::Json redacted = json::Json::object();
    for (auto& [key, member] : value.items()) {
      if (isSensitiveJSONKey(key)) {
        member = std::string(kRedacted);
      } else if (!redactInPlace(member, depth + 1)) {
        return false;
      }
      redacted.emplace(redactedFreeText(key), std::move(member));
    }
    value = std::move(redacted);
  } else if (value.is_array()) {
    for (auto& element : value) {
      if (!redactInPlace(element, depth + 1)) return false;
    }
  } else if (value.is_string()) {
    // A string under an ordinary key may still carry "token=..." or a bearer credential.
    auto& text = value.get_ref<std::string&>();
    text = redactedFreeText(text);
  }
  return true;
}

// Controls neutralised and cut to `limit` characters, looking only at as much
// of a long text as the cut needs.
std::string neutralizedPreview(std::string_view text, std::size_t limit) {
  constexpr std::size_t kChunk = 4096;
  std::string neutral;
  std::size_t offset = 0;
  while (offset < text.size()) {
    // Chunks end on scalar boundaries.
    std::size_t end = std::min(text.size(), offset + kChunk);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    neutral += neutralizeControlCharacters(text.substr(offset, end - offset));
    offset = end;
    // Two characters past the cut: the boundaries before it are then final.
    if (!unicode::hasAtMostCharacters(neutral, limit + 1)) break;
  }
  return unicode::truncatedToCharacters(neutral, limit);
}

// A value that may itself carry a link or a "token=" pair (a redirect
// target in a query): its first `limit` characters redacted, neutralised and
// cut again to `limit`, then "..." when anything was cut. Only the part that
// is shown is scanned, so links nested in values cost no more than their
// length, and whatever the cut keeps of a secret is still redacted.
std::string redactedCut(std::string_view text, std::size_t limit) {
  const bool fits = unicode::hasAtMostCharacters(text, limit);
  std::string kept = fits ? std::string(text) : unicode::truncatedToCharacters(text, limit);
  if (!fits) kept.resize(kept.size() - 3);  // its "..."
  const std::string shown = neutralizeControlCharacters(redactedFreeText(kept));
  if (!unicode::hasAtMostCharacters(shown, limit)) return unicode::truncatedToCharacters(shown, limit);
  return fits ? shown : shown + "...";
}

// The longest prefix of `bytes` that ends on a whole UTF-8 sequence.
std::string_view withoutCutSequence(std::string_view bytes) {
  std::size_t end = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    if (byte >= 0xC0) {
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      if (length > back) end = bytes.size() - back;
    }
    break;
  }
  return bytes.substr(0, end);
}

}  // namespace

std::string neutralizeControlCharacters(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const char32_t scalar = unicode::nextScalar(text, offset);
    if (unicode::isControl(scalar)) {
      result += '?';
    } else {
      result.append(text.substr(start, offset - start));
    }
  }
  return result;
}

bool isSensitiveJSONKey(std::string_view key) {
  if (sensitiveJSONKeys().contains(lowercasedName(key))) return true;
  // An echoed "Cookie" or "Set-Cookie" header carries a session.
  return containsAny(foldedName(key),
                     {"token", "secret", "password", "credential", "authorization", "apikey", "sessionid", "cookie"});
}

bool isSensitiveQueryName(std::string_view name) {
  if (sensitiveQueryNames().contains(lowercasedName(name))) return true;
  const std::string kept = foldedName(name);
  // "credential" (TURN credentials) and "code" (a connect link's pairing
  // code) are secrets in a query as much as in JSON.
  if (containsAny(kept, {"token", "secret", "password", "authorization", "apikey", "signature", "credential", "sessionid",
                         "cookie"})) {
    return true;
  }
  return kept == "auth" || kept == "key" || kept == "code" || kept.ends_with("sig");
}

std::string redactedFreeText(std::string_view text) {
  // Every pattern needs a separator (":", "=", a quote) or white space
  // before a value: most JSON strings have none and are left alone.
  if (text.find_first_of(":=\"' \t\r\n") == std::string_view::npos) return std::string(text);
  // Links first: their query items follow the query's own rules (a pairing
  // code, a signature), which the patterns below do not know.
  std::string result = redactLinks(text);
  // Before the key patterns, which would take a Digest credential's first
  // parameter for its value, or a cookie line's first value for the cookie.
  RE2::GlobalReplace(&result, digestPattern(), R"(\1 <redacted>)");
  result = redactCookieHeaders(result);
  RE2::GlobalReplace(&result, secretPattern(), R"(\1\2\3<redacted>)");
  RE2::GlobalReplace(&result, schemePattern(), R"(\1 <redacted>)");
  return redactQuotedKeys(result);
}

json::Json redactJSONValue(const json::Json& value) {
  json::Json redacted = value;
  return redactInPlace(redacted, 0) ? redacted : json::Json(std::string(kRedacted));
}

namespace {

// Compact JSON with sorted keys, written member by member until the text has
// more than `limit` characters; what it writes is a prefix of the whole text.
std::optional<std::string> serializedPrefix(const json::Json& value, std::size_t limit) {
  try {
    const json::SerializeOptions options{.escapeSlashes = true};
    std::string text(value.is_object() ? "{" : "[");
    bool first = true;
    auto full = [&] { return !unicode::hasAtMostCharacters(text, limit + 1); };
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        if (!first) text += ",";
        first = false;
        text += json::serialize(json::Json(key), options) + ":" + json::serialize(member, options);
        if (full()) return text;
      }
      return text + "}";
    }
    for (const auto& element : value) {
      if (!first) text += ",";
      first = false;
      text += json::serialize(element, options);
      if (full()) return text;
    }
    return text + "]";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> redactedJSONPrefix(std::string_view text, std::size_t limit) {
  if (!unicode::isValidUtf8(text)) return std::nullopt;
  auto parsed = json::Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
  if (!redactInPlace(parsed, 0)) return std::nullopt;
  return serializedPrefix(parsed, limit);
}

}  // namespace

std::optional<std::string> redactJSONText(std::string_view text) {
  if (!unicode::isValidUtf8(text)) return std::nullopt;
  auto parsed = json::Json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
  if (!redactInPlace(parsed, 0)) return std::nullopt;
  try {
    return json::serialize(parsed, {.escapeSlashes = true});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string responseBodyPreview(std::span<const std::uint8_t> body) {
  if (body.empty()) return {};
  const std::string_view whole(reinterpret_cast<const char*>(body.data()), body.size());
  // The kept part of a long answer may end inside a character.
  const std::string_view text = withoutCutSequence(whole);
  if (!unicode::isValidUtf8(text)) return "<non-utf8 " + std::to_string(body.size()) + "B>";
  std::string redacted;
  // Only as much of the JSON is written again as the preview shows.
  if (auto json = redactedJSONPrefix(text, kPreviewCharacters)) {
    redacted = std::move(*json);
  } else {
    redacted = redactedFreeText(text);
  }
  return neutralizedPreview(redacted, kPreviewCharacters);
}

std::string redactedErrorDescription(std::string_view description) {
  return neutralizedPreview(redactedFreeText(description), kDescriptionCharacters);
}

std::string errorDiagnostics(const std::exception& error, const std::optional<URL>& url) {
  const DomainError bridged = DomainError::from(error);
  std::string text = "error domain=" + bridged.domain() + " code=" + std::to_string(bridged.code()) +
                     " desc=" + redactedErrorDescription(bridged.description());
  if (const auto& underlying = bridged.underlying()) {
    text += " underlying=" + underlying->domain() + ":" + std::to_string(underlying->code());
  }
  if (url) text += " url=" + redactedURL(url);
  return text;
}

std::string redactedQueryItem(const URLQueryItem& item) {
  std::string name = unicode::truncatedToCharacters(neutralizeControlCharacters(item.name), 64);
  if (isSensitiveQueryName(item.name)) return name + "=" + std::string(kRedacted);
  if (!item.value) return name;
  return name + "=" + redactedCut(*item.value, 80);
}

std::optional<std::string> redactedQuery(const URL& url) {
  if (!url.query) return std::nullopt;
  // ";" separates items too: a server that reads "a=1;token=x" as two items
  // must not see its token shown as part of a's value.
  const auto items = url.queryItems("&;");
  if (!items || items->empty()) return std::string(kRedacted);
  std::string text;
  const std::size_t shown = std::min<std::size_t>(items->size(), 20);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += "&";
    text += redactedQueryItem((*items)[i]);
  }
  if (items->size() > 20) text += "&...";
  return text;
}

std::string redactedURL(const std::optional<URL>& url) {
  if (!url) return "-";
  const std::string scheme = url->scheme ? neutralizeControlCharacters(*url->scheme) : "-";
  std::string host = url->host ? neutralizeControlCharacters(*url->host) : "-";
  if (host.find(':') != std::string::npos && !host.starts_with("[") && !host.ends_with("]")) host = "[" + host + "]";
  std::string authority = host;
  if (url->port) authority += ":" + std::to_string(*url->port);
  const std::string decodedPath = url->decodedPath();
  const std::string path = decodedPath.empty() ? "/" : neutralizeControlCharacters(decodedPath);
  std::string text = scheme + "://" + authority + path;
  if (auto query = redactedQuery(*url); query && !query->empty()) text += "?" + *query;
  return text;
}

}  // namespace tessaran
