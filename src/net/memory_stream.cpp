/*
 * Connects two endpoints through one shared state holding a queue of inbound bytes per side. A
 * write appends to the other side's queue and wakes its reader; a read waits until enough bytes,
 * the end of the stream or an abort shows up. Waiters sleep on a timer that is cancelled to wake
 * them, and they recheck their condition in a loop, so state has to change before the signal is
 * sent.
 */
#include "net/memory_stream.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>

namespace tessaran {

namespace {

// A wake-up signal for a coroutine on the strand: wait() until notify().
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {}

  // Gives false when the waiting coroutine was cancelled instead of notified.
  asio::awaitable<bool> wait() {
    // This expiry is never reached in practice, so a cancel is what ends the wait. Setting it also
    // cancels a wait already pending, so a signal serves one waiter at a time.
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // A notify and a cancelled coroutine both end the timer wait early, so the coroutine's own
    // cancellation state has to tell them apart.
    co_return (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none;
  }
  // Not remembered when nobody is waiting, which is why callers test their condition before they
  // wait.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

// Both sides' state; touched only on the strand (or while nothing runs).
struct MemoryStreamEndpoint::Shared {
  struct Side {
    explicit Side(const asio::any_io_executor& executor) : readable(executor), writable(executor) {}
    std::deque<std::uint8_t> inbound;  // sent by the other side, not yet received
    bool inboundEnded = false;         // the other side ended its stream
    // Set by finishWriting(); abort() leaves it as it was.
    bool writingEnded = false;
    bool aborted = false;
    bool sendsHeld = false;
    std::size_t chunkLimit = SIZE_MAX;
    std::optional<std::error_code> receiveFailure;
    std::optional<NetworkEndpoint> endpoint;
    std::vector<std::pair<std::size_t, std::size_t>> receiveRequests;
    Signal readable;  // inbound grew or ended
    Signal writable;  // sends released
  };

  explicit Shared(const asio::any_io_executor& executor) : strand(executor), sides{Side(executor), Side(executor)} {}

  asio::any_io_executor strand;
  Side sides[2];
};

MemoryStreamPair makeMemoryStreamPair(const asio::any_io_executor& executor, StreamSettings settings) {
  // The strand is made first because Shared builds the signals' timers on it. Index 0 is the
  // client and 1 the server, so 1 - side_ is the peer.
  auto shared = std::make_shared<MemoryStreamEndpoint::Shared>(asio::make_strand(executor));
  auto client = std::make_shared<MemoryStreamEndpoint>(shared, 0);
  auto server = std::make_shared<MemoryStreamEndpoint>(shared, 1);
  return {HostStreamConnection(client, settings), HostStreamConnection(server, settings), client, server};
}

void MemoryStreamEndpoint::setReceiveChunkLimit(std::size_t limit) { shared_->sides[side_].chunkLimit = limit; }
void MemoryStreamEndpoint::failNextReceive(std::error_code error) { shared_->sides[side_].receiveFailure = error; }
void MemoryStreamEndpoint::holdSends(bool held) {
  shared_->sides[side_].sendsHeld = held;
  if (!held) shared_->sides[side_].writable.notify();
}
void MemoryStreamEndpoint::setRemoteEndpoint(std::optional<NetworkEndpoint> endpoint) {
  shared_->sides[side_].endpoint = std::move(endpoint);
}
std::vector<std::pair<std::size_t, std::size_t>> MemoryStreamEndpoint::receiveRequests() const {
  return shared_->sides[side_].receiveRequests;
}
std::size_t MemoryStreamEndpoint::unreadByteCount() const { return shared_->sides[side_].inbound.size(); }
bool MemoryStreamEndpoint::writingEnded() const { return shared_->sides[side_].writingEnded; }
bool MemoryStreamEndpoint::aborted() const { return shared_->sides[side_].aborted; }

asio::any_io_executor MemoryStreamEndpoint::executor() const { return shared_->strand; }

asio::awaitable<std::vector<std::uint8_t>> MemoryStreamEndpoint::readSome(std::size_t atLeast, std::size_t atMost) {
  auto shared = shared_;  // keeps both sides alive across the waits
  auto& side = shared->sides[side_];
  side.receiveRequests.emplace_back(atLeast, atMost);
  // A planted failure comes ahead of queued bytes, which stay in place, and is cleared as it is
  // thrown, so it hits one receive.
  if (side.receiveFailure) {
    auto error = *std::exchange(side.receiveFailure, std::nullopt);
    throw std::system_error(error);
  }
  while (!side.aborted && side.inbound.size() < atLeast && !side.inboundEnded) {
    if (!co_await side.readable.wait()) throw std::system_error(asio::error::operation_aborted);
  }
  if (side.aborted) throw std::system_error(asio::error::operation_aborted);
  // With 10 bytes queued, atLeast 4, atMost 8 and a chunk limit of 1, this takes min(10, 8, max(4,
  // 1)) = 4; without a limit it takes 8. After the peer's end the result may be shorter than
  // atLeast, or empty.
  const std::size_t count = std::min({side.inbound.size(), atMost, std::max(atLeast, side.chunkLimit)});
  std::vector<std::uint8_t> bytes(side.inbound.begin(), side.inbound.begin() + static_cast<std::ptrdiff_t>(count));
  side.inbound.erase(side.inbound.begin(), side.inbound.begin() + static_cast<std::ptrdiff_t>(count));
  co_return bytes;
}

asio::awaitable<std::error_code> MemoryStreamEndpoint::writeAll(std::span<const std::uint8_t> bytes) {
  auto shared = shared_;
  auto& side = shared->sides[side_];
  auto& peer = shared->sides[1 - side_];
  while (side.sendsHeld && !side.aborted) {
    if (!co_await side.writable.wait()) co_return asio::error::operation_aborted;
  }
  if (side.aborted) co_return asio::error::operation_aborted;
  // Checked after the hold, since the peer may abort during the wait; nothing is queued then.
  if (peer.aborted) co_return asio::error::connection_reset;
  peer.inbound.insert(peer.inbound.end(), bytes.begin(), bytes.end());
  peer.readable.notify();
  co_return std::error_code{};
}

// Waits out a hold as writeAll() does, so the peer cannot see the end while sends are stalled.
// Bytes already queued stay readable after it.
asio::awaitable<std::error_code> MemoryStreamEndpoint::finishWriting() {
  auto& side = shared_->sides[side_];
  auto& peer = shared_->sides[1 - side_];
  while (side.sendsHeld && !side.aborted) {
    if (!co_await side.writable.wait()) co_return asio::error::operation_aborted;
  }
  if (side.aborted) co_return asio::error::operation_aborted;
  side.writingEnded = true;
  peer.inboundEnded = true;
  peer.readable.notify();
  co_return std::error_code{};
}

void MemoryStreamEndpoint::abort() noexcept {
  auto& side = shared_->sides[side_];
  auto& peer = shared_->sides[1 - side_];
  // The flag is set before the signals so that this side's woken reads and writes leave their
  // loops with operation_aborted.
  side.aborted = true;
  side.readable.notify();
  side.writable.notify();
  // Like a closed socket: the peer reads the end of the stream.
  peer.inboundEnded = true;
  peer.readable.notify();
}

std::optional<NetworkEndpoint> MemoryStreamEndpoint::remoteEndpoint() const { return shared_->sides[side_].endpoint; }

}  // namespace tessaran
