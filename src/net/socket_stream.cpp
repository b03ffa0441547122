#include "net/socket_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/version.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>

namespace tessaran {

namespace {

using asio::ip::tcp;
using TLSStream = asio::ssl::stream<tcp::socket>;
using ServerTLS = std::shared_ptr<ServerTLSSocket>;

// One receive never asks the socket for more than this at once.
constexpr std::size_t kReadChunk = 64 * 1024;

bool isEndOfStream(const std::error_code& error) {
  // stream_truncated: the TLS peer closed its socket without close_notify.
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

// The executor that serialises a transport's operations. A socket accepted
// onto a strand of its own has one already; a second strand around it would
// only send every handler through two queues. A server's TLS session runs on
// its socket's executor as it is: the listener gives it one that runs one
// handler at a time (see makeTLSConnection).
template <class Stream>
asio::any_io_executor serialExecutor(const asio::any_io_executor& executor) {
  if (std::is_same_v<Stream, ServerTLS> || executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    return executor;
  }
  return asio::make_strand(executor);
}

// The read buffers of connections, kept per thread for the next connection:
// a fresh buffer each time would be zero-filled, and freeing it would let the
// allocator hand the memory back to the system only to fault it in again.
// Nothing read is ever given out of these buffers uncopied. A connection
// holds one only while bytes are on their way: an idle one, parked until its
// peer says something, holds none.
class ReadBufferPool {
 public:
  using Buffer = std::unique_ptr<std::uint8_t[]>;

  static Buffer take() {
    lent().fetch_add(1, std::memory_order_relaxed);
    auto& free = list();
    if (free.empty()) return Buffer(new std::uint8_t[kReadChunk]);  // uninitialised: only read bytes are used
    Buffer buffer = std::move(free.back());
    free.pop_back();
    return buffer;
  }

  static void give(Buffer buffer) {
    if (!buffer) return;
    lent().fetch_sub(1, std::memory_order_relaxed);
    auto& free = list();
    if (free.size() < kKept) free.push_back(std::move(buffer));
  }

  static std::atomic<std::size_t>& lent() {
    static std::atomic<std::size_t> count{0};
    return count;
  }

 private:
  static constexpr std::size_t kKept = 16;  // at most 1 MiB per thread

  static std::vector<Buffer>& list() {
    thread_local std::vector<Buffer> free;
    return free;
  }
};

// The buffers a server's TLS session writes its records into, kept per
// thread for the next connection like the read buffers: each connection
// writes its handshake's flight and then its answer, and with a fresh buffer
// for each that was two allocations of a size the allocator keeps no cache
// for. A buffer that grew past a large write is not kept.
class OutputBufferPool {
 public:
  using Buffer = std::vector<std::uint8_t>;
  static constexpr std::size_t kFirstCapacity = 4096;

  static Buffer take() {
    auto& free = list();
    if (free.empty()) {
      Buffer buffer;
      buffer.reserve(kFirstCapacity);
      return buffer;
    }
    Buffer buffer = std::move(free.back());
    free.pop_back();
    return buffer;
  }

  static void give(Buffer& buffer) {
    if (buffer.capacity() == 0) return;
    auto& free = list();
    if (free.size() < kKept && buffer.capacity() <= kLargestKept) {
      buffer.clear();
      free.push_back(std::move(buffer));
    }
    Buffer().swap(buffer);
  }

 private:
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kLargestKept = 64 * 1024;

  static std::vector<Buffer>& list() {
    thread_local std::vector<Buffer> free;
    return free;
  }
};

// Reads what the socket has into [begin, end) of `buffer`, which is taken
// from the pool only once the socket has something to give (or ends, or
// fails): a read that has to wait waits without a buffer. The socket is in
// non-blocking mode, so the first try costs what an asynchronous read's own
// first try would. The wait is a one-byte peek, not a bare readiness wait:
// the reactor treats a peek as a read and tries it again when readiness came
// while nobody waited, which an edge-triggered wait alone would miss.
// `parking` runs each time the read has to wait. Without `tryFirst` the read
// starts with the wait, whose peek looks at the socket first as well: for
// bytes that cannot have come yet, one system call instead of two.
template <class Parking = void (*)()>
asio::awaitable<std::pair<std::error_code, std::size_t>> readWhenReadable(
    tcp::socket& socket, ReadBufferPool::Buffer& buffer, std::size_t begin, std::size_t end,
    Parking parking = [] {}, bool tryFirst = true) {
  for (;; tryFirst = true) {
    if (tryFirst) {
      if (!buffer) buffer = ReadBufferPool::take();
      std::error_code error;
      const std::size_t read = socket.read_some(asio::buffer(buffer.get() + begin, end - begin), error);
      if (error != asio::error::would_block) co_return std::pair{error, read};
      ReadBufferPool::give(std::move(buffer));
    }
    parking();
    std::uint8_t probe = 0;
    auto [waited, peeked] = co_await socket.async_receive(asio::buffer(&probe, 1), tcp::socket::message_peek,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
    // Bytes, the end of the stream or a failure: the next read tells which.
    // Only a cancelled wait ends here.
    if (waited == asio::error::operation_aborted) co_return std::pair{waited, std::size_t{0}};
  }
}

template <class Stream>
class SocketTransport final : public StreamTransport {
 public:
  SocketTransport(Stream stream, const StreamSettings& settings, std::optional<NetworkEndpoint> peer)
      : stream_(std::move(stream)),
        strand_(serialExecutor<Stream>(socket().get_executor())),
        peerEndTimeout_(settings.peerEndTimeout),
        sleep_(settings.sleep ? settings.sleep : steadySleep()),
        endpoint_(std::move(peer)) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // Reads try the socket before they take a buffer: see readWhenReadable.
      std::error_code ignored;
      if (!socket().non_blocking()) socket().non_blocking(true, ignored);
    }
    if (endpoint_) return;
    std::error_code error;
    auto remote = socket().remote_endpoint(error);
    if (!error) endpoint_ = NetworkEndpoint{remote.address().to_string(), remote.port()};
  }

  ~SocketTransport() override { ReadBufferPool::give(std::move(buffer_)); }

  asio::any_io_executor executor() const override { return strand_; }

  asio::awaitable<std::vector<std::uint8_t>> readSome(std::size_t atLeast, std::size_t atMost) override {
    const std::size_t capacity = std::max(atLeast, std::min(atMost, kReadChunk));
    if constexpr (std::is_same_v<Stream, ServerTLS>) {
      // Until a record's bytes are in, the read holds no buffer of its own.
      const auto waited = co_await stream_->awaitData();
      if (isEndOfStream(waited)) co_return std::vector<std::uint8_t>();
      if (waited) throw std::system_error(waited);
    }
    std::uint8_t* scratch = nullptr;
    bool pooled = false;
    std::size_t count = 0;
    if (capacity <= kReadChunk) {
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        // The buffer is taken once the socket has bytes for it.
        auto [error, read] = co_await readWhenReadable(stream_, buffer_, 0, capacity);
        count = read;
        if (error && !isEndOfStream(error)) {
          ReadBufferPool::give(std::move(buffer_));
          throw std::system_error(error);
        }
        if (isEndOfStream(error)) atLeast = count;
      }
      if (!buffer_) buffer_ = ReadBufferPool::take();
      scratch = buffer_.get();
      pooled = true;
    } else {
      oversized_.resize(capacity);
      scratch = oversized_.data();
    }
    // What is given back on every way out: an idle connection holds no buffer.
    struct GiveBack {
      ReadBufferPool::Buffer& buffer;
      bool pooled;
      ~GiveBack() {
        if (pooled) ReadBufferPool::give(std::move(buffer));
      }
    } giveBack{buffer_, pooled};
    while (count < atLeast) {
      std::error_code error;
      std::size_t read = 0;
      if constexpr (std::is_same_v<Stream, ServerTLS>) {
        std::tie(error, read) = co_await stream_->readSome(scratch + count, capacity - count);
      } else {
        std::tie(error, read) = co_await stream_.async_read_some(asio::buffer(scratch + count, capacity - count),
                                                                 asio::experimental::as_tuple(asio::use_awaitable));
      }
      count += read;
      if (isEndOfStream(error)) break;
      if (error) throw std::system_error(error);
    }
    co_return std::vector<std::uint8_t>(scratch, scratch + count);
  }

