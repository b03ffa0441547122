// Arbitrary bytes into the HTTP request reader on an in-memory connection
// that delivers the input in receives of a size picked by the first byte: the
// framing across receives, which the request_head target does not see.
// Besides the sanitizers' checks: a request the reader returns has a body of
// exactly its Content-Length, and the reader never keeps more than its limits
// allow.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_request_checks.h"
#include "net/host_http_server_error.h"
#include "net/http_io.h"
#include "net/memory_stream.h"

namespace {

using namespace tessaran;
using fuzz::check;
using fuzz::checkParsedRequest;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;

  // One context for the whole run: making its reactor per input would cost
  // more than the input itself.
  static asio::io_context io;
  io.restart();
  auto pipe = makeMemoryStreamPair(io.get_executor());
  // Tiny receives cost a resumption each and clients rarely send them, so
  // they get one first byte in 64; most inputs arrive in one piece. The pure
  // steps are fuzzed at full speed by the request_head target.
  const std::uint8_t pick = data[0];
  const std::size_t chunkLimit = pick < 2 ? 1 : pick < 4 ? 3 : pick < 16 ? 16 : pick < 64 ? 97 : 65536;
  pipe.serverEndpoint->setReceiveChunkLimit(chunkLimit);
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
    checkParsedRequest(*request);
    const auto length = parseContentLength(request->header("Content-Length"));
    check(length >= 0 && static_cast<std::size_t>(length) == request->body.size());
    check(request->body.size() <= HTTPRequestLimits::maxBodyLength);
  }
  return 0;
}
