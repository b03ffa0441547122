// The wire layer's per-request and per-frame costs: parsing a typical
// authorised request head (with and without copying its texts out), writing a JSON response, and the WebSocket frame
// codec on a 1 KiB masked frame.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/json/json_writer.h"
#include "models/command_envelope.h"
#include "net/http_io.h"
#include "net/memory_stream.h"
#include "net/websocket_frame.h"
#include "net_bench_requests.h"

namespace tessaran {
namespace {

void ParseRequestHead(benchmark::State& state) {
  const std::string_view head(kAuthorisedRequest.data(), kAuthorisedRequest.find("\r\n\r\n"));
  for (auto _ : state) benchmark::DoNotOptimize(parseRequestHead(head));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(ParseRequestHead);

// The parse alone: views into the head, nothing copied out (as
// HttpParserParseOnly builds no output either).
void ParseRequestHeadViews(benchmark::State& state) {
  const std::string_view head(kAuthorisedRequest.data(), kAuthorisedRequest.find("\r\n\r\n"));
  HTTPRequestHead parsed;
  for (auto _ : state) {
    if (!parsed.parse(head)) state.SkipWithError("the head was refused");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(ParseRequestHeadViews);

// The whole reader over an in-memory connection: receive, terminator
// search, parse and body, with the deadline race around the head.
void ReadRequestFromConnection(benchmark::State& state) {
  asio::io_context io;
  const std::vector<std::uint8_t> bytes(kAuthorisedRequest.begin(), kAuthorisedRequest.end());
  for (auto _ : state) {
    auto pipe = makeMemoryStreamPair(io.get_executor());
    asio::co_spawn(io, pipe.client.send(bytes), asio::detached);
    asio::co_spawn(io, readRequest(pipe.server), [](std::exception_ptr, HTTPRequest request) {
      benchmark::DoNotOptimize(request);
    });
    io.restart();
    io.run();
  }
}
BENCHMARK(ReadRequestFromConnection);

void SerialiseJsonResponse(benchmark::State& state) {
  const CommandAck ack{.ts = 1733990400123, .ok = true, .message = "Command completed."};
  for (auto _ : state) {
    const std::string body = json::encodeText(ack);
    HTTPResponse response{.status = HTTPResponse::Status::ok,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = {body.begin(), body.end()}};
    benchmark::DoNotOptimize(response.serialized());
  }
}
BENCHMARK(SerialiseJsonResponse);

const std::array<std::uint8_t, 4> kKey = {0x37, 0xFA, 0x21, 0x3D};

void DecodeMaskedFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(1024, 0x5A);
  const auto frame = WebSocketFrameEncoder::encode(WebSocketOpcode::binary, payload, kKey);
  for (auto _ : state) {
    std::vector<std::uint8_t> buffer = frame;
    benchmark::DoNotOptimize(WebSocketFrameDecoder::decode(buffer, 65536));
  }
}
BENCHMARK(DecodeMaskedFrame);

void EncodeMaskedFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(1024, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(WebSocketFrameEncoder::encode(WebSocketOpcode::binary, payload, kKey));
}
BENCHMARK(EncodeMaskedFrame);

// A client frame with a fresh key from the system's random source.
void EncodeMaskedFrameWithRandomKey(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(1024, 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(WebSocketFrameEncoder::encode(WebSocketOpcode::binary, payload, WebSocketRole::client));
  }
}
BENCHMARK(EncodeMaskedFrameWithRandomKey);

void EncodeServerFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(1024, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(WebSocketFrameEncoder::encode(WebSocketOpcode::binary, payload));
}
BENCHMARK(EncodeServerFrame);

}  // namespace
}  // namespace tessaran
