// context_thread.h: an io_context run by a thread of its own, for a test or a
// benchmark that drives coroutines from its main thread: await() runs one
// there and waits for its result (or rethrows its exception).
//
// stop() ends the context and joins its thread; it is idempotent and the
// destructor calls it. An owner whose other members use the context stops it
// first, in its own destructor, so no handler runs while they go.
//
//   ContextThread client;
//   auto paired = client.await(pairOnLoopback(credentials, host, request));
//   auto frame = client.awaitWithin(feed->frames.next(), std::chrono::seconds(30));
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>

namespace tessaran::testing {

class ContextThread {
 public:
  ContextThread() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~ContextThread() { stop(); }
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;

  asio::io_context& context() { return context_; }
  asio::io_context::executor_type executor() { return context_.get_executor(); }

  template <class T>
  T await(asio::awaitable<T> awaitable) {
    return asio::co_spawn(context_, std::move(awaitable), asio::use_future).get();
  }

  // The awaitable's result, or nothing when it has not finished within `limit`.
  template <class T>
  std::optional<T> awaitWithin(asio::awaitable<T> awaitable, std::chrono::seconds limit) {
    auto future = asio::co_spawn(context_, std::move(awaitable), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    context_.stop();
    thread_.join();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace tessaran::testing
