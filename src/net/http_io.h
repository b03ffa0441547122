// http_io.h: reading one request from a connection and writing a response.
//
// readRequest() reads exactly the head, the blank line and Content-Length
// body bytes, never a byte more, within the size limits of HTTPRequestLimits
// and two time limits: the head must arrive within headDeadline of the start
// and the body within bodyDeadline of the head. Every failure is a
// HostHTTPServerError (requestTimedOut past a deadline) except the
// connection's own receive errors, which pass unchanged; the caller answers
// and closes the connection. No partly read request is ever returned.
//
//   HTTPRequest request = co_await readRequest(connection);
//   co_await write(response, connection, true);   // the answer, then the end
//   co_await connection.close();                  // (already ended: at once)
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <span>
#include <vector>

#include "base/async/deadline.h"
#include "net/host_stream_connection.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tessaran {

struct RequestReadOptions {
  // A client that sends slowly, or never finishes, must not hold a socket
  // and its buffer for ever.
  std::chrono::nanoseconds headDeadline = std::chrono::seconds(10);
  std::chrono::nanoseconds bodyDeadline = std::chrono::seconds(30);
  SleepFunction sleep;  // empty: steadySleep()
  // Called once the whole request (head and body) is read and valid, just
  // before it is returned: from then on the server counts the connection as
  // one being served, never as one still opening that it may close to make room.
  std::function<void()> requestReceived;
};

asio::awaitable<HTTPRequest> readRequest(HostStreamConnection connection, RequestReadOptions options = {});

// Exactly `count` bytes, each receive asking for no more than is missing.
// Throws HostHTTPServerError invalidRequest when the stream ends first.
asio::awaitable<std::vector<std::uint8_t>> readExactly(std::int64_t count, HostStreamConnection connection);

// The serialised response in one send; with endOfStream the stream ends with
// it (HostStreamConnection::send).
asio::awaitable<void> write(HTTPResponse response, HostStreamConnection connection, bool endOfStream = false);

// The body rule of a parsed head: the bytes still to read when `surplus`
// bytes followed the head's blank line. Throws HostHTTPServerError
// bodyTooLarge for a Content-Length over the limit (decided before the
// surplus is looked at) and invalidRequest for an unusable Content-Length or
// a surplus beyond it (a pipelined request, or a body sent without a length).
std::size_t remainingBodyLength(const HTTPRequest& head, std::size_t surplus);

// Finds the blank line (CR LF CR LF) that ends a head in a buffer that only
// grows at its end. Each search resumes where the previous one stopped, so a
// client sending one byte at a time costs linear, not quadratic, time.
class HeadTerminatorScanner {
 public:
  // The offset of the terminator in `buffer`, which must start with the
  // bytes of the previous calls.
  std::optional<std::size_t> find(std::span<const std::uint8_t> buffer);
  // Bytes compared so far, over all calls.
  std::size_t examinedBytes() const { return examined_; }

 private:
  std::size_t searchedUpTo_ = 0;
  std::size_t examined_ = 0;
};

}  // namespace tessaran
