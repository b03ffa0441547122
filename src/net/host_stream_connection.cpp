#include "net/host_stream_connection.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <list>

namespace tessaran {

std::string NetworkEndpoint::debugDescription() const {
  const bool ipv6 = address.find(':') != std::string::npos;
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

asio::awaitable<std::error_code> StreamTransport::writeAndFinish(std::span<const std::uint8_t> bytes,
                                                                 const std::function<void()>& ended) {
  if (!bytes.empty()) {
    if (auto error = co_await writeAll(bytes)) co_return error;
  }
  if (ended) ended();
  co_return co_await finishWriting();
}

// The connection's state; every member is touched only on the transport's
// strand (transport->executor()).
class HostStreamConnection::Core {
 public:
  Core(std::shared_ptr<StreamTransport> transport, StreamSettings settings)
      : transport_(std::move(transport)), settings_(std::move(settings)), endpoint_(transport_->remoteEndpoint()) {
    if (!settings_.sleep) settings_.sleep = steadySleep();
  }

  static asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive(std::shared_ptr<Core> self,
                                                                           std::size_t atLeast, std::size_t atMost);
  static asio::awaitable<void> send(std::shared_ptr<Core> self, std::vector<std::uint8_t> bytes, bool endOfStream,
                                    std::function<void()> ended);

  const std::shared_ptr<StreamTransport>& transport() const { return transport_; }
  const StreamSettings& settings() const { return settings_; }
  const std::optional<NetworkEndpoint>& endpoint() const { return endpoint_; }

 private:
  // A send that waits behind the write in flight.
  struct PendingWrite {
    PendingWrite(std::vector<std::uint8_t> data, bool end) : bytes(std::move(data)), endOfStream(end) {}
    std::vector<std::uint8_t> bytes;
    bool endOfStream;
    // Cancelled when this write's turn comes.
    std::optional<asio::steady_timer> turnSignal;
    bool hasTurn = false;
  };

  void removeFromQueue(const std::shared_ptr<PendingWrite>& entry);
  void handTurnToNext();

  std::shared_ptr<StreamTransport> transport_;
  StreamSettings settings_;
  std::optional<NetworkEndpoint> endpoint_;

  bool reading_ = false;      // strand only
  bool readEnded_ = false;    // strand only: the peer's end of stream was seen
  // strand only: a write is in flight, and the sends that wait for their
  // turn behind it, in order. A send that finds no write in flight waits for
  // nothing and needs no entry: an answer's one send costs no allocation.
  bool writing_ = false;
  std::list<std::shared_ptr<PendingWrite>> waiting_;
  std::size_t queuedBytes_ = 0;           // strand only: bytes of the waiting entries
  std::optional<std::error_code> writeFailure_;  // strand only
  bool writingEnded_ = false;             // strand only
};

asio::awaitable<std::optional<std::vector<std::uint8_t>>> HostStreamConnection::Core::receive(
    std::shared_ptr<Core> self, std::size_t atLeast, std::size_t atMost) {
  if (self->reading_) throw std::system_error(asio::error::already_started);
  if (self->readEnded_) co_return std::nullopt;
  self->reading_ = true;
  std::vector<std::uint8_t> bytes;
  try {
    bytes = co_await self->transport_->readSome(std::max<std::size_t>(atLeast, 1), std::max<std::size_t>(atMost, 1));
  } catch (...) {
    self->reading_ = false;
    throw;
  }
  self->reading_ = false;
  if (bytes.empty()) {
    self->readEnded_ = true;
    co_return std::nullopt;
  }
  co_return bytes;
}

void HostStreamConnection::Core::removeFromQueue(const std::shared_ptr<PendingWrite>& entry) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (*it == entry) {
      waiting_.erase(it);
      return;
    }
  }
}

void HostStreamConnection::Core::handTurnToNext() {
  if (waiting_.empty()) return;
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  queuedBytes_ -= next->bytes.size();
  next->hasTurn = true;
  writing_ = true;
  if (next->turnSignal) next->turnSignal->cancel();
}

