// memory_stream.h: two connected in-memory stream endpoints, for tests of the
// code above the stream connection (request reading, WebSocket channels).
// Built into net_testing, which only tests, benchmarks and fuzz targets link.
//
// What one side sends the other receives, in order; ending one side's stream
// is read as the end by the other. Each endpoint also lets a test shape what
// its connection sees: how many bytes one receive may deliver, a receive that
// fails, sends that stall as if the peer stopped reading, and the remote
// endpoint. Both endpoints share one strand; call the test controls while the
// io_context is not running, or from that strand.
//
//   auto pipe = makeMemoryStreamPair(io.get_executor());
//   pipe.serverEndpoint->setReceiveChunkLimit(1);  // one byte per receive
//   co_await pipe.client.send(bytesOf("GET / HTTP/1.1\r\n\r\n"));
//   auto request = co_await readRequest(pipe.server);
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "net/host_stream_connection.h"

namespace tessaran {

class MemoryStreamEndpoint;

struct MemoryStreamPair {
  HostStreamConnection client;
  HostStreamConnection server;
  std::shared_ptr<MemoryStreamEndpoint> clientEndpoint;
  std::shared_ptr<MemoryStreamEndpoint> serverEndpoint;
};

MemoryStreamPair makeMemoryStreamPair(const asio::any_io_executor& executor, StreamSettings settings = {});

class MemoryStreamEndpoint final : public StreamTransport {
 public:
  struct Shared;
  MemoryStreamEndpoint(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

  // At most this many bytes per receive (at least the receive's minimum).
  void setReceiveChunkLimit(std::size_t limit);
  // The next receive fails with this error.
  void failNextReceive(std::error_code error);
  // While held, sends do not complete, as when the peer stops reading.
  void holdSends(bool held);
  void setRemoteEndpoint(std::optional<NetworkEndpoint> endpoint);
  // The (atLeast, atMost) of every receive so far.
  std::vector<std::pair<std::size_t, std::size_t>> receiveRequests() const;
  // Bytes sent to this endpoint and not received yet.
  std::size_t unreadByteCount() const;
  // Whether this side's stream has ended (a send with endOfStream, or close()).
  bool writingEnded() const;
  bool aborted() const;

  asio::any_io_executor executor() const override;
  asio::awaitable<std::vector<std::uint8_t>> readSome(std::size_t atLeast, std::size_t atMost) override;
  asio::awaitable<std::error_code> writeAll(std::span<const std::uint8_t> bytes) override;
  asio::awaitable<std::error_code> finishWriting() override;
  void abort() noexcept override;
  std::optional<NetworkEndpoint> remoteEndpoint() const override;

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

}  // namespace tessaran
