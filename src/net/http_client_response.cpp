/*
 * Writes a request as HTTP/1.1 bytes and turns response bytes, arriving in pieces of any size,
 * into one response. feed() drives a state machine: the head is gathered up to its blank line and
 * parsed whole, startBody() picks the framing from status and headers, and body bytes then pass
 * through appendBody(), which applies the size limits. finish() reports the end of the stream, the
 * normal end of a body with neither length nor coding. Bad input is thrown as HTTPResponseError.
 */
#include "net/http_client_response.h"

#include <algorithm>
#include <charconv>

#include "base/unicode/unicode.h"
#include "net/http_head_fields.h"

namespace tessaran {
namespace {

constexpr std::string_view kResponseHeadTerminator = "\r\n\r\n";

[[noreturn]] void fail(HTTPResponseError::Case errorCase) { throw HTTPResponseError(errorCase); }

std::string_view describe(HTTPResponseError::Case errorCase) {
  switch (errorCase) {
    case HTTPResponseError::Case::invalidRequest: return "The request cannot be written.";
    case HTTPResponseError::Case::malformedResponse: return "The server's response is malformed.";
    case HTTPResponseError::Case::headTooLarge: return "The server's response head is too large.";
    case HTTPResponseError::Case::bodyTooLarge: return "The server's response body is too large.";
    case HTTPResponseError::Case::truncated: return "The server's response ended early.";
  }
  return "The server's response is malformed.";
}

// The map is keyed by exact spelling, so a lookup that ignores case has to walk it.
// parseResponseHead() merges names that differ only in case, so at most one entry of a parsed head
// matches.
std::optional<std::string> headerIn(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [fieldName, value] : headers) {
    if (unicode::asciiLowercased(fieldName) == unicode::asciiLowercased(name)) return value;
  }
  return std::nullopt;
}

// The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
// would stop before it.
bool breaksHead(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.1 200 OK": the version, one space, three digits, and a reason
// after one space (possibly empty, possibly absent with its space).
bool parseStatusLine(std::string_view line, HTTPResponseHead& head) {
  // Both accepted prefixes are nine characters long, which is why the status code starts at offset
  // 9.
  if (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 ")) return false;
  const std::string_view rest = line.substr(9);
  if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2])) return false;
  head.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  if (head.status < 100 || head.status > 599) return false;
  // A fourth character must be the space before the reason, so "HTTP/1.1 2000" is refused and not
  // read as 200.
  if (rest.size() > 3) {
    if (rest[3] != ' ') return false;
    const std::string_view reason = rest.substr(4);
    if (http_head::containsForbiddenFieldCharacter(reason)) return false;
    head.reason = std::string(reason);
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A chunk size line: hex digits, then optional extensions after ";".
std::size_t parseChunkSize(std::string_view line) {
  // Without a ";" find() gives npos, and min() turns that into the whole line. "1a;x=y" leaves
  // "1a".
  const std::size_t end = std::min(line.find(';'), line.size());
  const std::string_view digits = unicode::trimmed(line.substr(0, end));
  // Fifteen hex digits are 60 bits, so the sum below cannot overflow a 64-bit size_t. Leading
  // zeros count towards the limit.
  if (digits.empty() || digits.size() > 15) fail(HTTPResponseError::Case::malformedResponse);
  std::size_t size = 0;
  for (char c : digits) {
    const int value = hexValue(c);
    if (value < 0) fail(HTTPResponseError::Case::malformedResponse);
    // "1a" goes 0 * 16 + 1 = 1, then 1 * 16 + 10 = 26.
    size = size * 16 + static_cast<std::size_t>(value);
  }
  return size;
}

}  // namespace

HTTPResponseError::HTTPResponseError(Case errorCase) : TypedError(errorCase, std::string(describe(errorCase))) {}

std::optional<std::string> HTTPClientResponse::header(std::string_view name) const { return headerIn(headers, name); }
std::optional<std::string> HTTPResponseHead::header(std::string_view name) const { return headerIn(headers, name); }

// Builds the head as text, then appends the body bytes unchanged. Method, target, host and header
// fields are checked before they are written, because a line break in one of them would start a
// new header line.
std::vector<std::uint8_t> HTTPClientRequest::serialized() const {
  if (method.empty() || !http_head::isToken(method)) fail(HTTPResponseError::Case::invalidRequest);
  // A space would end the target early in the request line, where spaces separate the three parts.
  if (target.empty() || target.front() != '/' || breaksHead(target) || target.find(' ') != target.npos) {
    fail(HTTPResponseError::Case::invalidRequest);
  }
  if (host.empty() || breaksHead(host) || host.find(' ') != host.npos) fail(HTTPResponseError::Case::invalidRequest);
  std::string head;
  head.reserve(128 + target.size());
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(host).append("\r\n");
  // A POST without a body still states a length of 0; another method without a body sends no
  // length at all.
  if (body || method == "POST") head.append("Content-Length: ").append(std::to_string(body ? body->size() : 0)).append("\r\n");
  // Asks the server to end the stream after its answer, so each request takes a connection of its
  // own.
  head.append("Connection: close\r\n");
  for (const auto& [name, value] : headers) {
    if (name.empty() || !http_head::isToken(name) || http_head::containsForbiddenFieldCharacter(value)) {
      fail(HTTPResponseError::Case::invalidRequest);
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head.append("\r\n");
  std::vector<std::uint8_t> bytes(head.begin(), head.end());
  if (body) bytes.insert(bytes.end(), body->begin(), body->end());
  return bytes;
}

// Takes the head without its final blank line and gives nothing on any violation; the caller turns
// that into malformedResponse.
std::optional<HTTPResponseHead> parseResponseHead(std::string_view text) {
  if (!unicode::isValidUtf8(text)) return std::nullopt;
  // Lines end at CR LF only here: a bare CR or LF inside a line is refused
  // below as a control character, so no other reader can see a different
  // set of fields in the same bytes.
  std::vector<std::string_view> lines;
  // Pushes at least one line even for empty text, so lines.front() below is valid.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
    if (end == text.npos) break;
    start = end + 2;
  }
  HTTPResponseHead head;
  if (!parseStatusLine(lines.front(), head)) return std::nullopt;
  std::size_t fieldCount = 0;
  bool hasLength = false;
  bool hasEncoding = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == line.npos || colon == 0) return std::nullopt;
    // No white space before the colon (RFC 7230 3.2.4): obsolete line
    // folding and "Name : value" are both refused.
    const std::string_view name = line.substr(0, colon);
    if (!http_head::isToken(name)) return std::nullopt;
    // Checked before trimming, which would take a VT or NEL off either end.
    if (http_head::containsForbiddenFieldCharacter(line.substr(colon + 1))) return std::nullopt;
    const std::string_view value = unicode::trimmed(line.substr(colon + 1));
    // Counts before merging, so repeats of one name also use up the limit.
    if (++fieldCount > HTTPResponseLimits::maxHeaderFields) return std::nullopt;
    const std::string lowerName = unicode::asciiLowercased(name);
    // A repeated length is refused even when both values agree. Joined like other fields, it would
    // become "5, 5".
    if (lowerName == "content-length") {
      if (hasLength) return std::nullopt;
      hasLength = true;
    } else if (lowerName == "transfer-encoding") {
      if (hasEncoding) return std::nullopt;
      hasEncoding = true;
    }
    // Repeats join in order of arrival under the first spelling: "Via: a" and then "via: b" give
    // one entry, "Via" with "a, b".
    auto existing = std::find_if(head.headers.begin(), head.headers.end(),
                                 [&](const auto& field) { return unicode::asciiLowercased(field.first) == lowerName; });
    if (existing == head.headers.end()) {
      head.headers.emplace(std::string(name), std::string(value));
    } else {
      existing->second.append(", ").append(value);
    }
  }
  return head;
}

