// virtual_time.h: a clock and a sleeper for coroutine tests that run in
// virtual time. run() drives an io_context until the awaitable is done and,
// whenever nothing is ready to run, jumps to the next sleeper's wake-up. A
// sleeper that is called off ends at once, like steadySleep().
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>

#include "models/json/json_fwd.h"
#include "platform/async/deadline.h"
#include "platform/clock/clock.h"

namespace tessaran::testing {

class VirtualTime {
 public:
  explicit VirtualTime(asio::io_context& context, Date start = Date(std::chrono::seconds(1'800'000'000)))
      : context_(context), start_(start), now_(start) {}

  Date now() const { return now_; }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }
  WallNow clock() {
    return [this] { return now_; };
  }

  SleepFunction sleeper() {
    return [this](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      const auto waiter = waiters_.emplace(now_ + std::chrono::duration_cast<Date::duration>(duration), &timer);
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      waiters_.erase(waiter);
    };
  }

  template <class T>
  T run(asio::awaitable<T> awaitable) {
    auto future = asio::co_spawn(context_, std::move(awaitable), asio::use_future);
    for (;;) {
      context_.restart();
      context_.poll();
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
      if (waiters_.empty()) throw std::logic_error("nothing left to wake: the awaitable never finishes");
      now_ = waiters_.begin()->first;
      for (auto [first, last] = waiters_.equal_range(now_); first != last; ++first) first->second->cancel();
    }
  }

 private:
  asio::io_context& context_;
  Date start_;
  Date now_;
  std::multimap<Date, asio::steady_timer*> waiters_;
};

}  // namespace tessaran::testing
