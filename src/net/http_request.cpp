#include "net/http_request.h"

#include <array>
#include <charconv>

#include "base/unicode/unicode.h"
#include "models/url_path_security.h"
#include "net/http_head_fields.h"
#include "net/http_token.h"

namespace tessaran {

namespace {

using http_head::containsForbiddenFieldCharacter;
using http_head::isToken;

using unicode::equalsIgnoringAsciiCase;
using unicode::isAscii;

// FNV-1a over the ASCII-folded name, one byte at a time.
constexpr std::uint32_t kFoldedHashBasis = 2166136261u;
constexpr std::uint32_t foldedHashStep(std::uint32_t hash, char c) {
  const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return (hash ^ static_cast<unsigned char>(lower)) * 16777619u;
}
constexpr std::uint32_t foldedHash(std::string_view name) {
  std::uint32_t hash = kFoldedHashBasis;
  for (char c : name) hash = foldedHashStep(hash, c);
  return hash;
}
constexpr std::uint32_t kContentLengthHash = foldedHash("content-length");
constexpr std::uint32_t kTransferEncodingHash = foldedHash("transfer-encoding");

// What one byte of a head can be to the single pass over an ASCII head. The
// classes a line may hold come first, so that "inside the line" is one
// comparison.
constexpr std::uint8_t kToken = 0;      // a token character (RFC 7230)
constexpr std::uint8_t kBlank = 1;      // space or tab
constexpr std::uint8_t kOther = 2;      // any other printable ASCII but the colon
constexpr std::uint8_t kColon = 3;      // the last class a line may hold
constexpr std::uint8_t kLineFeed = 4;
constexpr std::uint8_t kReturn = 5;     // ends a line only right before a LF
constexpr std::uint8_t kControl = 6;    // any other control, DEL included
constexpr std::uint8_t kNonAscii = 7;

constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    std::uint8_t kind = kOther;
    if (byte >= 0x80) {
      kind = kNonAscii;
    } else if (byte == ' ' || byte == '\t') {
      kind = kBlank;
    } else if (byte == '\n') {
      kind = kLineFeed;
    } else if (byte == '\r') {
      kind = kReturn;
    } else if (byte < 0x20 || byte == 0x7F) {
      kind = kControl;
    } else if (byte == ':') {
      kind = kColon;
    } else if (isTokenCharacter(byte)) {
      kind = kToken;
    }
    classes[byte] = kind;
  }
  return classes;
}
constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();

