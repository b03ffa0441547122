#include "net/http_request.h"

#include <charconv>
#include <unordered_set>

#include "models/url_path_security.h"
#include "net/http_head_fields.h"
#include "platform/unicode/unicode.h"

namespace tessaran {

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
  const std::string wanted = unicode::lowercased(name);
  for (const auto& [fieldName, value] : headers) {
    if (unicode::lowercased(fieldName) == wanted) return value;
  }
  return std::nullopt;
}

namespace {

using http_head::containsControlOtherThanTab;
using http_head::isToken;
using http_head::nonEmptyLines;

}  // namespace

std::optional<HTTPRequest> parseRequestHead(std::string_view head) {
  if (!unicode::isValidUtf8(head)) return std::nullopt;
  const auto lines = nonEmptyLines(head);
  if (lines.empty()) return std::nullopt;
  auto requestLine = parseRequestLine(lines.front());
  if (!requestLine) return std::nullopt;

  HTTPRequest request{.method = requestLine->method, .path = std::move(requestLine->path)};
  std::unordered_set<std::string> seen;
  std::optional<std::string_view> contentLength;
  bool hasTransferEncoding = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == line.npos) return std::nullopt;
    // The lines hold no newline characters, so trimming whitespace and
    // newlines trims exactly the spaces and tabs.
    const std::string_view name = unicode::trimmed(line.substr(0, colon));
    const std::string_view value = unicode::trimmed(line.substr(colon + 1));
    if (name.empty()) return std::nullopt;
    if (!isToken(name)) return std::nullopt;
    if (containsControlOtherThanTab(value)) return std::nullopt;
    // A repeated field, in any letter case, would leave its meaning to
    // whichever copy a reader picks: refuse the request.
    std::string lowerName = unicode::lowercased(name);
    if (lowerName == "content-length") contentLength = value;
    if (lowerName == "transfer-encoding") hasTransferEncoding = true;
    if (!seen.insert(std::move(lowerName)).second) return std::nullopt;
    request.headers.emplace(name, value);
    if (request.headers.size() > HTTPRequestLimits::maxHeaderFields) return std::nullopt;
  }
  if (contentLength && parseContentLength(contentLength) < 0) return std::nullopt;
  // Bodies are framed by Content-Length alone; chunked bodies are never decoded.
  if (hasTransferEncoding) return std::nullopt;
  return request;
}

std::optional<HTTPRequestLine> parseRequestLine(std::string_view line) {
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
  return HTTPRequestLine{*method, std::string(pieces[1])};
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
