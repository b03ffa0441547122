// Arbitrary bytes as the start of a request, through the pure steps of
// reading one: finding the blank line, parsing the head, and the body rule
// for the bytes that followed it. No connection, no coroutine. Besides the
// sanitizers' checks: the scanner finds the first blank line, a parsed head
// keeps within the limits, an ASCII head parses as it does with a non-ASCII
// field added, and the body rule either refuses with the
// server's own error or asks for exactly Content-Length minus the surplus.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/unicode/unicode.h"
#include "http_request_checks.h"
#include "net/host_http_server_error.h"
#include "net/http_io.h"
#include "net/http_request.h"

namespace {

using namespace tessaran;
using fuzz::check;

void checkParsed(const HTTPRequest& request) {
  fuzz::checkParsedRequest(request);
  check(request.body.empty());
}

// An ASCII head is decided byte by byte; one more field holding a non-ASCII
// value sends the same head through the Unicode rules. The two must agree.
void checkAsciiAndUnicodeAgree(std::string_view text, const std::optional<HTTPRequest>& ascii) {
  constexpr std::string_view kName = "X-Fuzz-Unicode";
  auto widened = parseRequestHead(std::string(text) + "\r\n" + std::string(kName) + ": caf\u00e9");
  if (!ascii) {
    check(!widened);
    return;
  }
  bool roomForOneMore = ascii->headers.size() < HTTPRequestLimits::maxHeaderFields;
  for (const auto& [name, value] : ascii->headers) roomForOneMore = roomForOneMore && !unicode::equalsIgnoringAsciiCase(name, kName);
  if (!roomForOneMore) {
    check(!widened);
    return;
  }
  check(widened && widened->headers.erase(std::string(kName)) == 1 && *widened == *ascii);
}

// The first blank line, as the head's lines end (CR LF or a bare LF): the
// first LF followed by LF or CR LF, found the slow way.
std::optional<HeadEnd> firstBlankLine(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\n') continue;
    const std::size_t headLength = at > 0 && text[at - 1] == '\r' ? at - 1 : at;
    if (text.substr(at + 1, 1) == "\n") return HeadEnd{headLength, at + 2};
    if (text.substr(at + 1, 2) == "\r\n") return HeadEnd{headLength, at + 3};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The whole input as a head, as if the blank line came right after it.
  const auto whole = parseRequestHead(text);
  if (whole) checkParsed(*whole);
  if (unicode::isAscii(text)) checkAsciiAndUnicodeAgree(text, whole);

  HeadTerminatorScanner scanner;
  const auto end = scanner.find(std::span(data, size));
  check(end == firstBlankLine(text));
  if (!end || end->headLength > HTTPRequestLimits::maxHeadLength) return 0;
  auto request = parseRequestHead(text.substr(0, end->headLength));
  if (!request) return 0;
  checkParsed(*request);
  const std::size_t surplus = size - end->bodyStart;
  const auto length = parseContentLength(request->header("Content-Length"));
  try {
    const std::size_t missing = remainingBodyLength(*request, surplus);
    check(length >= 0 && surplus + missing == static_cast<std::size_t>(length));
    check(static_cast<std::size_t>(length) <= HTTPRequestLimits::maxBodyLength);
  } catch (const HostHTTPServerError& error) {
    check(error.errorCase() == HostHTTPServerError::Case::bodyTooLarge
              ? length > static_cast<std::int64_t>(HTTPRequestLimits::maxBodyLength)
              : length < 0 || surplus > static_cast<std::size_t>(length));
  }
  return 0;
}
