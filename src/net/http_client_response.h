// http_client_response.h: the client side of an HTTP/1.1 exchange: the
// bytes of a request as the client sends it, and a strict, incremental
// parser of the response that comes back.
//
// A request carries the framing fields Host, Content-Length (with a body, or
// on a POST) and Connection: close, then the caller's fields as given: one
// connection per request, so nothing is pipelined and nothing is kept alive.
//
// The parser takes bytes as they arrive (feed) and the end of the stream
// (finish), and refuses rather than guesses: a head of at most 64 KiB with a
// valid status line and field lines; a body framed by Content-Length, by
// chunked transfer coding, or by the end of the stream, never by two of them
// at once. A 2xx body may reach 16 MiB; of any other answer only the first
// 64 KiB are kept (the rest is not read). Every refusal is an
// HTTPResponseError. Pure and single-threaded; the fuzz target drives it
// directly.
//
//   HTTPResponseParser parser({.headRequest = false});
//   while (!parser.feed(bytesFromSocket)) ...;   // or parser.finish() at the end of the stream
//   HTTPClientResponse response = parser.take();
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/typed_error.h"

namespace tessaran {

struct HTTPClientRequest {
  std::string method;  // "GET", "HEAD", "POST", "DELETE"
  std::string target;  // origin form: path and query, as the URL gives them
  std::string host;    // the Host field: host (IPv6 in brackets) and ":port" when not the scheme's default
  // Sent after the framing fields, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::vector<std::uint8_t>> body;

  // Throws HTTPResponseError::Case::invalidRequest when a method, target,
  // host or field would break the head (CR, LF, NUL, a space in the target,
  // a name that is not a token).
  std::vector<std::uint8_t> serialized() const;
};

struct HTTPClientResponse {
  int status = 0;
  std::string reason;
  // Names as received; a repeated field (other than the framing ones) is
  // joined with ", " in arrival order.
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> body;
  // Only for answers outside 2xx: more body followed what was kept.
  bool bodyTruncated = false;

  // The value of the field whose name matches ignoring letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HTTPResponseLimits {
  static constexpr std::size_t maxHeadLength = 65536;             // bytes before the blank line
  static constexpr std::size_t maxHeaderFields = 100;
  static constexpr std::size_t maxSuccessBody = 16 * 1024 * 1024;  // 2xx bodies
  static constexpr std::size_t maxKeptErrorBody = 65536;          // what is kept of other bodies
  static constexpr std::size_t maxChunkLine = 4096;               // a chunk size line with its extensions
};

enum class HTTPResponseErrorCase {
  invalidRequest = 1,  // the request could not be written safely
  malformedResponse = 2,
  headTooLarge = 3,
  bodyTooLarge = 4,
  truncated = 5,  // the stream ended inside the head or a framed body
};

class HTTPResponseError : public TypedError<HTTPResponseErrorCase> {
 public:
  explicit HTTPResponseError(Case errorCase);
};

struct HTTPResponseHead {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;

  std::optional<std::string> header(std::string_view name) const;
};

// The head's bytes without the terminating blank line, or nothing on any
// violation: a status line "HTTP/1.x NNN reason" (status 100...599), field
// lines of a token name and a value without controls (tabs allowed), at most
// maxHeaderFields fields, no repeated Content-Length or Transfer-Encoding.
std::optional<HTTPResponseHead> parseResponseHead(std::string_view head);

class HTTPResponseParser {
 public:
  struct Options {
    // The answer to a HEAD request has no body, whatever its fields say.
    bool headRequest = false;
    std::size_t maxSuccessBody = HTTPResponseLimits::maxSuccessBody;
    std::size_t maxKeptErrorBody = HTTPResponseLimits::maxKeptErrorBody;
  };

  HTTPResponseParser() : HTTPResponseParser(Options{}) {}
  explicit HTTPResponseParser(Options options);

  // Takes the next bytes; true once the response is complete (bytes after
  // its end are ignored). Throws HTTPResponseError.
  bool feed(std::span<const std::uint8_t> bytes);
  // The peer ended its stream: completes a body framed by the end of the
  // stream; throws `truncated` when the head or a framed body is unfinished.
  void finish();

  bool complete() const { return state_ == State::done; }
  // Whether any byte of the response arrived.
  bool started() const { return started_; }
  // The response once complete.
  HTTPClientResponse take() { return std::move(response_); }

 private:
  enum class State { head, fixedBody, chunkSize, chunkData, chunkDataEnd, trailers, untilClose, done };

  void startBody();
  // Appends body bytes within the limits; true when the kept part is full.
  bool appendBody(std::span<const std::uint8_t> bytes);
  void finishBody();
  std::size_t feedChunked(std::span<const std::uint8_t> bytes);

  Options options_;
  State state_ = State::head;
  bool started_ = false;
  std::vector<std::uint8_t> headBuffer_;
  std::size_t headSearchedUpTo_ = 0;
  std::size_t remaining_ = 0;  // fixedBody and chunkData
  std::string line_;           // chunk size, chunk end and trailer lines
  std::size_t trailerBytes_ = 0;
  HTTPClientResponse response_;
};

}  // namespace tessaran