asio::awaitable<void> HostStreamConnection::Core::send(std::shared_ptr<Core> self, std::vector<std::uint8_t> bytes,
                                                       bool endOfStream, std::function<void()> ended) {
  if (self->writeFailure_) throw std::system_error(*self->writeFailure_);
  if (self->writingEnded_) throw std::system_error(asio::error::shut_down);
  const bool mustWait = self->writing_ || !self->waiting_.empty();
  // The write in flight counts as one of the queue's.
  if (mustWait && (self->waiting_.size() + 1 > self->settings_.maxQueuedWrites ||
                   self->queuedBytes_ + bytes.size() > self->settings_.maxQueuedBytes)) {
    throw std::system_error(asio::error::no_buffer_space);
  }
  // Once a send asked for the end of the stream, nothing may queue behind it.
  if (endOfStream) self->writingEnded_ = true;

  if (mustWait) {
    auto entry = std::make_shared<PendingWrite>(std::move(bytes), endOfStream);
    self->waiting_.push_back(entry);
    self->queuedBytes_ += entry->bytes.size();
    // The signal is armed before anything else can run on the strand, so the
    // hand-over of the turn is never missed.
    entry->turnSignal.emplace(self->transport_->executor(), asio::steady_timer::time_point::max());
    co_await entry->turnSignal->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (!entry->hasTurn) {
      // Cancelled while waiting: nothing of it was written, so the stream is intact.
      self->queuedBytes_ -= entry->bytes.size();
      self->removeFromQueue(entry);
      if (entry->endOfStream) self->writingEnded_ = false;
      throw std::system_error(asio::error::operation_aborted);
    }
    // Its turn: handTurnToNext() took it off the queue and marked it in flight.
    bytes = std::move(entry->bytes);
  } else {
    self->writing_ = true;
  }

  std::error_code error;
  if (self->writeFailure_) {
    error = *self->writeFailure_;  // an earlier write failed while this one waited
  } else {
    if (endOfStream) {
      error = co_await self->transport_->writeAndFinish(bytes, ended);
    } else if (!bytes.empty()) {
      error = co_await self->transport_->writeAll(bytes);
    }
    if (error) self->writeFailure_ = error;
  }
  self->writing_ = false;
  self->handTurnToNext();
  if (error) throw std::system_error(error);
}

HostStreamConnection::HostStreamConnection(std::shared_ptr<StreamTransport> transport, StreamSettings settings)
    : core_(std::make_shared<Core>(std::move(transport), std::move(settings))) {}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> HostStreamConnection::receive(std::size_t atLeast,
                                                                                        std::size_t atMost) const {
  auto core = core_;
  auto strand = core->transport()->executor();
  // Already on the connection's strand: no round through the scheduler.
  const auto current = co_await asio::this_coro::executor;
  if (current == strand) co_return co_await Core::receive(std::move(core), atLeast, atMost);
  co_return co_await asio::co_spawn(strand, Core::receive(std::move(core), atLeast, atMost), asio::use_awaitable);
}

asio::awaitable<void> HostStreamConnection::send(std::vector<std::uint8_t> bytes, bool endOfStream,
                                                 std::function<void()> ended) const {
  auto core = core_;
  auto strand = core->transport()->executor();
  const auto current = co_await asio::this_coro::executor;
  if (current == strand) {
    co_await Core::send(std::move(core), std::move(bytes), endOfStream, std::move(ended));
    co_return;
  }
  co_await asio::co_spawn(strand, Core::send(std::move(core), std::move(bytes), endOfStream, std::move(ended)),
                          asio::use_awaitable);
}

asio::any_io_executor HostStreamConnection::executor() const { return core_->transport()->executor(); }

namespace {

asio::awaitable<void> closeGracefully(HostStreamConnection connection, std::chrono::nanoseconds limit,
                                      SleepFunction sleep) {
  bool finished = false;
  try {
    finished = co_await withDeadline(connection.send({}, true), limit, std::move(sleep));
  } catch (const std::system_error& error) {
    // Closed before: nothing to do. Otherwise the peer is gone or the stream
    // failed, and the socket is closed below.
    finished = error.code() == asio::error::shut_down;
  } catch (const std::exception&) {
  }
  if (!finished) connection.abort();
}

}  // namespace

asio::awaitable<void> HostStreamConnection::close() const {
  return closeGracefully(*this, core_->settings().closeTimeout, core_->settings().sleep);
}

void HostStreamConnection::abort() const {
  asio::post(core_->transport()->executor(), [transport = core_->transport()] { transport->abort(); });
}

std::optional<NetworkEndpoint> HostStreamConnection::remoteEndpoint() const { return core_->endpoint(); }

std::string HostStreamConnection::remoteDescription() const {
  return core_->endpoint() ? core_->endpoint()->debugDescription() : "unknown";
}

}  // namespace tessaran
