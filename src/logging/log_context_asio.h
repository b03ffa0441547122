// log_context_asio.h: the scoped log context follows work through Asio.
//
// A thread-local binding does not follow a coroutine that resumes on another
// thread, nor a handler posted to a pool. These helpers capture the context
// when work is posted or spawned and bind it again on whatever thread runs
// each piece of the work, so events logged there carry it:
//
//   LogSystem::withContext({{}, {{"session", id}}}, [&] {
//     postWithLogContext(pool.get_executor(), [] { log.info("runs with session=…"); });
//     spawnWithLogContext(io.get_executor(), serve(connection), asio::detached);
//   });
//   // inside a coroutine: a scope around one awaited operation
//   co_await withLogContext({{LogTag("retry")}, {}}, reconnect());
//
// LogContextExecutor wraps any Asio executor; everything but execute() is
// forwarded to the wrapped executor. Include this header only where Asio is
// used: it pulls in asio.hpp.
#pragma once

#include <asio.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "logging/log_system.h"

namespace tessaran {

namespace detail {

template <class Function>
struct LogContextBound {
  std::shared_ptr<const LogContext> context;
  Function function;

  void operator()() {
    LogSystem::TaskLocalContext::Binding binding(context);
    function();
  }
};

}  // namespace detail

// Binds `context` around every function the wrapped executor runs.
template <class InnerExecutor>
class LogContextExecutor {
 public:
  LogContextExecutor(InnerExecutor inner, std::shared_ptr<const LogContext> context)
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const InnerExecutor& inner() const noexcept { return inner_; }
  const std::shared_ptr<const LogContext>& context() const noexcept { return context_; }

  template <class Function>
  void execute(Function&& function) const {
    asio::execution::execute(inner_, detail::LogContextBound<std::decay_t<Function>>{context_, std::forward<Function>(function)});
  }

  template <class Property>
  auto query(const Property& property) const -> decltype(asio::query(std::declval<const InnerExecutor&>(), property)) {
    return asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> LogContextExecutor<std::decay_t<decltype(asio::require(std::declval<const InnerExecutor&>(), property))>> {
    return {asio::require(inner_, property), context_};
  }

  template <class Property>
  auto prefer(const Property& property) const
      -> LogContextExecutor<std::decay_t<decltype(asio::prefer(std::declval<const InnerExecutor&>(), property))>> {
    return {asio::prefer(inner_, property), context_};
  }

  friend bool operator==(const LogContextExecutor& a, const LogContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const LogContextExecutor& a, const LogContextExecutor& b) noexcept { return !(a == b); }

 private:
  InnerExecutor inner_;
  std::shared_ptr<const LogContext> context_;
};

// `executor` carrying the calling thread's scoped context as it is now.
template <class Executor>
LogContextExecutor<Executor> withCurrentLogContext(Executor executor) {
  return {std::move(executor), LogSystem::TaskLocalContext::currentShared()};
}

// asio::post that keeps the poster's scoped context.
template <class Executor, class Handler>
auto postWithLogContext(const Executor& executor, Handler&& handler) {
  return asio::post(withCurrentLogContext(executor), std::forward<Handler>(handler));
}

// asio::co_spawn whose coroutine (and every child spawned on its executor)
// keeps the spawner's scoped context at each resumption, on any thread.
template <class Executor, class T, class CompletionToken>
auto spawnWithLogContext(const Executor& executor, asio::awaitable<T> operation, CompletionToken&& token) {
  return asio::co_spawn(asio::any_io_executor(withCurrentLogContext(executor)), std::move(operation),
                        std::forward<CompletionToken>(token));
}

// Inside a coroutine: awaits `operation` with `context` merged into the
// current scoped context (the configuration's merge policy when none given).
template <class T>
asio::awaitable<T> withLogContext(LogContext context, asio::awaitable<T> operation,
                                  std::optional<LogContext::MergePolicy> policy = std::nullopt) {
  auto executor = co_await asio::this_coro::executor;
  auto scoped = LogSystem::scopedContext(context, policy);
  co_return co_await asio::co_spawn(asio::any_io_executor(LogContextExecutor(executor, std::move(scoped))),
                                    std::move(operation), asio::use_awaitable);
}

}  // namespace tessaran
