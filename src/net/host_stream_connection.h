// host_stream_connection.h: one client connection, plain TCP, TLS or an
// in-memory pipe, behind one set of operations. Every byte the HTTP and
// WebSocket code reads or writes goes through it.
//
// HostStreamConnection is a small handle: copies refer to the same connection,
// which lives while any copy (or any operation in progress) holds it; the
// socket closes when the last one goes. Operations may be awaited from any
// executor; they run on the connection's own strand.
//
// Reads: one reader at a time (the request reader, then a WebSocket channel).
// Writes: any number of tasks may send. Each send is queued and written whole,
// one write in flight at a time, so frames from different tasks never
// interleave. The queue is bounded; a send that would overflow it fails at
// once instead of growing memory for a peer that does not read.
//
// Errors of the transport are thrown as std::system_error, unchanged. After a
// failed or cancelled write every later send fails with the same error: the
// peer may hold half a frame, so nothing may follow it.
//
//   auto bytes = co_await connection.receive(1, 65536);   // nullopt: the peer ended its stream
//   co_await connection.send(frame);                      // queued behind other senders
//   co_await connection.close();                          // graceful, bounded, never throws
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/async/deadline.h"

namespace tessaran {

// The address and port of a connection's peer.
struct NetworkEndpoint {
  std::string address;  // "192.168.1.20", "fe80::1%en0"
  std::uint16_t port = 0;

  // "192.168.1.20:4280", or "[::1]:4280" for IPv6.
  std::string debugDescription() const;
  bool operator==(const NetworkEndpoint&) const = default;
};

struct StreamSettings {
  // Sends that may wait behind the one in flight, and their bytes. A send to
  // an empty queue is always taken, whatever its size.
  std::size_t maxQueuedWrites = 256;
  std::size_t maxQueuedBytes = 16 * 1024 * 1024;
  // How long close() may take in all: queued writes, TLS close_notify and the
  // end of the stream. Past it the socket is closed at once.
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(3);
  // How long ending a stream may wait for the peer to end its own: a peer
  // that sent bytes nobody will read (read and dropped meanwhile), and, over
  // a client's TLS stream, the server's close_notify.
  std::chrono::nanoseconds peerEndTimeout = std::chrono::seconds(1);
  // Waits for the time limits above; empty means steadySleep().
  SleepFunction sleep;
};

// What a transport provides. Every member runs on executor(), a strand; the
// connection calls readSome() and writeAll()/finishWriting() at most once at
// a time each.
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;

  virtual asio::any_io_executor executor() const = 0;
  // Waits for at least `atLeast` bytes (at least one) or the end of the
  // stream and gives at most `atMost`. Empty means the stream ended with no
  // bytes; bytes that came with the end are given, and the next call gives
  // empty. Throws std::system_error on a transport failure.
  virtual asio::awaitable<std::vector<std::uint8_t>> readSome(std::size_t atLeast, std::size_t atMost) = 0;
  virtual asio::awaitable<std::error_code> writeAll(std::span<const std::uint8_t> bytes) = 0;
  // Ends this side's stream so that the peer reads the end (TLS: close_notify first).
  virtual asio::awaitable<std::error_code> finishWriting() = 0;
  // The bytes (none is allowed), then the end, as writeAll() and
  // finishWriting(); a transport may send the end with the last bytes.
  // `ended` (may be empty) is called once the bytes are out and before the
  // end can reach the peer (a peer that read the end finds it called), and
  // before any wait for the peer's end.
  virtual asio::awaitable<std::error_code> writeAndFinish(std::span<const std::uint8_t> bytes,
                                                          const std::function<void()>& ended);
  // Closes the transport now; operations in progress complete with an error.
  virtual void abort() noexcept = 0;
  virtual std::optional<NetworkEndpoint> remoteEndpoint() const = 0;
};

class HostStreamConnection {
 public:
  HostStreamConnection(std::shared_ptr<StreamTransport> transport, StreamSettings settings = {});

  // One receive: nothing only when the peer ended its stream and no bytes came
  // with the end. Throws the transport's error.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive(std::size_t atLeast, std::size_t atMost) const;

  // Writes all the bytes (none is allowed) after the sends queued before;
  // returns once the transport has taken them. With endOfStream the stream
  // ends with them (over TLS, close_notify goes in the same packet as their
  // last record), the peer then reads the end of the stream and later sends
  // fail; if the peer sent bytes nobody read, the send returns once it ends
  // its own stream too (within settings.peerEndTimeout); `ended` (may be
  // empty) is called as soon as the bytes are out, before the end can reach
  // the peer and before that wait. Throws the transport's error, or
  // no_buffer_space when the write queue is full.
  asio::awaitable<void> send(std::vector<std::uint8_t> bytes, bool endOfStream = false,
                             std::function<void()> ended = {}) const;

  // Ends the stream gracefully (queued writes, TLS close_notify, then the end
  // of the stream) within settings.closeTimeout, else closes the socket at
  // once. Never throws; harmless when the peer is gone.
  asio::awaitable<void> close() const;

  // Closes the socket now, from any thread; pending receives and sends fail.
  void abort() const;

  // The strand every operation runs on. Work awaited there (a whole request
  // read, say) calls the connection without a hop to it and back.
  asio::any_io_executor executor() const;

  std::optional<NetworkEndpoint> remoteEndpoint() const;
  // The peer's endpoint for log lines, "unknown" when there is none.
  std::string remoteDescription() const;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tessaran
