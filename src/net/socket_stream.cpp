#include "net/socket_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/ssl.hpp>
#include <memory>
#include <type_traits>

namespace tessaran {

namespace {

using asio::ip::tcp;
using TLSStream = asio::ssl::stream<tcp::socket>;

// One receive never asks the socket for more than this at once.
constexpr std::size_t kReadChunk = 64 * 1024;

bool isEndOfStream(const std::error_code& error) {
  // stream_truncated: the TLS peer closed its socket without close_notify.
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

// The executor that serialises a transport's operations. A socket accepted
// onto a strand of its own has one already; a second strand around it would
// only send every handler through two queues.
asio::any_io_executor serialExecutor(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    return executor;
  }
  return asio::make_strand(executor);
}

// The read buffers of connections, kept per thread for the next connection:
// a fresh buffer each time would be zero-filled, and freeing it would let the
// allocator hand the memory back to the system only to fault it in again.
// Nothing read is ever given out of these buffers uncopied.
class ReadBufferPool {
 public:
  using Buffer = std::unique_ptr<std::uint8_t[]>;

  static Buffer take() {
    auto& free = list();
    if (free.empty()) return Buffer(new std::uint8_t[kReadChunk]);  // uninitialised: only read bytes are used
    Buffer buffer = std::move(free.back());
    free.pop_back();
    return buffer;
  }

  static void give(Buffer buffer) {
    auto& free = list();
    if (buffer && free.size() < kKept) free.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kKept = 16;  // at most 1 MiB per thread

  static std::vector<Buffer>& list() {
    thread_local std::vector<Buffer> free;
    return free;
  }
};

template <class Stream>
class SocketTransport final : public StreamTransport {
 public:
  SocketTransport(Stream stream, const StreamSettings& settings, std::optional<NetworkEndpoint> peer)
      : stream_(std::move(stream)),
        strand_(serialExecutor(stream_.get_executor())),
        closeNotifyTimeout_(settings.closeNotifyTimeout),
        sleep_(settings.sleep ? settings.sleep : steadySleep()),
        endpoint_(std::move(peer)) {
    if (endpoint_) return;
    std::error_code error;
    auto remote = socket().remote_endpoint(error);
    if (!error) endpoint_ = NetworkEndpoint{remote.address().to_string(), remote.port()};
  }

  ~SocketTransport() override { ReadBufferPool::give(std::move(buffer_)); }

  asio::any_io_executor executor() const override { return strand_; }

  asio::awaitable<std::vector<std::uint8_t>> readSome(std::size_t atLeast, std::size_t atMost) override {
    const std::size_t capacity = std::max(atLeast, std::min(atMost, kReadChunk));
    std::uint8_t* scratch = nullptr;
    if (capacity <= kReadChunk) {
      if (!buffer_) buffer_ = ReadBufferPool::take();
      scratch = buffer_.get();
    } else {
      oversized_.resize(capacity);
      scratch = oversized_.data();
    }
    std::size_t count = 0;
    while (count < atLeast) {
      auto [error, read] = co_await stream_.async_read_some(asio::buffer(scratch + count, capacity - count),
                                                            asio::experimental::as_tuple(asio::use_awaitable));
      count += read;
      if (isEndOfStream(error)) break;
      if (error) throw std::system_error(error);
    }
    co_return std::vector<std::uint8_t>(scratch, scratch + count);
  }

  asio::awaitable<std::error_code> writeAll(std::span<const std::uint8_t> bytes) override {
    auto [error, written] =
        co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), asio::experimental::as_tuple(asio::use_awaitable));
    co_return error;
  }

  asio::awaitable<std::error_code> finishWriting() override {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      // close_notify tells the peer the stream ended on purpose. Asio waits for
      // the peer's own close_notify as well, which a peer may never send.
      co_await withDeadline(shutdownTLS(), closeNotifyTimeout_, sleep_);
    }
    std::error_code error;
    socket().shutdown(tcp::socket::shutdown_send, error);
    co_return error;
  }

  void abort() noexcept override {
    std::error_code ignored;
    socket().close(ignored);
  }

  std::optional<NetworkEndpoint> remoteEndpoint() const override { return endpoint_; }

 private:
  tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  asio::awaitable<void> shutdownTLS() {
    // Any outcome will do: the peer may answer, close its socket, or be gone.
    co_await stream_.async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
  }

  Stream stream_;
  asio::any_io_executor strand_;
  std::chrono::nanoseconds closeNotifyTimeout_;
  SleepFunction sleep_;
  std::optional<NetworkEndpoint> endpoint_;
  ReadBufferPool::Buffer buffer_;          // strand only; taken at the first read
  std::vector<std::uint8_t> oversized_;  // strand only; for a read wider than kReadChunk
};

}  // namespace

HostStreamConnection makeTCPConnection(tcp::socket socket, StreamSettings settings, std::optional<NetworkEndpoint> peer) {
  // The socket's own delay would hold small WebSocket frames back.
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto transport = std::make_shared<SocketTransport<tcp::socket>>(std::move(socket), settings, std::move(peer));
  return HostStreamConnection(std::move(transport), std::move(settings));
}

HostStreamConnection makeTLSConnection(TLSStream stream, StreamSettings settings, std::optional<NetworkEndpoint> peer) {
  std::error_code ignored;
  stream.next_layer().set_option(tcp::no_delay(true), ignored);
  auto transport = std::make_shared<SocketTransport<TLSStream>>(std::move(stream), settings, std::move(peer));
  return HostStreamConnection(std::move(transport), std::move(settings));
}

}  // namespace tessaran
