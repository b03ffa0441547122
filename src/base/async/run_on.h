// run_on.h: running a plain callable on another executor from a coroutine.
//
// runOn(executor, body) runs `body` on `executor` and resumes the caller on its
// own executor afterwards; an exception of the body is rethrown to the caller.
// The body is a plain callable (not a coroutine) whose captures are moved into
// the task, so nothing it uses can dangle while the caller is suspended; they
// are destroyed on the body's thread before the caller resumes.
//
// Two uses: an actor's operations run on its strand (strand_actor.h), and a
// call that blocks its thread (a child process waiting out its time-out, a
// framework future) runs on an executor kept for blocking work, normally an
// asio::thread_pool, never on a strand or an I/O thread.
//
// When the body runs in another execution context than the caller (an
// io_context caller, a thread-pool body), either context may end first:
// - The caller's context shuts down while the body runs: the caller goes
//   with that context's other pending work, there and then, and the body's
//   outcome, once it comes, goes to no one. The body's thread never touches
//   the caller's context after its shutdown began, so a pool may finish its
//   work after an io_context that waited on it is gone.
// - The body's context shuts down before the body ran: the caller fails with
//   std::system_error(asio::error::operation_aborted).
// What the body itself captures must stay valid until it has run.
//
//   asio::thread_pool blocking(4);
//   auto result = co_await runOn(blocking.get_executor(), [runner] { return runner.run(); });
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/context_shutdown_hook.h"

namespace tessaran {

namespace detail {

template <class A, class B>
bool inSameContext(const A& a, const B& b) {
  asio::execution_context& first = asio::query(a, asio::execution::context);
  asio::execution_context& second = asio::query(b, asio::execution::context);
  return &first == &second;
}

// The way back from a body to a caller in another execution context. The
// body's thread hands the outcome over (finish), or the caller's context,
// shutting down, takes the caller away (abandon): the mutex decides which
// comes first, and the other finds nothing left to do. finish() posts to the
// caller's context while holding the mutex, and that context's shutdown waits
// for the mutex in abandon(), so the post never meets a context on its way out.
// abandon() lets go of every executor of the caller's context, its strand's
// included: a strand's state belongs to that context's services, so the
// body's thread, which ends the way last, must hold nothing of it.
template <class Handler, class Result>
class RunOnReturn : public std::enable_shared_from_this<RunOnReturn<Handler, Result>> {
 public:
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  using CallerExecutor = asio::associated_executor_t<Handler>;
  using UntrackedExecutor = std::decay_t<decltype(asio::prefer(std::declval<const CallerExecutor&>(),
                                                               asio::execution::outstanding_work.untracked))>;
  using TrackedExecutor = std::decay_t<decltype(asio::prefer(std::declval<const CallerExecutor&>(),
                                                             asio::execution::outstanding_work.tracked))>;

  explicit RunOnReturn(Handler handler)
      : caller_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.untracked)),
        work_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // Once, before the body can run.
  void watchCallerContext() {
    std::weak_ptr<RunOnReturn> weak = this->shared_from_this();
    const UntrackedExecutor caller = *caller_;  // abandon() may run within the call
    ContextShutdownHook callerEnd(caller, [weak] {
      if (auto self = weak.lock()) self->abandon();
    });
    std::lock_guard lock(mutex_);
    callerEnd_ = std::move(callerEnd);
  }

  // On the body's thread (or where the unrun body is destroyed).
  void finish(std::exception_ptr error, std::optional<Value> value) {
    std::lock_guard lock(mutex_);
    if (!handler_) return;
    asio::post(*caller_, Completion{std::move(*handler_), std::move(*work_), error, std::move(value)});
    handler_.reset();
    work_.reset();
    callerEnd_.reset();
    caller_.reset();
  }

 private:
  struct Completion {
    Handler handler;
    TrackedExecutor work;  // keeps the caller's context running until the caller has resumed
    std::exception_ptr error;
    std::optional<Value> value;

    void operator()() {
      if constexpr (std::is_void_v<Result>) {
        std::move(handler)(error);
      } else {
        std::move(handler)(error, value ? std::move(*value) : Value());
      }
    }
  };

  // On the thread that shuts the caller's context down, before the context's
  // scheduler goes: the caller is destroyed there, as the context's queued
  // work is.
  void abandon() {
    std::optional<Handler> handler;
    std::optional<TrackedExecutor> work;
    std::optional<UntrackedExecutor> caller;
    std::lock_guard lock(mutex_);
    if (!handler_) return;
    handler.emplace(std::move(*handler_));
    work.emplace(std::move(*work_));
    caller.emplace(std::move(*caller_));
    handler_.reset();
    work_.reset();
    caller_.reset();
    // All three go after the lock is released (declared before it), here,
    // while the context is still there.
  }

  std::mutex mutex_;
  std::optional<UntrackedExecutor> caller_;  // mutex_ only once the body may run; empty once finished or abandoned
  std::optional<TrackedExecutor> work_;  // mutex_ only
  std::optional<Handler> handler_;       // mutex_ only; empty once finished or abandoned
  ContextShutdownHook callerEnd_;        // mutex_ only
};

// The body as posted to its executor. Destroyed without having run (its
// context shut down first), it fails the caller.
template <class Return, class Body>
class RunOnBody {
 public:
  RunOnBody(std::shared_ptr<Return> way, Body body) : way_(std::move(way)), body_(std::move(body)) {}
  RunOnBody(RunOnBody&&) noexcept = default;
  RunOnBody& operator=(RunOnBody&&) = delete;
  ~RunOnBody() {
    if (way_) way_->finish(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), std::nullopt);
  }

  void operator()() {
    auto way = std::move(way_);
    std::exception_ptr error;
    std::optional<typename Return::Value> value;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
        (*body_)();
        value.emplace();
      } else {
        value.emplace((*body_)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    body_.reset();
    way->finish(error, std::move(value));
  }

 private:
  std::shared_ptr<Return> way_;
  std::optional<Body> body_;
};

template <class Result>
struct RunOnSignature {
  using type = void(std::exception_ptr, Result);
};
template <>
struct RunOnSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

template <class Executor, class Body>
auto runOn(const Executor& executor, Body body) -> asio::awaitable<std::invoke_result_t<Body&>> {
  using Result = std::invoke_result_t<Body&>;
  using Signature = typename detail::RunOnSignature<Result>::type;
  auto initiation = [executor](auto handler, Body body) {
    using Handler = decltype(handler);
    if (detail::inSameContext(executor, asio::get_associated_executor(handler))) {
      // One context: it cannot end under either side.
      asio::co_spawn(
          executor,
          [body = std::move(body)]() mutable -> asio::awaitable<Result> {
            if constexpr (std::is_void_v<Result>) {
              body();
              co_return;
            } else {
              co_return body();
            }
          },
          std::move(handler));
      return;
    }
    using Return = detail::RunOnReturn<Handler, Result>;
    auto way = std::make_shared<Return>(std::move(handler));
    way->watchCallerContext();
    asio::post(executor, detail::RunOnBody<Return, Body>(std::move(way), std::move(body)));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(initiation), asio::use_awaitable,
                                                                        std::move(body));
}

}  // namespace tessaran
