// Control socket round trip: send() to its acknowledgement over loopback TLS
// against an in-process peer (the server side of src/net's codec) that
// acknowledges each command at once; one command in flight.
//
//   build/bench/bench/client/tessaran_bench_client_control
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <thread>

#include "bench_support.h"
#include "client/control_websocket_receiver.h"
#include "client/http_json_coders.h"
#include "net/websocket_frame.h"
#include "net/websocket_upgrade.h"

namespace tessaran {
namespace {

using Clock = std::chrono::steady_clock;
// Hands an error back as a value instead of throwing it, so a peer that disconnects ends the
// coroutine with a plain co_return.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Answers the upgrade, pongs every ping and acknowledges every command.
asio::awaitable<void> acknowledge(bench::TLSStream& stream, std::string received) {
  // The server calls this only once the blank line has arrived, so the search succeeds; the 4
  // skips the "\r\n\r\n" itself.
  const auto headEnd = received.find("\r\n\r\n") + 4;
  // 19 is the length of "Sec-WebSocket-Key: ". The match is case-sensitive, so it depends on the
  // client spelling the header exactly this way.
  const auto keyAt = received.find("Sec-WebSocket-Key: ") + 19;
  const std::string key = received.substr(keyAt, received.find("\r\n", keyAt) - keyAt);
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + WebSocketUpgrade::acceptValue(key) + "\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(answer), kTuple);
  // A read may have brought in bytes past the request head; they are the start of the first frame
  // and must go to the decoder, or the stream would lose its framing.
  std::vector<std::uint8_t> buffer(received.begin() + static_cast<std::ptrdiff_t>(headEnd), received.end());
  char chunk[4096];
  for (;;) {
    std::optional<WebSocketFrame> frame;
    try {
      // Nothing in this loop erases from `buffer`: the decoder has to take a finished frame's
      // bytes out itself, and an empty result means that more bytes are needed.
      frame = WebSocketFrameDecoder::decode(buffer, 65536, WebSocketRole::server);
    } catch (...) {
      co_return;
    }
    if (!frame) {
      auto [error, count] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
      if (error) co_return;
      buffer.insert(buffer.end(), chunk, chunk + count);
      continue;
    }
    std::vector<std::uint8_t> reply;
    if (frame->opcode == WebSocketOpcode::ping) {
      reply = WebSocketFrameEncoder::encode(WebSocketOpcode::pong, frame->payload, WebSocketRole::server);
    } else if (frame->opcode == WebSocketOpcode::text) {
      const auto envelope = decodeJSONBody<CommandEnvelope>(frame->payload);
      // The acknowledgement carries the command's own `ts` back; the benchmark gives every command
      // a new one.
      const auto ack = encodeJSONBody(CommandAck{.ts = envelope.ts, .ok = true});
      reply = WebSocketFrameEncoder::encode(WebSocketOpcode::text, ack, WebSocketRole::server);
    } else {
      // Any other opcode, a close included, ends the conversation; the server then drops the
      // stream.
      co_return;
    }
    co_await asio::async_write(stream, asio::buffer(reply), kTuple);
  }
}

// The peer is declared first and so destroyed last, after the receiver and the session that talk
// to it.
void BM_ControlSendToAck(benchmark::State& state) {
  bench::LoopbackTLSServer peer(acknowledge);
  asio::io_context context;
  // Without the guard, run() could find no work and return before the first co_spawn, and the
  // get() on that future would then wait forever.
  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  auto session = std::make_shared<WebSocketSession>(
      WebSocketSessionKey{.fingerprint = peer.fingerprint(), .timeoutSeconds = 10, .networkServiceTypeRaw = 6},
      HTTPTransportSettings{});
  WebSocketRequest request{.url = *URL::parse("wss://127.0.0.1:" + std::to_string(peer.port()) + "/v1/simulators/B/command")};
  auto receiver = ControlWebSocketReceiver::create(context.get_executor(), request, session, std::chrono::seconds(8));
  // The TLS handshake and the upgrade finish here, before any timing; get() rethrows a failure to
  // connect.
  asio::co_spawn(context, receiver->connect(), asio::use_future).get();
  std::vector<double> microseconds;
  std::int64_t ts = 0;
  for (auto _ : state) {
    CommandEnvelope envelope{.ts = ++ts, .udid = "B", .payload = CommandPayload::tap({.x = 0.5, .y = 0.5})};
    const auto start = Clock::now();
    // get() blocks until the acknowledgement is in, which keeps one command in flight. The time
    // includes the hand-over to the runner thread and the wake-up of this one.
    benchmark::DoNotOptimize(asio::co_spawn(context, receiver->send(envelope), asio::use_future).get());
    microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Closing needs the runner thread, so it comes before the context is stopped. The join must
  // follow the stop and precede the end of the scope: destroying a joinable std::thread terminates
  // the process.
  asio::co_spawn(context, receiver->close(), asio::use_future).get();
  work.reset();
  context.stop();
  runner.join();
  std::sort(microseconds.begin(), microseconds.end());
  // With the 2000 iterations fixed below, these are the sorted samples at index 1000 and 1980.
  state.counters["p50_us"] = microseconds[microseconds.size() / 2];
  state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}
BENCHMARK(BM_ControlSendToAck)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace tessaran