  asio::awaitable<std::error_code> writeAll(std::span<const std::uint8_t> bytes) override {
    if constexpr (std::is_same_v<Stream, ServerTLS>) {
      co_return co_await stream_->writeAll(bytes);
    } else {
      auto [error, written] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
      co_return error;
    }
  }

  asio::awaitable<std::error_code> finishWriting() override { return writeAndFinish({}, {}); }

  asio::awaitable<std::error_code> writeAndFinish(std::span<const std::uint8_t> bytes,
                                                  const std::function<void()>& ended) override {
    // `ended` is called once the bytes are with the kernel and before the end
    // can reach the peer: a peer that has read the end finds it called.
    if constexpr (std::is_same_v<Stream, ServerTLS>) {
      // The records wait in the kernel for the close_notify, which follows
      // at once: both still go in one packet.
      if (!bytes.empty()) {
        if (auto error = co_await stream_->writeAll(bytes, ServerTLSSocket::After::moreAtOnce)) co_return error;
      }
      if (ended) ended();
      if (auto error = co_await stream_->writeAll({}, ServerTLSSocket::After::closeNotify)) co_return error;
    } else if (!bytes.empty()) {
      if (auto error = co_await writeAll(bytes)) co_return error;
    }
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      if (ended) ended();
      // close_notify tells the peer the stream ended on purpose. Asio waits for
      // the peer's own close_notify as well, which a peer may never send.
      co_await withDeadline(shutdownTLS(), peerEndTimeout_, sleep_);
      std::error_code error;
      socket().shutdown(tcp::socket::shutdown_send, error);
      co_return error;
    } else {
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        if (ended) ended();
      }
      co_return co_await endStream();
    }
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
    } else if constexpr (std::is_same_v<Stream, ServerTLS>) {
      return stream_->socket();
    } else {
      return stream_;
    }
  }

  asio::awaitable<void> shutdownTLS() {
    // Any outcome will do: the peer may answer, close its socket, or be gone.
    co_await stream_.async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
  }

  // The end of this side's TCP stream, behind everything sent. Nobody reads
  // after it, and the socket closes once the connection's last holder lets
  // go: over bytes still unread the kernel would close it with a reset, which
  // drops what it has not sent yet and may make the peer drop what it has not
  // read, the answer among them. So bytes that wait unread now are read and
  // dropped until the peer ends its stream too (it has read the end of ours),
  // within the time limit. Only what is unread now is looked for: a peer that
  // waits for its answer, as an HTTP client does, sends nothing more until
  // it has read our end, and what it sends then (its close_notify) can be
  // reset without loss. A request it pipelines behind one still in flight
  // may arrive later and be reset, as with nginx's default.
  asio::awaitable<std::error_code> endStream() {
    std::error_code error;
    socket().shutdown(tcp::socket::shutdown_send, error);
    if (error) co_return error;
    const std::size_t unread = socket().available(error);
    if (error || unread == 0) co_return std::error_code();
    co_await withDeadline(discardUntilPeerEnds(), peerEndTimeout_, sleep_);
    co_return std::error_code();
  }

  asio::awaitable<void> discardUntilPeerEnds() {
    ReadBufferPool::Buffer scratch;
    for (;;) {
      std::error_code error;
      if constexpr (std::is_same_v<Stream, ServerTLS>) {
        // Through the session: its close_notify ends the wait as its FIN does.
        if (!scratch) scratch = ReadBufferPool::take();
        std::tie(error, std::ignore) = co_await stream_->readSome(scratch.get(), kReadChunk);
      } else {
        std::tie(error, std::ignore) = co_await readWhenReadable(stream_, scratch, 0, kReadChunk);
      }
      // The end, a failure, or the time limit.
      if (error) break;
    }
    ReadBufferPool::give(std::move(scratch));
  }

  Stream stream_;
  asio::any_io_executor strand_;
  std::chrono::nanoseconds peerEndTimeout_;
  SleepFunction sleep_;
  std::optional<NetworkEndpoint> endpoint_;
  ReadBufferPool::Buffer buffer_;          // strand only; held only during a read
  std::vector<std::uint8_t> oversized_;  // strand only; for a read wider than kReadChunk
};

}  // namespace

