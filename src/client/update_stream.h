// update_stream.h: an asynchronous stream of values that a producer on any
// thread yields into and one consumer reads with co_await next().
//
// The stream never ends from the producer's side: it ends when its consumer
// stops reading, by finish() or by letting the stream go (destroying it),
// and that runs the termination handler once, on the consumer's thread. A
// pending next() is cancellable (as the loser of a race, say) and then gives
// nothing. The buffer keeps at most `capacity` values; beyond that the
// oldest goes. That suits streams of complete snapshots, where a newer value
// holds everything an older one did.
//
//   auto [stream, producer] = UpdateStream<int>::make(64);
//   producer.onTermination([store] { store->cancelAll(); });
//   producer.yield(1);                                 // from any thread
//   while (auto value = co_await stream.next()) ...
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/system_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessaran {

template <class T>
class UpdateStream {
  struct State {
    explicit State(std::size_t capacity) : capacity(capacity), wake(asio::system_executor(), 1) {}
    std::mutex mutex;
    std::deque<T> buffer;         // mutex
    bool finished = false;        // mutex
    std::function<void()> onEnd;  // mutex
    const std::size_t capacity;
    // Holds one token while values may be waiting; closed when finished.
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
  };

 public:
  class Producer {
   public:
    // Buffers the value for the consumer; dropped once the stream ended.
    void yield(T value) const {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) return;
        state_->buffer.push_back(std::move(value));
        if (state_->buffer.size() > state_->capacity) state_->buffer.pop_front();
      }
      state_->wake.try_send(asio::error_code(), true);
    }

    // Runs `handler` once when the consumer stops; at once if it has already.
    void onTermination(std::function<void()> handler) const {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->finished) {
          state_->onEnd = std::move(handler);
          return;
        }
      }
      if (handler) handler();
    }

    bool finished() const {
      std::lock_guard lock(state_->mutex);
      return state_->finished;
    }

   private:
    friend class UpdateStream;
    explicit Producer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<UpdateStream, Producer> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity == 0 ? 1 : capacity);
    return {UpdateStream(state), Producer(state)};
  }

  UpdateStream(UpdateStream&& other) noexcept = default;
  UpdateStream& operator=(UpdateStream&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  UpdateStream(const UpdateStream&) = delete;
  UpdateStream& operator=(const UpdateStream&) = delete;
  ~UpdateStream() { finish(); }

  // The next value, waiting for one; nothing once the stream ended or when
  // the wait is cancelled.
  asio::awaitable<std::optional<T>> next() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->finished) co_return std::nullopt;
        if (!state->buffer.empty()) {
          std::optional<T> value(std::move(state->buffer.front()));
          state->buffer.pop_front();
          co_return value;
        }
      }
      auto [error, token] = co_await state->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (error || !token) co_return std::nullopt;
    }
  }

  // The consumer stops: buffered and later values are dropped and the
  // termination handler runs. Idempotent.
  void finish() {
    if (!state_) return;
    std::function<void()> onEnd;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return;
      state_->finished = true;
      state_->buffer.clear();
      onEnd = std::move(state_->onEnd);
    }
    state_->wake.close();
    if (onEnd) onEnd();
  }

 private:
  explicit UpdateStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tessaran
