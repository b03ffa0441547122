// test_io.h: driving coroutines from a test on one thread, and a manual clock
// for every time limit.
//
//   asio::io_context io;
//   auto task = spawn(io, readRequest(connection));   // runs until it first waits
//   ...;  settle(io);  EXPECT_TRUE(task->done());
//   auto value = runToCompletion(io, someAwaitable());
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/deadline.h"
#include "support/virtual_time.h"

namespace tessaran::testing {

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string textOf(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Runs every handler that is ready, including those that become ready while
// running, until the io_context has nothing left to do right now.
inline void settleOnce(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}
inline void settle(asio::io_context& io) { settleOnce(io); }

// The outcome of a spawned coroutine.
template <class T>
class Task {
 public:
  bool done() const { return done_; }
  bool failed() const { return error_ != nullptr; }
  // The value; rethrows the coroutine's exception.
  T get() {
    if (!done_) throw std::logic_error("task still running");
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }
  std::exception_ptr error() const { return error_; }

  void finish(std::exception_ptr error) {
    done_ = true;
    error_ = error;
  }
  template <class U>
  void finish(std::exception_ptr error, U&& value) {
    finish(error);
    if (!error) value_.emplace(std::forward<U>(value));
  }

 private:
  bool done_ = false;
  std::exception_ptr error_;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value_;
};

// With a slot, the task can be cancelled through it (a TaskDeadline's).
template <class T>
std::shared_ptr<Task<T>> spawn(asio::io_context& io, asio::awaitable<T> operation,
                               asio::cancellation_slot slot = {}) {
  auto task = std::make_shared<Task<T>>();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(operation),
                   asio::bind_cancellation_slot(slot, [task](std::exception_ptr error) { task->finish(error); }));
  } else {
    asio::co_spawn(io, std::move(operation), asio::bind_cancellation_slot(slot, [task](std::exception_ptr error, T value) {
                     task->finish(error, std::move(value));
                   }));
  }
  settleOnce(io);
  return task;
}

// Runs until the task is done, waiting for real I/O when needed (loopback
// sockets); fails the test after `limit`.
template <class T>
void runUntilDone(asio::io_context& io, const std::shared_ptr<Task<T>>& task,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!task->done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  if (!task->done()) throw std::runtime_error("task did not finish in time");
}

template <class T>
T runToCompletion(asio::io_context& io, asio::awaitable<T> operation) {
  auto task = spawn(io, std::move(operation));
  runUntilDone(io, task);
  return task->get();
}

}  // namespace tessaran::testing