HTTPResponseParser::HTTPResponseParser(Options options) : options_(options) {}

// Each pass handles one state and cuts what it used off the front of bytes, so a single feed can
// hold the head, the body and the change between them. Returns true once the response is complete;
// bytes after that point are ignored.
bool HTTPResponseParser::feed(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) started_ = true;
  while (!bytes.empty() && state_ != State::done) {
    switch (state_) {
      case State::head: {
        const std::size_t before = headBuffer_.size();
        // Never more than one head's worth plus the terminator is held.
        const std::size_t take = std::min(bytes.size(), HTTPResponseLimits::maxHeadLength + kResponseHeadTerminator.size() - before);
        headBuffer_.insert(headBuffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        const std::string_view text(reinterpret_cast<const char*>(headBuffer_.data()), headBuffer_.size());
        // Backs up three bytes because the terminator may straddle two feeds: "\r\n\r" can end one
        // and "\n" begin the next. Earlier bytes were already searched.
        const std::size_t from = headSearchedUpTo_ >= 3 ? headSearchedUpTo_ - 3 : 0;
        const std::size_t found = text.find(kResponseHeadTerminator, from);
        headSearchedUpTo_ = headBuffer_.size();
        if (found == text.npos) {
          // The buffer is full and still has no terminator, so the head itself must be longer than
          // the limit.
          if (headBuffer_.size() >= HTTPResponseLimits::maxHeadLength + kResponseHeadTerminator.size()) {
            fail(HTTPResponseError::Case::headTooLarge);
          }
          bytes = bytes.subspan(take);
          break;
        }
        if (found > HTTPResponseLimits::maxHeadLength) fail(HTTPResponseError::Case::headTooLarge);
        // The text is a view into headBuffer_, so it must be parsed before the buffer is cleared
        // below; the parsed head holds its own strings.
        auto head = parseResponseHead(text.substr(0, found));
        if (!head) fail(HTTPResponseError::Case::malformedResponse);
        // 1xx answers are never asked for (no Expect, no Upgrade).
        if (head->status < 200) fail(HTTPResponseError::Case::malformedResponse);
        response_.status = head->status;
        response_.reason = std::move(head->reason);
        response_.headers = std::move(head->headers);
        // Bytes after the terminator: those of this feed past the head.
        const std::size_t consumedOfFeed = found + kResponseHeadTerminator.size() - before;
        // With 100 bytes held before and the terminator found at 120, the head ends at 124, so 24
        // bytes of this feed belong to it and the rest is body.
        bytes = bytes.subspan(consumedOfFeed);
        headBuffer_.clear();
        headBuffer_.shrink_to_fit();
        // Needs the status and headers stored above. It may finish the response at once, which
        // ends the loop.
        startBody();
        break;
      }
      case State::fixedBody: {
        const std::size_t take = std::min(bytes.size(), remaining_);
        remaining_ -= take;
        const bool full = appendBody(bytes.first(take));
        bytes = bytes.subspan(take);
        // full means an error body has reached its kept limit: the response then ends early, with
        // the rest of the declared length unread.
        if (full || remaining_ == 0) finishBody();
        break;
      }
      case State::untilClose: {
        // No count marks the end here, so only a full error body or finish() completes this state.
        if (appendBody(bytes)) finishBody();
        bytes = {};
        break;
      }
      default:
        // Covers the chunked states. feedChunked() returns how many bytes it used, and whatever
        // follows the last chunk stays unread.
        bytes = bytes.subspan(feedChunked(bytes));
        break;
    }
  }
  return state_ == State::done;
}