// What OpenSSL reads from and writes to: the bytes the socket gave that the
// session has not taken yet, and the bytes the session made that the socket
// has not taken yet. A BIO of our own over these keeps the socket on its
// ordinary (speculative) reads and writes.
class ServerTLSSocket::Buffers {
 public:
  Buffers() = default;
  ~Buffers() {
    ReadBufferPool::give(std::move(input));
    OutputBufferPool::give(output);
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const kMethod = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessaran TLS buffers");
      BIO_meth_set_read_ex(made, &Buffers::read);
      BIO_meth_set_write_ex(made, &Buffers::write);
      BIO_meth_set_ctrl(made, &Buffers::control);
      BIO_meth_set_create(made, [](BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
      });
      return made;
    }();
    return kMethod;
  }

  std::size_t available() const { return inputEnd - inputBegin; }

  ReadBufferPool::Buffer input;      // kReadChunk bytes, held only while bytes are in or on their way
  std::size_t inputBegin = 0;        // unread bytes: [inputBegin, inputEnd)
  std::size_t inputEnd = 0;
  std::vector<std::uint8_t> output;  // made, not yet handed to a write
  // Of `output`, the first bytes that wait for the next write even while a
  // read waits (the session ticket); only what follows them is sent before
  // a read.
  std::size_t heldBack = 0;
  bool reading = false;              // a socket read is in progress
  bool writing = false;              // a socket write is in progress
  // Cancelled when a socket read or write ends, so that a task waiting for
  // another task's read or write tries again. Made by the first task that
  // waits so: a connection whose reads and writes never meet has none.
  std::optional<asio::steady_timer> inputArrived;
  std::optional<asio::steady_timer> outputWritten;

 private:
  static int read(BIO* bio, char* into, std::size_t wanted, std::size_t* given) {
    auto* self = static_cast<Buffers*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t count = std::min(wanted, self->available());
    *given = count;
    if (count == 0) {
      BIO_set_retry_read(bio);
      return 0;
    }
    std::memcpy(into, self->input.get() + self->inputBegin, count);
    self->inputBegin += count;
    return 1;
  }

  static int write(BIO* bio, const char* bytes, std::size_t length, std::size_t* taken) {
    auto* self = static_cast<Buffers*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // Room at once for a handshake's whole flight (a 2048-bit certificate
    // chain of one) and a small answer with its ticket, which the session
    // writes a record or a message at a time: grown by doubling, the buffer
    // was allocated three or four times over.
    if (self->output.capacity() == 0) self->output = OutputBufferPool::take();
    self->output.insert(self->output.end(), bytes, bytes + length);
    *taken = length;
    return 1;
  }

  static long control(BIO* bio, int command, long, void*) {
    auto* self = static_cast<Buffers*>(BIO_get_data(bio));
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(self->available());
      case BIO_CTRL_WPENDING:
        return static_cast<long>(self->output.size());
      default:
        return 0;
    }
  }
};

