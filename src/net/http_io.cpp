#include "net/http_io.h"

#include <asio/this_coro.hpp>
#include <exception>
#include <string_view>

#include "net/host_http_server_error.h"
#include "net/http_head_fields.h"

namespace tessaran {

namespace {

// The longest blank line after a head's last line: CR LF CR LF.
constexpr std::size_t kLongestHeadEnd = 4;
// Bytes one receive may deliver while the head is read.
constexpr std::size_t kHeadReceiveSize = 65536;

[[noreturn]] void fail(HostHTTPServerError::Case errorCase) { throw HostHTTPServerError(errorCase); }

// Whether the bytes of a head so far, looked at from `from` on, hold one that
// no head may hold (http_head::mayAppearInHead), or a CR followed by anything
// but a LF. A CR that ended the bytes looked at before is decided here, by
// the byte after it.
bool holdsByteNoHeadMayHold(std::span<const std::uint8_t> bytes, std::size_t from) {
  for (std::size_t at = from > 0 ? from - 1 : 0; at < bytes.size(); ++at) {
    const std::uint8_t byte = bytes[at];
    if (!http_head::mayAppearInHead(byte)) return true;
    if (byte == '\r' && at + 1 < bytes.size() && bytes[at + 1] != '\n') return true;
  }
  return false;
}

}  // namespace

std::optional<HeadEnd> HeadTerminatorScanner::find(std::span<const std::uint8_t> buffer) {
  // A head's end may straddle the old end: a LF among the last bytes looked
  // at may not have had the bytes yet that decide it.
  const std::size_t from = searchedUpTo_ >= kLongestHeadEnd - 1 ? searchedUpTo_ - (kLongestHeadEnd - 1) : 0;
  if (buffer.size() <= from) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  examined_ += buffer.size() - from;
  searchedUpTo_ = buffer.size();
  for (std::size_t lineFeed = text.find('\n', from); lineFeed != text.npos; lineFeed = text.find('\n', lineFeed + 1)) {
    // The line end at `lineFeed` is followed by an empty line: LF or CR LF.
    std::size_t bodyStart = 0;
    if (lineFeed + 1 < text.size() && text[lineFeed + 1] == '\n') {
      bodyStart = lineFeed + 2;
    } else if (lineFeed + 2 < text.size() && text[lineFeed + 1] == '\r' && text[lineFeed + 2] == '\n') {
      bodyStart = lineFeed + 3;
    } else {
      continue;
    }
    const std::size_t headLength = lineFeed > 0 && text[lineFeed - 1] == '\r' ? lineFeed - 1 : lineFeed;
    return HeadEnd{headLength, bodyStart};
  }
  return std::nullopt;
}

std::size_t remainingBodyLength(const HTTPRequest& head, std::size_t surplus) {
  const std::int64_t length = parseContentLength(head.header("Content-Length"));
  // Decided before any surplus is looked at, and whether or not a body follows.
  if (length > static_cast<std::int64_t>(HTTPRequestLimits::maxBodyLength)) fail(HostHTTPServerError::Case::bodyTooLarge);
  if (length < 0) fail(HostHTTPServerError::Case::invalidRequest);
  // More than the declared body: a pipelined second request, or a body sent
  // without Content-Length. Either way the request is refused.
  if (surplus > static_cast<std::size_t>(length)) fail(HostHTTPServerError::Case::invalidRequest);
  return static_cast<std::size_t>(length) - surplus;
}

asio::awaitable<HTTPRequest> readRequest(HostStreamConnection connection, RequestReadOptions options) {
  TaskDeadline* const deadline = options.deadline;
  std::optional<HTTPRequest> request;
  std::exception_ptr failure;
  try {
    if (options.progressed) options.progressed();
    if (deadline) deadline->start(options.headDeadline);
    // The head, the blank line, and any bytes after it.
    std::vector<std::uint8_t> buffer;
    HeadTerminatorScanner scanner;
    std::size_t checked = 0;  // the bytes looked at for one no head may hold
    std::optional<HeadEnd> end;
    while (!(end = scanner.find(buffer))) {
      // Without a blank line every byte so far is the head's, or its end's:
      // one that no head may hold refuses it now, as waiting for the rest
      // would only hold the connection to its deadline.
      if (holdsByteNoHeadMayHold(buffer, checked)) fail(HostHTTPServerError::Case::invalidRequest);
      checked = buffer.size();
      // A head within the limit may still be followed by the first three
      // bytes of the blank line that ends it (CR LF CR), whose last byte is
      // still on its way. So the buffer may hold 65,539 bytes, plus at most
      // one receive.
      if (buffer.size() > HTTPRequestLimits::maxHeadLength + kLongestHeadEnd - 1) {
        fail(HostHTTPServerError::Case::requestTooLarge);
      }
      auto bytes = co_await connection.receive(1, kHeadReceiveSize);
      if (!bytes) fail(HostHTTPServerError::Case::invalidRequest);
      if (buffer.empty() && options.headStarted) options.headStarted();
      if (options.progressed) options.progressed();
      // A head that comes in one receive (nearly every one) is read as it came.
      if (buffer.empty()) {
        buffer = std::move(*bytes);
      } else {
        buffer.insert(buffer.end(), bytes->begin(), bytes->end());
      }
    }
    if (end->headLength > HTTPRequestLimits::maxHeadLength) fail(HostHTTPServerError::Case::requestTooLarge);

    const std::string_view head(reinterpret_cast<const char*>(buffer.data()), end->headLength);
    request = parseRequestHead(head);
    if (!request) fail(HostHTTPServerError::Case::invalidRequest);
    const std::size_t missing = remainingBodyLength(*request, buffer.size() - end->bodyStart);
    request->body.assign(buffer.begin() + static_cast<std::ptrdiff_t>(end->bodyStart), buffer.end());
    if (missing > 0) {
      if (deadline) deadline->start(options.bodyDeadline);
      auto rest = co_await readExactly(static_cast<std::int64_t>(missing), connection, options.progressed);
      request->body.insert(request->body.end(), rest.begin(), rest.end());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (deadline) {
    deadline->stop();
    // A limit that passed has cancelled the task's awaiting: it may await again.
    if (deadline->expired()) co_await asio::this_coro::reset_cancellation_state();
    // Past its limit, whatever the read then met is the limit's doing; a
    // request that came whole as the limit passed is served.
    if (deadline->expired() && failure) fail(HostHTTPServerError::Case::requestTimedOut);
  }
  if (failure) std::rethrow_exception(failure);
  if (options.requestReceived) options.requestReceived();
  co_return std::move(*request);
}

asio::awaitable<std::vector<std::uint8_t>> readExactly(std::int64_t count, HostStreamConnection connection,
                                                       std::function<void()> progressed) {
  std::vector<std::uint8_t> bytes;
  if (count <= 0) co_return bytes;
  const auto wanted = static_cast<std::size_t>(count);
  bytes.reserve(std::min(wanted, HTTPRequestLimits::maxBodyLength));
  while (bytes.size() < wanted) {
    // Never more than is missing, so no byte after the body leaves the connection.
    auto received = co_await connection.receive(1, wanted - bytes.size());
    if (!received || received->empty()) fail(HostHTTPServerError::Case::invalidRequest);
    if (progressed) progressed();
    bytes.insert(bytes.end(), received->begin(), received->end());
  }
  co_return bytes;
}

asio::awaitable<void> write(HTTPResponse response, HostStreamConnection connection, bool endOfStream,
                            std::function<void()> ended) {
  co_await connection.send(response.serialized(), endOfStream, std::move(ended));
}

}  // namespace tessaran