void HTTPResponseParser::startBody() {
  const int status = response_.status;
  // Comes before the framing headers are read: an answer to HEAD, or a 304, may state a length
  // although no body follows it.
  if (options_.headRequest || status == 204 || status == 304) {
    finishBody();
    return;
  }
  const auto encoding = response_.header("Transfer-Encoding");
  const auto length = response_.header("Content-Length");
  // Only a lone "chunked" is accepted, in any letter case; a list such as "gzip, chunked" is
  // refused.
  if (encoding) {
    // A length beside a coding is how responses are smuggled: refuse both.
    if (length || unicode::asciiLowercased(*encoding) != "chunked") fail(HTTPResponseError::Case::malformedResponse);
    state_ = State::chunkSize;
    return;
  }
  if (length) {
    // Eighteen decimal digits stay below 10^18 and fit 64 bits, so from_chars cannot overflow and
    // its result needs no check. The digit test also refuses signs and lists.
    if (length->empty() || length->size() > 18 || !std::all_of(length->begin(), length->end(), isDigit)) {
      fail(HTTPResponseError::Case::malformedResponse);
    }
    std::size_t value = 0;
    std::from_chars(length->data(), length->data() + length->size(), value);
    const bool success = status >= 200 && status <= 299;
    // Refuses an oversized success body before reading any of it. A long error body is let
    // through, because appendBody() cuts it instead.
    if (success && value > options_.maxSuccessBody) fail(HTTPResponseError::Case::bodyTooLarge);
    remaining_ = value;
    state_ = State::fixedBody;
    // No further bytes need arrive after a zero length, so the state must become done here and not
    // on a later feed.
    if (remaining_ == 0) finishBody();
    return;
  }
  state_ = State::untilClose;
}

