// message_stream.h: the awaitable queue a socket receiver feeds and its
// caller reads (signaling messages, video frames). The queue is bounded by
// `capacity` items and by `byteCapacity`, the sum of the sizes yield() is
// given for the unread items: with dropOldest the oldest unread items make
// room (video: a stale image is worth nothing); otherwise yield() refuses
// an item that would pass either bound and the receiver ends the stream
// (signaling: nothing is lost silently).
//
// The consumer side is a handle; copies share one reader position. When the
// last copy is released, when a next() is cancelled, or when the stream is
// finished, the termination handler runs once (on the stream's strand), so
// a receiver whose consumer went away stops. Items queued before finish()
// are still delivered; next() then gives nothing.
//
// The state lives on one strand, the producer's; next() may be awaited from
// any executor.
//
//   auto [stream, producer] = MessageStream<Bytes>::make(strand, {.capacity = 8, .dropOldest = true});
//   producer.onTermination([weak] { ... close ... });
//   producer.yield(frame);
//   while (auto frame = co_await stream.next()) show(*frame);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/strand_actor.h"

namespace tessaran {

struct MessageStreamOptions {
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  std::size_t byteCapacity = std::numeric_limits<std::size_t>::max();
  bool dropOldest = false;
};

template <class T>
class MessageStream {
  struct State {
    State(asio::any_io_executor strand, MessageStreamOptions options)
        : strand(strand), options(options), changed(strand, asio::steady_timer::time_point::max()) {}

    void terminate() {
      if (terminated) return;
      terminated = true;
      finished = true;
      changed.cancel();
      if (auto handler = std::move(onTermination)) handler();
    }

    struct Entry {
      T item;
      std::size_t bytes;
    };

    asio::any_io_executor strand;
    MessageStreamOptions options;
    asio::steady_timer changed;
    std::deque<Entry> items;
    std::size_t heldBytes = 0;  // of the unread items
    bool finished = false;
    bool terminated = false;
    std::function<void()> onTermination;
  };

  // The consumer's presence: its release ends the stream.
  struct Consumer {
    explicit Consumer(std::shared_ptr<State> state) : state(std::move(state)) {}
    ~Consumer() {
      asio::post(state->strand, [state = state] { state->terminate(); });
    }

    // The next item, or nothing once the stream has ended and is drained. On
    // the state's strand.
    asio::awaitable<std::optional<T>> take() {
      for (;;) {
        if (!state->items.empty()) {
          std::optional<T> item(std::move(state->items.front().item));
          state->heldBytes -= state->items.front().bytes;
          state->items.pop_front();
          co_return item;
        }
        if (state->finished) co_return std::nullopt;
        co_await state->changed.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
          // A consumer that stops waiting has gone away.
          state->terminate();
          co_return std::nullopt;
        }
      }
    }

    std::shared_ptr<State> state;
  };

 public:
  class Producer {
   public:
    Producer() = default;
    explicit Producer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Queues an item of `bytes` (what it holds, counted against
    // byteCapacity); false when the stream is finished, or, without
    // dropOldest, when the item would pass a bound (also one larger than
    // byteCapacity alone).
    bool yield(T item, std::size_t bytes = 0) const {
      if (!state_ || state_->finished) return false;
      auto& state = *state_;
      const auto fits = [&] {
        return state.items.size() < state.options.capacity && bytes <= state.options.byteCapacity &&
               state.heldBytes <= state.options.byteCapacity - bytes;
      };
      while (!fits()) {
        if (!state.options.dropOldest || state.items.empty()) return false;
        state.heldBytes -= state.items.front().bytes;
        state.items.pop_front();
      }
      state.heldBytes += bytes;
      state.items.push_back({std::move(item), bytes});
      state.changed.cancel();
      return true;
    }
    // Ends the stream after the queued items; runs the termination handler.
    void finish() const {
      if (state_) state_->terminate();
    }
    // Runs now when the stream has already ended.
    void onTermination(std::function<void()> handler) const {
      if (!state_) return;
      if (state_->terminated) {
        handler();
        return;
      }
      state_->onTermination = std::move(handler);
    }
    bool isFinished() const { return !state_ || state_->finished; }
    std::size_t queued() const { return state_ ? state_->items.size() : 0; }

   private:
    std::shared_ptr<State> state_;
  };

  // Call on `strand`.
  static std::pair<MessageStream, Producer> make(asio::any_io_executor strand, MessageStreamOptions options = {}) {
    auto state = std::make_shared<State>(strand, options);
    return {MessageStream(std::make_shared<Consumer>(state)), Producer(state)};
  }

  // The next item, or nothing once the stream has ended and is drained.
  asio::awaitable<std::optional<T>> next() const {
    return callOnStrand(consumer_->state->strand, consumer_, &Consumer::take);
  }

 private:
  explicit MessageStream(std::shared_ptr<Consumer> consumer) : consumer_(std::move(consumer)) {}

  std::shared_ptr<Consumer> consumer_;
};

}  // namespace tessaran
