/*
 * Moves envelopes both ways between callers and a sender callable that may come and go. Outgoing
 * envelopes either wait in a bounded queue or are encoded and handed to the sender outside the
 * lock. Incoming bytes are decoded, put in a State shared with the consumer, and announced through
 * its signal. The channel's mutex and the State's mutex are never held together, which rules out a
 * lock-order deadlock between them.
 */
#include "webrtc/signaling_v2_data_channel.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

namespace tessaran {

// The consumer waits on `wakeUp`, a one-slot signal made on its own executor
// at its first wait; producers post into it after changing the queue, so a
// change made between the consumer's check and its wait is never missed.
struct SignalingV2DataChannel::Incoming::State {
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  std::mutex mutex;
  std::deque<SignalingV2::Envelope> envelopes;
  bool ended = false;
  std::shared_ptr<Signal> wakeUp;

  void notify() {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mutex);
      signal = wakeUp;
    }
    // A full slot makes try_send fail, which does no harm: the signal already there wakes the
    // consumer, and one wake-up is enough because it rechecks the queue.
    if (signal) signal->try_send(asio::error_code{}, true);
  }
};

asio::awaitable<std::optional<SignalingV2::Envelope>> SignalingV2DataChannel::Incoming::next() {
  // The coroutine's own reference keeps the State alive when the channel or this Incoming goes
  // away during the wait.
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::shared_ptr<State::Signal> signal;
    {
      std::lock_guard lock(state->mutex);
      if (!state->envelopes.empty()) {
        auto envelope = std::move(state->envelopes.front());
        state->envelopes.pop_front();
        co_return envelope;
      }
      if (state->ended) co_return std::nullopt;
      if (!state->wakeUp) state->wakeUp = std::make_shared<State::Signal>(executor, 1);
      signal = state->wakeUp;
    }
    // The signal carries no envelope and may be left over from one already taken, so the loop
    // checks the queue again after each wake-up.
    co_await signal->async_receive(asio::use_awaitable);
  }
}

SignalingV2DataChannel::SignalingV2DataChannel() : SignalingV2DataChannel(Limits{}) {}

SignalingV2DataChannel::SignalingV2DataChannel(Limits limits)
    : limits_(limits), incoming_(std::make_shared<Incoming::State>()) {}

SignalingV2DataChannel::~SignalingV2DataChannel() { finish(); }

// The caller must hold mutex_, since nothing is locked here. At the maximum the count stays put
// rather than overflow.
void SignalingV2DataChannel::countDropped() {
  if (droppedEnvelopes_ < std::numeric_limits<std::int64_t>::max()) ++droppedEnvelopes_;
}

void SignalingV2DataChannel::sendThrough(const Sender& sender, const SignalingV2::Envelope& envelope) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = SignalingV2::encode(envelope);
    sender(bytes);
  } catch (...) {
    throw SendFailure(SendError::underlying);
  }
}

void SignalingV2DataChannel::attach(Sender sender) {
  auto installed = std::make_shared<const Sender>(std::move(sender));
  std::deque<SignalingV2::Envelope> flushing;
  {
    std::lock_guard lock(mutex_);
    // Taking the queue and installing the sender under one lock means a concurrent send() either
    // lands in this flush or sees the new sender; none is left behind in the queue.
    flushing.swap(pendingEnvelopes_);
    sender_ = installed;
    isAttached_ = true;
  }
  for (const auto& envelope : flushing) sendThrough(*installed, envelope);
}

void SignalingV2DataChannel::detach() {
  std::lock_guard lock(mutex_);
  sender_.reset();
  isAttached_ = false;
}

void SignalingV2DataChannel::send(const SignalingV2::Envelope& envelope) {
  std::shared_ptr<const Sender> sender;
  {
    std::lock_guard lock(mutex_);
    // This reference keeps the callable alive through the call below, even if detach() or another
    // attach() drops it meanwhile.
    sender = sender_;
    if (!sender) {
      if (limits_.maxPendingEnvelopes == 0) {
        countDropped();
        return;
      }
      if (pendingEnvelopes_.size() >= limits_.maxPendingEnvelopes) {
        pendingEnvelopes_.pop_front();
        countDropped();
      }
      pendingEnvelopes_.push_back(envelope);
      return;
    }
  }
  sendThrough(*sender, envelope);
}

void SignalingV2DataChannel::receive(std::span<const std::uint8_t> bytes) {
  std::optional<SignalingV2::Envelope> envelope;
  try {
    envelope = SignalingV2::decode(bytes);
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (decodeFailures_ < std::numeric_limits<std::int64_t>::max()) ++decodeFailures_;
    return;
  }
  bool dropped = false;
  {
    std::lock_guard lock(incoming_->mutex);
    if (incoming_->ended) return;
    if (limits_.maxUndeliveredEnvelopes == 0) {
      dropped = true;
    } else {
      // With the default limit of 256, the 257th untaken envelope pushes out the first and the
      // size stays at 256.
      if (incoming_->envelopes.size() >= limits_.maxUndeliveredEnvelopes) {
        incoming_->envelopes.pop_front();
        dropped = true;
      }
      incoming_->envelopes.push_back(std::move(*envelope));
    }
  }
  if (dropped) {
    std::lock_guard lock(mutex_);
    countDropped();
  }
  incoming_->notify();
}

void SignalingV2DataChannel::finish() {
  {
    std::lock_guard lock(incoming_->mutex);
    // Later calls, the destructor's included, do nothing.
    if (incoming_->ended) return;
    incoming_->ended = true;
  }
  incoming_->notify();
}

std::vector<SignalingV2::Envelope> SignalingV2DataChannel::pendingEnvelopes() const {
  std::lock_guard lock(mutex_);
  return {pendingEnvelopes_.begin(), pendingEnvelopes_.end()};
}

std::int64_t SignalingV2DataChannel::decodeFailures() const {
  std::lock_guard lock(mutex_);
  return decodeFailures_;
}

std::int64_t SignalingV2DataChannel::droppedEnvelopes() const {
  std::lock_guard lock(mutex_);
  return droppedEnvelopes_;
}

bool SignalingV2DataChannel::isAttached() const {
  std::lock_guard lock(mutex_);
  return isAttached_;
}

}  // namespace tessaran
