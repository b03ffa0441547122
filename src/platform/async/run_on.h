// run_on.h: running a plain callable on another executor from a coroutine.
//
// runOn(executor, body) runs `body` on `executor` and resumes the caller on its
// own executor afterwards; an exception of the body is rethrown to the caller.
// The body is a plain callable (not a coroutine) whose captures are moved into
// the task, so nothing it uses can dangle while the caller is suspended.
//
// Two uses: an actor's operations run on its strand (strand_actor.h), and a
// call that blocks its thread (a child process waiting out its time-out, a
// framework future) runs on an executor kept for blocking work, normally an
// asio::thread_pool, never on a strand or an I/O thread.
//
//   asio::thread_pool blocking(4);
//   auto result = co_await runOn(blocking.get_executor(), [runner] { return runner.run(); });
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace tessaran {

template <class Executor, class Body>
auto runOn(const Executor& executor, Body body) -> asio::awaitable<std::invoke_result_t<Body&>> {
  using Result = std::invoke_result_t<Body&>;
  return asio::co_spawn(
      executor,
      [body = std::move(body)]() mutable -> asio::awaitable<Result> {
        if constexpr (std::is_void_v<Result>) {
          body();
          co_return;
        } else {
          co_return body();
        }
      },
      asio::use_awaitable);
}

}  // namespace tessaran
