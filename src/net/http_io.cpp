#include "net/http_io.h"

#include <string_view>

#include "net/host_http_server_error.h"

namespace tessaran {

namespace {

// The longest blank line after a head's last line: CR LF CR LF.
constexpr std::size_t kLongestHeadEnd = 4;
// Bytes one receive may deliver while the head is read.
constexpr std::size_t kHeadReceiveSize = 65536;

[[noreturn]] void fail(HostHTTPServerError::Case errorCase) { throw HostHTTPServerError(errorCase); }

struct ReceivedHead {
  std::vector<std::uint8_t> buffer;  // the head, the blank line, and any bytes after it
  HeadEnd end;
};

asio::awaitable<ReceivedHead> receiveHead(HostStreamConnection connection, const std::function<void()>& started) {
  ReceivedHead received{{}, {}};
  auto& buffer = received.buffer;
  HeadTerminatorScanner scanner;
  while (true) {
    if (auto end = scanner.find(buffer)) {
      received.end = *end;
      co_return received;
    }
    // Without a terminator the buffer may hold one full head's worth, plus
    // at most one receive: 131,072 bytes.
    if (buffer.size() > HTTPRequestLimits::maxHeadLength) fail(HostHTTPServerError::Case::requestTooLarge);
    auto bytes = co_await connection.receive(1, kHeadReceiveSize);
    if (!bytes) fail(HostHTTPServerError::Case::invalidRequest);
    if (buffer.empty() && started) started();
    buffer.insert(buffer.end(), bytes->begin(), bytes->end());
  }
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
  if (!options.sleep) options.sleep = steadySleep();
  auto received = co_await withDeadline(receiveHead(connection, options.headStarted), options.headDeadline, options.sleep);
  if (!received) fail(HostHTTPServerError::Case::requestTimedOut);
  const std::size_t headLength = received->end.headLength;
  if (headLength > HTTPRequestLimits::maxHeadLength) fail(HostHTTPServerError::Case::requestTooLarge);

  const std::string_view head(reinterpret_cast<const char*>(received->buffer.data()), headLength);
  auto request = parseRequestHead(head);
  if (!request) fail(HostHTTPServerError::Case::invalidRequest);

  const std::size_t bodyStart = received->end.bodyStart;
  const std::size_t missing = remainingBodyLength(*request, received->buffer.size() - bodyStart);
  request->body.assign(received->buffer.begin() + static_cast<std::ptrdiff_t>(bodyStart), received->buffer.end());
  if (missing > 0) {
    const auto count = static_cast<std::int64_t>(missing);
    auto rest = co_await withDeadline(readExactly(count, connection), options.bodyDeadline, options.sleep);
    if (!rest) fail(HostHTTPServerError::Case::requestTimedOut);
    request->body.insert(request->body.end(), rest->begin(), rest->end());
  }
  if (options.requestReceived) options.requestReceived();
  co_return std::move(*request);
}

asio::awaitable<std::vector<std::uint8_t>> readExactly(std::int64_t count, HostStreamConnection connection) {
  std::vector<std::uint8_t> bytes;
  if (count <= 0) co_return bytes;
  const auto wanted = static_cast<std::size_t>(count);
  bytes.reserve(std::min(wanted, HTTPRequestLimits::maxBodyLength));
  while (bytes.size() < wanted) {
    // Never more than is missing, so no byte after the body leaves the connection.
    auto received = co_await connection.receive(1, wanted - bytes.size());
    if (!received || received->empty()) fail(HostHTTPServerError::Case::invalidRequest);
    bytes.insert(bytes.end(), received->begin(), received->end());
  }
  co_return bytes;
}

asio::awaitable<void> write(HTTPResponse response, HostStreamConnection connection, bool endOfStream,
                            std::function<void()> ended) {
  co_await connection.send(response.serialized(), endOfStream, std::move(ended));
}

}  // namespace tessaran
