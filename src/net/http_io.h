// http_io.h: reading one request from a connection and writing a response.
//
// readRequest() reads exactly the head, the blank line (CR LF or a bare LF,
// as the head's lines end) and Content-Length body bytes, never a byte more,
// within the size limits of HTTPRequestLimits and two time limits, which
// the reading task's deadline keeps: the head must arrive within
// headDeadline of the start and the body within bodyDeadline of the head.
// A head that can no longer be valid, over the size limit or holding a byte
// no head may hold, is refused as soon as its bytes show it, not at its end
// or its deadline. Every failure is a HostHTTPServerError (requestTimedOut
// past a limit) except the connection's own receive errors, which pass
// unchanged; the caller answers and closes the connection. No partly read
// request is ever returned.
//
//   HTTPRequest request = co_await readRequest(connection, {.deadline = &deadline});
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
  // The reading task's deadline (the task was spawned with its slot), which
  // keeps both limits and is stopped when the read ends; none: no limit.
  TaskDeadline* deadline = nullptr;
  // Called once, when the head's first bytes are in.
  std::function<void()> headStarted;
  // Called when the read begins (before the head's time limit starts) and
  // each time bytes of the request, head or body, arrive: the moments the
  // request last moved on.
  std::function<void()> progressed;
  // Called once the whole request (head and body) is read and valid, just
  // before it is returned: from then on the server counts the connection as
  // one being served, never as one still opening that it may close to make room.
  std::function<void()> requestReceived;
};

asio::awaitable<HTTPRequest> readRequest(HostStreamConnection connection, RequestReadOptions options = {});

// Exactly `count` bytes, each receive asking for no more than is missing;
// `progressed` is called after each that brought bytes. Throws
// HostHTTPServerError invalidRequest when the stream ends first.
asio::awaitable<std::vector<std::uint8_t>> readExactly(std::int64_t count, HostStreamConnection connection,
                                                       std::function<void()> progressed = {});

// The serialised response in one send; with endOfStream the stream ends with
// it, and `ended` is called once both are out (HostStreamConnection::send).
asio::awaitable<void> write(HTTPResponse response, HostStreamConnection connection, bool endOfStream = false,
                            std::function<void()> ended = {});

// The body rule of a parsed head: the bytes still to read when `surplus`
// bytes followed the head's blank line. Throws HostHTTPServerError
// bodyTooLarge for a Content-Length over the limit (decided before the
// surplus is looked at) and invalidRequest for an unusable Content-Length or
// a surplus beyond it (a pipelined request, or a body sent without a length).
std::size_t remainingBodyLength(const HTTPRequest& head, std::size_t surplus);

// Where a head ends in a buffer: the head's bytes, then the blank line that
// ends it, then whatever followed.
struct HeadEnd {
  std::size_t headLength;  // the head without its last line end
  std::size_t bodyStart;   // the first byte after the blank line
  bool operator==(const HeadEnd&) const = default;
};

// Finds the blank line that ends a head in a buffer that only grows at its
// end. A line ends at CR LF or a bare LF, as the head's parser reads them, so
// the head ends at the first line end followed by an empty line: CR LF CR LF,
// LF LF, CR LF LF or LF CR LF. Each search resumes where the previous one
// stopped, so a client sending one byte at a time costs linear, not
// quadratic, time.
class HeadTerminatorScanner {
 public:
  // The end of the head in `buffer`, which must start with the bytes of the
  // previous calls.
  std::optional<HeadEnd> find(std::span<const std::uint8_t> buffer);
  // Bytes compared so far, over all calls.
  std::size_t examinedBytes() const { return examined_; }

 private:
  std::size_t searchedUpTo_ = 0;
  std::size_t examined_ = 0;
};

}  // namespace tessaran