// Success bodies are kept whole or refused; other bodies are cut to maxKeptErrorBody. Returns true
// when the kept part is full, telling the caller to stop reading.
bool HTTPResponseParser::appendBody(std::span<const std::uint8_t> bytes) {
  const bool success = response_.status >= 200 && response_.status <= 299;
  auto& body = response_.body;
  if (success) {
    // Compares with the room left, which avoids overflow in a sum. The subtraction cannot wrap,
    // since this check keeps the body within the limit.
    if (bytes.size() > options_.maxSuccessBody - body.size()) fail(HTTPResponseError::Case::bodyTooLarge);
    body.insert(body.end(), bytes.begin(), bytes.end());
    return false;
  }
  const std::size_t room = options_.maxKeptErrorBody - body.size();
  // With a limit of 100 and 90 bytes held, a piece of 25 adds 10, sets bodyTruncated and returns
  // true.
  const std::size_t take = std::min(room, bytes.size());
  body.insert(body.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  if (take < bytes.size()) response_.bodyTruncated = true;
  return body.size() >= options_.maxKeptErrorBody;
}

void HTTPResponseParser::finishBody() { state_ = State::done; }

// Returns the number of bytes used. line_, remaining_ and state_ persist between calls, so input
// may break off anywhere, even between CR and LF. "4\r\nWiki\r\n0\r\n\r\n" reads size 4, four data
// bytes, their CR LF, size 0, and the empty line that ends the trailers.
std::size_t HTTPResponseParser::feedChunked(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  // Reads one CR LF line into line_; true when it is complete.
  auto readLine = [&](std::size_t limit) {
    while (used < bytes.size()) {
      const char c = static_cast<char>(bytes[used++]);
      line_.push_back(c);
      // Checked while the CR LF is still in line_, so those two bytes count towards the limit.
      if (line_.size() > limit) fail(HTTPResponseError::Case::malformedResponse);
      if (line_.size() >= 2 && line_[line_.size() - 2] == '\r' && c == '\n') {
        line_.resize(line_.size() - 2);
        return true;
      }
    }
    return false;
  };
  while (used < bytes.size() && state_ != State::done) {
    switch (state_) {
      case State::chunkSize: {
        if (!readLine(HTTPResponseLimits::maxChunkLine)) break;
        // readLine() stops only at the pair CR LF, so a bare CR or LF can still sit inside the
        // line, for example in an extension.
        if (line_.find_first_of(std::string_view("\r\n\0", 3)) != line_.npos) fail(HTTPResponseError::Case::malformedResponse);
        remaining_ = parseChunkSize(line_);
        // Must be empty again before chunkDataEnd, which collects its two bytes in the same
        // buffer.
        line_.clear();
        state_ = remaining_ == 0 ? State::trailers : State::chunkData;
        break;
      }
      case State::chunkData: {
        const std::size_t take = std::min(bytes.size() - used, remaining_);
        remaining_ -= take;
        const bool full = appendBody(bytes.subspan(used, take));
        used += take;
        // The error body is full, so the remaining chunks and trailers are not read.
        if (full) {
          finishBody();
          break;
        }
        if (remaining_ == 0) state_ = State::chunkDataEnd;
        break;
      }
      case State::chunkDataEnd: {
        // Exactly CR LF after the data, checked byte by byte.
        const char c = static_cast<char>(bytes[used++]);
        line_.push_back(c);
        // Compares with a prefix of equal length: the first byte against CR, then both against CR
        // LF. A wrong byte fails at once, without waiting for the second.
        if (line_ != std::string_view("\r\n").substr(0, line_.size())) fail(HTTPResponseError::Case::malformedResponse);
        if (line_.size() == 2) {
          line_.clear();
          state_ = State::chunkSize;
        }
        break;
      }
      case State::trailers: {
        if (!readLine(HTTPResponseLimits::maxChunkLine)) break;
        // Trailer fields are read past and dropped; an empty line ends them.
        trailerBytes_ += line_.size() + 2;
        // Bounds the trailers together, where readLine() bounds only a single line; many short
        // lines would otherwise go on without end.
        if (trailerBytes_ > HTTPResponseLimits::maxHeadLength) fail(HTTPResponseError::Case::headTooLarge);
        const bool last = line_.empty();
        line_.clear();
        if (last) finishBody();
        break;
      }
      default:
        return used;
    }
  }
  return used;
}

// Call when the peer has ended its stream. Harmless once the response is complete; a stream that
// ends before any byte, inside the head, or short of a stated length or the last chunk is
// truncated.
void HTTPResponseParser::finish() {
  if (state_ == State::done) return;
  if (state_ == State::untilClose) {
    finishBody();
    return;
  }
  fail(HTTPResponseError::Case::truncated);
}

}  // namespace tessaran
