// socket_stream.h: HostStreamConnection over a connected TCP socket or an
// established TLS stream (asio::ssl on OpenSSL 3). The listener or the client
// connects, and for TLS completes the handshake, before wrapping.
//
// A TLS peer that closes its socket without close_notify reads as the end of
// the stream, like a clean close: HTTP and WebSocket frame their own messages,
// so truncation is caught there.
//
// Ending the stream of an accepted connection (TCP, or ServerTLSSocket) sends
// close_notify in the same packet as the last bytes and then ends the TCP
// stream, without waiting for the peer's close_notify; the sender learns
// that its bytes are out before the end goes (see writeAndFinish). Only a peer that sent
// bytes nobody read is waited for: closing a socket over unread bytes resets
// the connection, and a reset can destroy the answer before the peer has read
// it, so those bytes are read and dropped until the peer ends its stream too
// (within settings.peerEndTimeout). A client's TLS stream (asio::ssl::stream)
// sends close_notify on its own and waits for the server's, within the same
// limit.
//
//   auto connection = makeTLSConnection(std::move(stream));  // handshake done
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "net/host_stream_connection.h"

namespace tessaran {

// A server's TLS session on an accepted TCP socket. OpenSSL reads from and
// writes to buffers of this object, which the socket fills and empties with
// the event loop's ordinary reads and writes: no buffer is zero-filled and
// nothing is copied twice, unlike asio::ssl::stream. The TLS settings are the
// context's. Every member runs on the socket's executor, one task at a time;
// a read and a write may be in progress together.
class ServerTLSSocket {
 public:
  // Throws std::system_error when OpenSSL cannot make the session.
  ServerTLSSocket(asio::ip::tcp::socket socket, asio::ssl::context& context);
  ~ServerTLSSocket();
  ServerTLSSocket(const ServerTLSSocket&) = delete;
  ServerTLSSocket& operator=(const ServerTLSSocket&) = delete;

  // Throws std::system_error with the error asio::ssl::stream would give.
  asio::awaitable<void> handshake();
  // At least one byte, or an error: eof after the peer's close_notify,
  // stream_truncated when the socket ended without one.
  asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(std::uint8_t* into, std::size_t capacity);
  // Waits until the session has bytes to give (or the stream ends or fails),
  // without a read buffer of the caller's.
  asio::awaitable<std::error_code> awaitData();
  // What follows a write's records: nothing; another write at once, for
  // which the kernel holds them back (MSG_MORE), so that both share a send;
  // or close_notify, in the same send (with no bytes, it goes alone), the
  // peer's not waited for.
  enum class After { nothing, moreAtOnce, closeNotify };
  // The first write also carries the peer's session ticket, in the same send.
  asio::awaitable<std::error_code> writeAll(std::span<const std::uint8_t> bytes, After after = After::nothing);

  asio::ip::tcp::socket& socket() { return socket_; }

  // Called each time a read of the socket brings the peer's bytes (on the
  // socket's executor).
  void onPeerBytes(std::function<void()> handler) { peerBytes_ = std::move(handler); }

  class Buffers;

 private:
  // `flush`: false leaves the records the operation made for a later one to send.
  template <class Operation>
  asio::awaitable<std::pair<std::error_code, int>> perform(Operation operation, bool flush = true);
  // `tryFirst`: false when the peer's next bytes answer records just sent.
  asio::awaitable<std::error_code> fill(bool tryFirst = true);
  // `flags`: the first send's (MSG_MORE).
  asio::awaitable<std::error_code> flush(int flags = 0);

  asio::ip::tcp::socket socket_;
  std::unique_ptr<Buffers> buffers_;
  SSL* ssl_ = nullptr;
  std::function<void()> peerBytes_;
};

// Tells asio what it cannot know of a socket fresh from accept(), so that it
// spends no system call on either: its descriptor is no duplicate, so closing
// it takes it out of the event loop's epoll set, and asio need not delete it
// from the set first (as it does for every descriptor it is handed, which may
// be a dup()); and with `nonBlocking` (accepted with SOCK_NONBLOCK) it is in
// non-blocking mode already, as non_blocking() then says. Call it right after
// the socket is assigned its descriptor, before any operation.
void adoptAcceptedSocket(asio::ip::tcp::socket& socket, bool nonBlocking);

// How many pooled read buffers connections hold right now, in every thread:
// one per connection that is reading bytes on their way, none for an idle one.
std::size_t lentReadBuffers();

// `peer`: the remote endpoint when the caller already knows it (from accept);
// otherwise the socket is asked.
HostStreamConnection makeTCPConnection(asio::ip::tcp::socket socket, StreamSettings settings = {},
                                       std::optional<NetworkEndpoint> peer = std::nullopt);
HostStreamConnection makeTLSConnection(asio::ssl::stream<asio::ip::tcp::socket> stream, StreamSettings settings = {},
                                       std::optional<NetworkEndpoint> peer = std::nullopt);
// After a completed handshake. Its operations run on the socket's executor,
// which must run one handler at a time (a strand, or an event loop that one
// thread runs). The socket's TCP_NODELAY is left as it is: an accepted socket
// has its listening socket's, and the host's listener sets it.
HostStreamConnection makeTLSConnection(std::shared_ptr<ServerTLSSocket> socket, StreamSettings settings = {},
                                       std::optional<NetworkEndpoint> peer = std::nullopt);

}  // namespace tessaran