namespace {

// Waits until another task's socket read or write ends (it cancels the
// signal, made here on first use); operation_aborted when this wait itself
// is cancelled.
asio::awaitable<std::error_code> awaitHandOver(std::optional<asio::steady_timer>& signal,
                                               const asio::any_io_executor& executor) {
  if (!signal) signal.emplace(executor, asio::steady_timer::time_point::max());
  co_await signal->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // The hand-over also ends the wait as cancelled: only the cancellation
  // state tells the two apart.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
  co_return std::error_code();
}

}  // namespace

ServerTLSSocket::ServerTLSSocket(tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), buffers_(std::make_unique<Buffers>()) {
  // Reads try the socket before they take a buffer: see readWhenReadable.
  // One accepted with SOCK_NONBLOCK needs no system call for it.
  std::error_code ignored;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
  ssl_ = SSL_new(context.native_handle());
  BIO* bio = ssl_ != nullptr ? BIO_new(Buffers::method()) : nullptr;
  if (bio == nullptr) {
    const auto error = static_cast<int>(ERR_get_error());
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    throw std::system_error(std::error_code(error, asio::error::get_ssl_category()));
  }
  BIO_set_data(bio, buffers_.get());
  SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO from here
  // The modes asio::ssl::stream sets, so that records are cut the same way.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // One session ticket, made at the end of the handshake as the handshake's
  // last message (a ticket asked for later runs the handshake's machinery
  // again, its 16 KiB message buffer among it). Its records wait for the
  // first write and go out in the same send (see handshake()), so that a
  // connection costs one send and one wake-up of its peer less.
  SSL_set_num_tickets(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

ServerTLSSocket::~ServerTLSSocket() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

// Errors as asio::ssl::stream reports them, so that what is logged and what
// the transport takes for the end of the stream stay the same.
template <class Operation>
asio::awaitable<std::pair<std::error_code, int>> ServerTLSSocket::perform(Operation operation, bool flush) {
  for (;;) {
    // Closed (abort): the session must not go on, whatever it holds.
    if (!socket_.is_open()) co_return std::pair{std::error_code(asio::error::bad_descriptor), 0};
    // The thread's error queue is empty as a rule: clearing it walks every
    // slot, looking at it does not.
    if (ERR_peek_error() != 0) ERR_clear_error();
    const int result = operation();
    const int sslError = SSL_get_error(ssl_, result);
    // Taken at once: another connection's operation on this thread clears
    // the queue.
    const auto queued =
        sslError == SSL_ERROR_SSL || sslError == SSL_ERROR_SYSCALL ? static_cast<int>(ERR_get_error()) : 0;
    // What the session made (records, or an alert with a failure) goes out
    // first, unless a later operation is to send it along. The held-back
    // ticket alone waits, whatever the operation: a read that finds the
    // request already in (nearly every one) would otherwise send it in a
    // packet of its own, one more send and one more wake-up of the peer.
    bool sent = false;
    if (buffers_->output.size() > buffers_->heldBack && (flush || sslError != SSL_ERROR_NONE)) {
      sent = true;
      const auto written = co_await this->flush();
      if (written && (sslError == SSL_ERROR_NONE || sslError == SSL_ERROR_WANT_READ)) {
        co_return std::pair{written, 0};
      }
    }
    switch (sslError) {
      case SSL_ERROR_NONE:
        co_return std::pair{std::error_code(), result};
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {  // (the buffers never refuse a write)
        // What the peer sends next answers what just went out (a handshake's
        // flight): it is a round trip away, and the socket is not tried first.
        const auto read = co_await fill(!sent);
        if (read) co_return std::pair{read, 0};
        continue;
      }
      case SSL_ERROR_ZERO_RETURN:
        co_return std::pair{std::error_code(asio::error::eof), 0};
      case SSL_ERROR_SSL:
        co_return std::pair{std::error_code(queued, asio::error::get_ssl_category()), 0};
      case SSL_ERROR_SYSCALL:
        if (queued == 0) co_return std::pair{std::error_code(asio::ssl::error::unspecified_system_error), 0};
        co_return std::pair{std::error_code(queued, asio::error::get_ssl_category()), 0};
      default:
        co_return std::pair{std::error_code(asio::ssl::error::unexpected_result), 0};
    }
  }
}

asio::awaitable<std::error_code> ServerTLSSocket::fill(bool tryFirst) {
  auto& buffers = *buffers_;
  if (buffers.reading) {
    // Another task reads the socket: its bytes may be what this one needs.
    co_return co_await awaitHandOver(buffers.inputArrived, socket_.get_executor());
  }
  std::error_code error;
  std::size_t read = 0;
  buffers.reading = true;
  if (buffers.inputBegin == buffers.inputEnd) {
    // Nothing is held back: the buffer goes back to the pool while the
    // socket has nothing to give, and is taken again when it has. So does
    // the output buffer's memory, when nothing waits in it: a connection
    // that waits for its peer (for its request, say) holds neither.
    buffers.inputBegin = buffers.inputEnd = 0;
    ReadBufferPool::give(std::move(buffers.input));
    if (buffers.output.empty() && !buffers.writing) OutputBufferPool::give(buffers.output);
    std::tie(error, read) = co_await readWhenReadable(socket_, buffers.input, 0, kReadChunk, [&buffers] {
      // The held-back ticket waits in a buffer of its own size.
      if (!buffers.writing && buffers.output.capacity() > buffers.output.size()) {
        std::vector<std::uint8_t> fitted(buffers.output.begin(), buffers.output.end());
        OutputBufferPool::give(buffers.output);
        buffers.output = std::move(fitted);
      }
    }, tryFirst);
  } else {
    if (buffers.available() == kReadChunk) {
      // Never the case: the session takes each whole record, and one is far smaller.
      buffers.reading = false;
      co_return asio::error::message_size;
    }
    if (buffers.inputEnd == kReadChunk) {
      std::memmove(buffers.input.get(), buffers.input.get() + buffers.inputBegin, buffers.available());
      buffers.inputEnd = buffers.available();
      buffers.inputBegin = 0;
    }
    std::tie(error, read) = co_await socket_.async_read_some(
        asio::buffer(buffers.input.get() + buffers.inputEnd, kReadChunk - buffers.inputEnd),
        asio::experimental::as_tuple(asio::use_awaitable));
  }
  buffers.reading = false;
  buffers.inputEnd += read;
  if (buffers.inputArrived) buffers.inputArrived->cancel();
  if (read > 0 && peerBytes_) peerBytes_();
  // An end without the peer's close_notify is a truncation.
  if (error == asio::error::eof && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
    co_return asio::ssl::error::stream_truncated;
  }
  co_return error;
}

asio::awaitable<std::error_code> ServerTLSSocket::flush(int flags) {
  auto& buffers = *buffers_;
  while (buffers.writing) {
    // Bytes made earlier are on their way: these must follow them.
    if (const auto cancelled = co_await awaitHandOver(buffers.outputWritten, socket_.get_executor())) {
      co_return cancelled;
    }
  }
  if (buffers.output.empty()) co_return std::error_code();
  std::vector<std::uint8_t> sending;
  sending.swap(buffers.output);
  buffers.heldBack = 0;
  buffers.writing = true;
  // The socket is non-blocking: what it takes at once needs no round through
  // the event loop, and the task goes on (to mark its answer sent, say) in
  // the same turn. Only a socket that is full is waited for.
  std::error_code error;
  std::size_t written = socket_.send(asio::buffer(sending), flags, error);
  if (error == asio::error::would_block) {
    error = {};
    written = 0;
  }
  if (!error && written < sending.size()) {
    std::tie(error, std::ignore) =
        co_await asio::async_write(socket_, asio::buffer(sending.data() + written, sending.size() - written),
                                   asio::experimental::as_tuple(asio::use_awaitable));
  }
  buffers.writing = false;
  if (buffers.outputWritten) buffers.outputWritten->cancel();
  // The buffer's memory serves the next records.
  if (buffers.output.empty()) {
    sending.clear();
    buffers.output.swap(sending);
  }
  OutputBufferPool::give(sending);
  co_return error;
}

asio::awaitable<void> ServerTLSSocket::handshake() {
  // What the handshake made last, once the peer's Finished is in, is the
  // session ticket: it waits for the first write, even while a read waits.
  auto [error, result] = co_await perform([this] { return SSL_do_handshake(ssl_); }, false);
  if (error) throw std::system_error(error);
  buffers_->heldBack = buffers_->output.size();
}

asio::awaitable<std::error_code> ServerTLSSocket::awaitData() {
  // Bytes the session decrypted already and did not give out yet.
  if (SSL_pending(ssl_) > 0) co_return std::error_code();
  // A one-byte peek takes in a whole record (or the end) and gives out nothing.
  auto [error, result] = co_await perform([this] {
    std::uint8_t probe = 0;
    return SSL_peek(ssl_, &probe, 1);
  });
  co_return error;
}

asio::awaitable<std::pair<std::error_code, std::size_t>> ServerTLSSocket::readSome(std::uint8_t* into,
                                                                                   std::size_t capacity) {
  const int wanted = static_cast<int>(std::min<std::size_t>(capacity, INT_MAX));
  auto [error, result] = co_await perform([this, into, wanted] { return SSL_read(ssl_, into, wanted); });
  const std::size_t count = error ? 0 : static_cast<std::size_t>(result);
  co_return std::pair{error, count};
}

asio::awaitable<std::error_code> ServerTLSSocket::writeAll(std::span<const std::uint8_t> bytes, After after) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int length = static_cast<int>(std::min<std::size_t>(bytes.size() - done, INT_MAX));
    const std::uint8_t* from = bytes.data() + done;
    // The records wait for what follows them, to share its send.
    auto [error, result] =
        co_await perform([this, from, length] { return SSL_write(ssl_, from, length); }, after == After::nothing);
    if (error) co_return error;
    done += static_cast<std::size_t>(result);
  }
  if (after == After::nothing) co_return std::error_code();
  if (after == After::moreAtOnce) co_return co_await flush(MSG_MORE);
  auto [error, result] = co_await perform([this] {
    // 0: sent, the peer's not received (and not waited for).
    const int sent = SSL_shutdown(ssl_);
    return sent < 0 ? sent : 1;
  });
  co_return error;
}

