// The wire layer's per-request and per-frame costs: parsing a typical
// authorised request head, writing a JSON response, and the WebSocket frame
// codec on a 1 KiB masked frame.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "models/command_envelope.h"
#include "models/json/json_writer.h"
#include "net/http_io.h"
#include "net/memory_stream.h"
#include "net/websocket_frame.h"

namespace tessaran {
namespace {

// About 400 bytes: what a paired phone sends to start a stream.
const std::string kAuthorisedRequest =
    "POST /v1/simulators/4F2A9C1E-8B3D-4E5F-A6B7-C8D9E0F1A2B3/sessions HTTP/1.1\r\n"
    "Host: 192.168.1.20:4280\r\n"
    "Authorization: Bearer q7Xf3kLm9Pz2Rt8Wv4Yb6Nc1Hd5Js0Ga-_QeUiOpAs\r\n"
    "Content-Type: application/json\r\n"
    "Accept: application/json\r\n"
    "User-Agent: Tessaran/1.4 (iPhone; iOS 18.2)\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "X-Request-ID: 5b1f3c2e-9a7d-4c1b-8e6f-2d3a4b5c6d7e\r\n"
    "Content-Length: 2\r\n"
    "\r\n"
    "{}";

void ParseRequestHead(benchmark::State& state) {
  const std::string_view head(kAuthorisedRequest.data(), kAuthorisedRequest.find("\r\n\r\n"));
  for (auto _ : state) benchmark::DoNotOptimize(parseRequestHead(head));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(ParseRequestHead);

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