std::uint8_t byteClass(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

enum class LineEndOutcome { ended, refused, notAscii };
struct LineEnd {
  LineEndOutcome outcome;
  std::size_t next;  // where the next line starts; npos after the last line
};

// The line end at `at`, where a line's own bytes stopped: a LF, a CR LF, or
// the end of the head. A bare CR or another control character refuses the
// head; a byte that is not ASCII hands it to the Unicode rules.
LineEnd lineEnd(std::string_view head, std::size_t at) {
  if (at == head.size()) return {LineEndOutcome::ended, head.npos};
  switch (byteClass(head[at])) {
    case kLineFeed:
      return {LineEndOutcome::ended, at + 1};
    case kReturn:
      if (at + 1 < head.size() && head[at + 1] == '\n') return {LineEndOutcome::ended, at + 2};
      return {LineEndOutcome::refused, head.npos};
    case kNonAscii:
      return {LineEndOutcome::notAscii, head.npos};
    default:
      return {LineEndOutcome::refused, head.npos};
  }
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

bool HTTPRequestHead::storeField(std::string_view name, std::string_view value, std::uint32_t hash) {
  // A repeated field, in any letter case, would leave its meaning to
  // whichever copy a reader picks: refuse the request. Names are tokens
  // (ASCII), so ASCII case folding is the whole of "any letter case".
  for (std::size_t i = 0; i < fieldCount_; ++i) {
    const Field& seen = fields_[i];
    if (seen.hash == hash && seen.nameLength == name.size() && equalsIgnoringAsciiCase(this->name(i), name)) return false;
  }
  if (fieldCount_ == HTTPRequestLimits::maxHeaderFields) return false;
  fields_[fieldCount_++] = Field{name.data(), value.data(), static_cast<std::uint32_t>(name.size()),
                                 static_cast<std::uint32_t>(value.size()), hash};
  if (hash == kContentLengthHash && equalsIgnoringAsciiCase(name, "content-length")) contentLength_ = value;
  if (hash == kTransferEncodingHash && equalsIgnoringAsciiCase(name, "transfer-encoding")) hasTransferEncoding_ = true;
  return true;
}

void HTTPRequestHead::reset() {
  fieldCount_ = 0;
  hasRequestLine_ = false;
  contentLength_.reset();
  hasTransferEncoding_ = false;
}

bool HTTPRequestHead::parse(std::string_view head) {
  reset();
  switch (parseAscii(head)) {
    case AsciiOutcome::accepted:
      return true;
    case AsciiOutcome::refused:
      return false;
    case AsciiOutcome::notAscii:
      break;
  }
  reset();
  return parseUnicode(head);
}

bool HTTPRequestHead::finish() const {
  if (!hasRequestLine_) return false;
  if (contentLength_ && parseContentLength(contentLength_) < 0) return false;
  // Bodies are framed by Content-Length alone; chunked bodies are never decoded.
  return !hasTransferEncoding_;
}

// ---- ASCII heads, in one pass over the bytes
//
// A refusal here stands whatever comes later in the head: on a line of ASCII
// bytes the Unicode rules trim and refuse exactly as these do.

HTTPRequestHead::AsciiOutcome HTTPRequestHead::parseAscii(std::string_view head) {
  const std::size_t size = head.size();
  std::size_t offset = 0;
  // The request line, after any blank lines (RFC 9112 2.2).
  for (;;) {
    const std::size_t start = offset;
    while (offset < size && byteClass(head[offset]) <= kColon) ++offset;
    const LineEnd end = lineEnd(head, offset);
    if (end.outcome != LineEndOutcome::ended) {
      return end.outcome == LineEndOutcome::notAscii ? AsciiOutcome::notAscii : AsciiOutcome::refused;
    }
    const std::string_view line = head.substr(start, offset - start);
    offset = end.next;
    if (line.empty()) {
      if (offset == head.npos) return AsciiOutcome::refused;  // blank lines alone: no request line
      continue;
    }
    auto requestLine = parseRequestLineView(line);
    if (!requestLine) return AsciiOutcome::refused;
    method_ = requestLine->first;
    path_ = requestLine->second;
    hasRequestLine_ = true;
    break;
  }
  while (offset != head.npos) {
    const AsciiOutcome field = addAsciiField(head, offset);
    if (field != AsciiOutcome::accepted) return field;
  }
  return finish() ? AsciiOutcome::accepted : AsciiOutcome::refused;
}

HTTPRequestHead::AsciiOutcome HTTPRequestHead::addAsciiField(std::string_view head, std::size_t& offset) {
  const std::size_t size = head.size();
  std::size_t at = offset;
  while (at < size && byteClass(head[at]) == kBlank) ++at;
  // The name: token characters, folded into its hash on the way.
  const std::size_t nameBegin = at;
  std::uint32_t hash = kFoldedHashBasis;
  while (at < size && byteClass(head[at]) == kToken) hash = foldedHashStep(hash, head[at++]);
  const std::size_t nameEnd = at;
  while (at < size && byteClass(head[at]) == kBlank) ++at;
  // Anything else before the colon, no colon at all or an empty name refuses
  // the line. So does an empty line after the request line: it ends the head
  // for any reader that takes a bare LF as a line end, so whatever followed
  // would be fields that only this parser sees.
  if (at == size || byteClass(head[at]) != kColon) {
    return at < size && byteClass(head[at]) == kNonAscii ? AsciiOutcome::notAscii : AsciiOutcome::refused;
  }
  if (nameBegin == nameEnd) return AsciiOutcome::refused;
  ++at;
  while (at < size && byteClass(head[at]) == kBlank) ++at;
  // The value: printable bytes, spaces and tabs, trailing ones trimmed. Any
  // other control character refuses the line wherever it stands: a VT, FF or
  // bare CR is a line end to some parsers, and a proxy in front that splits
  // there must never read other fields than the host does.
  const std::size_t valueBegin = at;
  std::size_t valueEnd = at;
  for (; at < size; ++at) {
    const std::uint8_t kind = byteClass(head[at]);
    if (kind > kColon) break;
    if (kind != kBlank) valueEnd = at + 1;
  }
  const LineEnd end = lineEnd(head, at);
  if (end.outcome != LineEndOutcome::ended) {
    return end.outcome == LineEndOutcome::notAscii ? AsciiOutcome::notAscii : AsciiOutcome::refused;
  }
  offset = end.next;
  const std::string_view name = head.substr(nameBegin, nameEnd - nameBegin);
  const std::string_view value = head.substr(valueBegin, valueEnd - valueBegin);
  return storeField(name, value, hash) ? AsciiOutcome::accepted : AsciiOutcome::refused;
}

// ---- Any other head, line by line

bool HTTPRequestHead::parseUnicode(std::string_view head) {
  if (!unicode::isValidUtf8(head)) return false;
  // A line ends at CR LF, or at a bare LF (the one leniency RFC 9112 2.2
  // allows); every other control character stays inside its line.
  for (std::size_t start = 0;;) {
    const std::size_t newline = head.find('\n', start);
    std::string_view line = head.substr(start, newline == head.npos ? head.npos : newline - start);
    if (newline != head.npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!addLine(line)) return false;
    if (newline == head.npos) break;
    start = newline + 1;
  }
  return finish();
}

bool HTTPRequestHead::addLine(std::string_view line) {
  // Blank lines before the request line are skipped (RFC 9112 2.2). One
  // after it ends the head for any reader that takes a bare LF as a line
  // end, so whatever followed would be fields that only this parser sees.
  if (line.empty()) return !hasRequestLine_;
  // Checked on the whole line, before any trimming: a VT, FF, bare CR, NEL,
  // U+2028 or U+2029 is a line end to some parsers, and a proxy in front
  // that splits there must never read other fields than the host does.
  if (containsForbiddenFieldCharacter(line)) return false;
  if (hasRequestLine_) return addField(line);
  auto requestLine = parseRequestLineView(line);
  if (!requestLine) return false;
  method_ = requestLine->first;
  path_ = requestLine->second;
  hasRequestLine_ = true;
  return true;
}

bool HTTPRequestHead::addField(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == line.npos) return false;
  const std::string_view name = unicode::trimmed(line.substr(0, colon));
  const std::string_view value = unicode::trimmed(line.substr(colon + 1));
  if (name.empty() || !isToken(name)) return false;
  return storeField(name, value, foldedHash(name));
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