namespace {

// asio keeps both facts in the socket's state bits, which only a class
// derived from the socket reaches: a pointer to the member, formed here, may
// be applied to any socket.
struct SocketState : tcp::socket {
  static asio::detail::socket_ops::state_type& of(tcp::socket& socket) {
    return (socket.*(&SocketState::impl_)).get_implementation().state_;
  }
};

}  // namespace

void adoptAcceptedSocket(tcp::socket& socket, bool nonBlocking) {
  // The bits' meaning is asio's own: look at them again with another asio.
  static_assert(ASIO_VERSION == 102201, "asio's socket state bits, as adoptAcceptedSocket sets them");
  if (!socket.is_open()) return;
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketState::of(socket);
  state = static_cast<ops::state_type>(state & ~ops::possible_dup);
  // What non_blocking(true) leaves, without its ioctl.
  if (nonBlocking) state = static_cast<ops::state_type>(state | ops::user_set_non_blocking);
}

std::size_t lentReadBuffers() { return ReadBufferPool::lent().load(std::memory_order_relaxed); }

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

HostStreamConnection makeTLSConnection(std::shared_ptr<ServerTLSSocket> socket, StreamSettings settings,
                                       std::optional<NetworkEndpoint> peer) {
  auto transport = std::make_shared<SocketTransport<ServerTLS>>(std::move(socket), settings, std::move(peer));
  return HostStreamConnection(std::move(transport), std::move(settings));
}

}  // namespace tessaran
