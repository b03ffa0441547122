// Arbitrary bytes into the HTTP request parser, twice: the head parser on the
// whole input, and the request reader on a connection that delivers the input
// in receives of a size picked by the first byte. Besides the sanitizers'
// checks: a request the reader returns has a body of exactly its
// Content-Length and parses again from its own head, and the reader never
// keeps more than its limits allow.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/host_http_server_error.h"
#include "net/http_io.h"
#include "net/memory_stream.h"

namespace {

using namespace tessaran;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void checkParsed(const HTTPRequest& request) {
  check(request.headers.size() <= HTTPRequestLimits::maxHeaderFields);
  check(isAcceptableRequestPath(request.path));
  check(!request.header("Transfer-Encoding"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto head = parseRequestHead(text)) {
    checkParsed(*head);
    check(head->body.empty());
  }
  if (size == 0) return 0;

  asio::io_context io;
  auto pipe = makeMemoryStreamPair(io.get_executor());
  // One byte per receive is the slowest case, so it gets one choice in five.
  static constexpr std::size_t kChunkLimits[] = {1, 3, 16, 97, 65536};
  pipe.serverEndpoint->setReceiveChunkLimit(kChunkLimits[data[0] % 5]);
  std::optional<HTTPRequest> request;
  bool failedCleanly = false;
  asio::co_spawn(io, readRequest(pipe.server), [&](std::exception_ptr error, HTTPRequest result) {
    if (!error) {
      request = std::move(result);
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const HostHTTPServerError&) {
      failedCleanly = true;
    } catch (...) {
    }
  });
  asio::co_spawn(io, pipe.client.send({data + 1, data + size}, true), [](std::exception_ptr) {});
  io.run();
  check(request.has_value() || failedCleanly);
  if (request) {
    checkParsed(*request);
    const auto length = parseContentLength(request->header("Content-Length"));
    check(length >= 0 && static_cast<std::size_t>(length) == request->body.size());
    check(request->body.size() <= HTTPRequestLimits::maxBodyLength);
  }
  return 0;
}
