#include "net/http_request.h"

#include <array>
#include <charconv>

#include "models/url_path_security.h"
#include "net/http_head_fields.h"
#include "platform/unicode/unicode.h"

namespace tessaran {

namespace {

using http_head::containsForbiddenFieldCharacter;
using http_head::isToken;

// Among ASCII, the only whitespace a line can hold: every other control
// character refuses the line.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

using unicode::equalsIgnoringAsciiCase;
using unicode::isAscii;

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint32_t foldedHash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(asciiLower(c))) * 16777619u;
  return hash;
}

}  // namespace

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
  // Two ASCII names are equal ignoring case exactly when their ASCII case
  // folding is; any other pair takes the full lower-case mapping.
  const bool asciiName = isAscii(name);
  std::optional<std::string> wanted;
  for (const auto& [fieldName, value] : headers) {
    if (asciiName && isAscii(fieldName)) {
      if (equalsIgnoringAsciiCase(fieldName, name)) return value;
      continue;
    }
    if (!wanted) wanted = unicode::lowercased(name);
    if (unicode::lowercased(fieldName) == *wanted) return value;
  }
  return std::nullopt;
}

bool HTTPRequestHead::addField(std::string_view line, bool asciiOnly) {
  const std::size_t colon = line.find(':');
  if (colon == line.npos) return false;
  // Inside an ASCII line the only whitespace is the space and the tab.
  const auto trim = [asciiOnly](std::string_view text) {
    return asciiOnly ? trimmedSpacesAndTabs(text) : unicode::trimmed(text);
  };
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (name.empty()) return false;
  if (!isToken(name)) return false;
  // A repeated field, in any letter case, would leave its meaning to
  // whichever copy a reader picks: refuse the request. Names are tokens
  // (ASCII), so ASCII case folding is the whole of "any letter case".
  const std::uint32_t hash = foldedHash(name);
  for (std::size_t i = 0; i < fieldCount_; ++i) {
    const Field& seen = fields_[i];
    if (seen.hash == hash && seen.nameLength == name.size() && equalsIgnoringAsciiCase(this->name(i), name)) return false;
  }
  if (fieldCount_ == HTTPRequestLimits::maxHeaderFields) return false;
  fields_[fieldCount_++] = Field{name.data(), value.data(), static_cast<std::uint32_t>(name.size()),
                                 static_cast<std::uint32_t>(value.size()), hash};
  if (equalsIgnoringAsciiCase(name, "content-length")) contentLength_ = value;
  if (equalsIgnoringAsciiCase(name, "transfer-encoding")) hasTransferEncoding_ = true;
  return true;
}

bool HTTPRequestHead::addLine(std::string_view line, bool asciiOnly) {
  // Blank lines before the request line are skipped (RFC 9112 2.2). One
  // after it ends the head for any reader that takes a bare LF as a line
  // end, so whatever followed would be fields that only this parser sees.
  if (line.empty()) return !hasRequestLine_;
  // Checked on the whole line, before any trimming: a VT, FF, bare CR, NEL,
  // U+2028 or U+2029 is a line end to some parsers, and a proxy in front
  // that splits there must never read other fields than the host does.
  if (containsForbiddenFieldCharacter(line)) return false;
  if (hasRequestLine_) return addField(line, asciiOnly);
  auto requestLine = parseRequestLineView(line);
  if (!requestLine) return false;
  method_ = requestLine->first;
  path_ = requestLine->second;
  hasRequestLine_ = true;
  return true;
}

bool HTTPRequestHead::parse(std::string_view head) {
  fieldCount_ = 0;
  hasRequestLine_ = false;
  contentLength_.reset();
  hasTransferEncoding_ = false;
  // Nearly every head is ASCII: valid UTF-8 as it stands, and trimmed of
  // spaces and tabs alone.
  const bool asciiOnly = isAscii(head);
  if (!asciiOnly && !unicode::isValidUtf8(head)) return false;
  // A line ends at CR LF, or at a bare LF (the one leniency RFC 9112 2.2
  // allows); every other control character stays inside its line.
  for (std::size_t start = 0;;) {
    const std::size_t newline = head.find('\n', start);
    std::string_view line = head.substr(start, newline == head.npos ? head.npos : newline - start);
    if (newline != head.npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!addLine(line, asciiOnly)) return false;
    if (newline == head.npos) break;
    start = newline + 1;
  }
  if (!hasRequestLine_) return false;
  if (contentLength_ && parseContentLength(contentLength_) < 0) return false;
  // Bodies are framed by Content-Length alone; chunked bodies are never decoded.
  return !hasTransferEncoding_;
}

std::optional<std::string_view> HTTPRequestHead::header(std::string_view name) const {
  for (std::size_t i = 0; i < fieldCount_; ++i) {
    if (equalsIgnoringAsciiCase(this->name(i), name)) return value(i);
  }
  return std::nullopt;
}

HTTPRequest HTTPRequestHead::request() const {
  HTTPRequest request{.method = method_, .path = std::string(path_)};
  for (std::size_t i = 0; i < fieldCount_; ++i) request.headers.emplace(name(i), value(i));
  return request;
}

std::optional<HTTPRequest> parseRequestHead(std::string_view head) {
  HTTPRequestHead parsed;
  if (!parsed.parse(head)) return std::nullopt;
  return parsed.request();
}

std::optional<std::pair<HTTPMethod, std::string_view>> parseRequestLineView(std::string_view line) {
  // Runs of spaces separate; tabs do not.
  std::string_view pieces[3];
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t end = std::min(line.find(' ', i), line.size());
    if (count == 3) return std::nullopt;
    pieces[count++] = line.substr(i, end - i);
    i = end;
  }
  if (count != 3) return std::nullopt;
  const auto method = fromRaw<HTTPMethod>(pieces[0]);
  if (!method) return std::nullopt;
  if (!isAcceptableRequestPath(pieces[1])) return std::nullopt;
  if (pieces[2] != "HTTP/1.1" && pieces[2] != "HTTP/1.0") return std::nullopt;
  return std::pair{*method, pieces[1]};
}

std::optional<HTTPRequestLine> parseRequestLine(std::string_view line) {
  auto parsed = parseRequestLineView(line);
  if (!parsed) return std::nullopt;
  return HTTPRequestLine{parsed->first, std::string(parsed->second)};
}

bool isAcceptableRequestPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;  // no absolute or asterisk form
  if (path.find_first_of("#\\") != path.npos) return false;
  if (!unicode::hasAtMostCharacters(path, HTTPRequestLimits::maxPathCharacters)) return false;
  return !URLPathSecurity::containsControlOrWhitespace(path) && !URLPathSecurity::containsUnsafePercentEscape(path) &&
         !URLPathSecurity::containsDotSegment(path);
}

std::int64_t parseContentLength(std::optional<std::string_view> value) {
  if (!value) return 0;
  const std::string_view digits = unicode::trimmed(*value);
  if (digits.empty()) return -1;
  // Only ASCII digits: signs, spaces, lists and digits of other scripts are all unusable.
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
  }
  std::int64_t length = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  if (error != std::errc() || end != digits.data() + digits.size()) return -1;  // overflow
  return length;
}

}  // namespace tessaran
