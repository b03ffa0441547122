// task_scope.h: the background tasks of one owner (its loops, a pending
// retry), started, cancelled and awaited together, so that none of them
// outlives the owner.
//
// spawn() starts a coroutine on the scope's executor with a cancellation
// slot of its own; cancel() emits a terminal cancellation to every task
// started so far and not yet ended (a task started after it runs normally,
// so a scope serves every run of a loop its owner restarts); join()
// completes once every task started has ended, and rethrows the first
// exception that ended a task, other than the operation_aborted of a task
// that was cancelled. A task cancelled before it first ran never runs.
//
// Cancellation reaches the operation the task awaits at that moment (a
// timer, a sleeper, a socket read, a parallel group). From then on, by
// Asio's default, every co_await of the task throws operation_aborted, so the
// task unwinds at once. A task that must finish a step first (publish what
// it read, give back what it holds) turns that off with
// `co_await asio::this_coro::throw_if_cancelled(false)` and awaits
// cancellationPoint() between its steps; a task that must not be cut short any
// more from some point on (a retry that has begun its work) resets its
// cancellation state to asio::disable_cancellation() there. A task whose
// steps all run to their end once begun (a capture, a check and its
// fallback) and whose waits alone a cancellation cuts short starts with
// onlyWaitsCancellable(), awaits each wait through cancellableWait() and
// looks at taskCancelled() between its steps.
//
// Executor: a strand (or a one-thread context). spawn(), cancel(), join() and
// size() are called on it (or before its context runs); the tasks run on it.
// A task spawned on it starts at once and runs up to its first suspension
// (co_spawn dispatches); one spawned before the context runs and cancelled
// before it got to run never runs. A task holds the scope's
// shared record, not the scope: an owner that goes without join() leaves its
// tasks running to their own end, so an owner cancels and joins before it
// lets go of what its tasks use (or the tasks hold the owner).
//
//   loops_.spawn([self = shared_from_this()] { return self->statusLoop(); });
//   ...
//   loops_.cancel();
//   co_await loops_.join();   // no loop runs any more
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <list>
#include <optional>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessaran {

// Throws operation_aborted when the calling task has been cancelled: the
// check between the steps of a task that turned throw_if_cancelled off (with
// it on, any co_await does the same). A plain statement on purpose: a
// co_await inside an if's condition is one of the forms g++ 12 miscompiles
// (gcc12_coawait.h).
inline asio::awaitable<void> cancellationPoint() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

// Whether the calling task has been cancelled, for a task that does not throw
// on it (await it in a statement of its own: gcc12_coawait.h).
inline asio::awaitable<bool> taskCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// From here on a cancellation of the calling task is kept in its state
// (taskCancelled()) but reaches nothing it awaits and throws nowhere, except
// while it awaits a cancellableWait(). A cancellation that came already stays
// seen.
inline asio::awaitable<void> onlyWaitsCancellable() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(),
                                                     asio::disable_cancellation());
}

// Awaits `wait` (a sleep, the next item of a stream) in a task that called
// onlyWaitsCancellable(), with the task's cancellation reaching it: nothing
// when the task was cancelled before or while it waited, or when the wait
// failed. `wait` runs as a task of its own, which throws on its cancellation.
template <class T>
asio::awaitable<std::optional<T>> cancellableWait(asio::awaitable<T> wait) {
  // Nothing can be cancelled between this look and the reset: both run in
  // one step of the task, on its executor, where cancellations come.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  auto executor = co_await asio::this_coro::executor;
  std::optional<T> result;
  try {
    result = co_await asio::co_spawn(executor, std::move(wait), asio::use_awaitable);
  } catch (const std::exception&) {
    // A cancelled wait may end with operation_aborted; the state tells.
  }
  state = co_await asio::this_coro::cancellation_state;
  // A cancelled task keeps this state, so that taskCancelled() still sees it.
  if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(),
                                                     asio::disable_cancellation());
  co_return result;
}

namespace detail {
inline asio::awaitable<bool> waitedOut(asio::awaitable<void> wait) {
  co_await std::move(wait);
  co_return true;
}
}  // namespace detail

// The same for a wait without a value: true when it ran its full course.
inline asio::awaitable<bool> cancellableWait(asio::awaitable<void> wait) {
  // GCC12-COAWAIT: the awaitable is built in a statement of its own.
  auto waited = cancellableWait(detail::waitedOut(std::move(wait)));
  const std::optional<bool> done = co_await std::move(waited);
  co_return done.has_value();
}

// The same for a timer, with its expiry already set: the one wait a task
// makes every round (a capture's frame pacing). A timer's wait is a single
// operation that a cancellation always ends, so it is awaited in the task
// itself, without a task of its own per wait. True when it ran its course.
inline asio::awaitable<bool> cancellableWait(asio::steady_timer& timer) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
  auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(),
                                                     asio::disable_cancellation());
  co_return !error;
}

class TaskScope {
 public:
  explicit TaskScope(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // `task` is an asio::awaitable<void>, or a callable that gives one: the
  // callable (and what it captures, an owner it keeps alive) lives until
  // the task has ended.
  template <class Task>
  void spawn(Task task) {
    auto& entry = state_->tasks.emplace_back();
    auto finished = asio::bind_cancellation_slot(
        entry.signal.slot(), [state = state_, at = std::prev(state_->tasks.end())](std::exception_ptr error) {
          // A fresh turn: the task's frame, which used the signal, is gone by then.
          asio::post(state->executor, [state, at, error] { state->ended(at, error); });
        });
    asio::co_spawn(state_->executor, std::move(task), std::move(finished));
  }

  // Cancels every task started so far.
  void cancel() {
    for (auto& entry : state_->tasks) {
      if (entry.cancelled) continue;
      entry.cancelled = true;
      entry.signal.emit(asio::cancellation_type::terminal);
    }
  }

  // Completes once no task of the scope runs; rethrows the first failure.
  asio::awaitable<void> join() {
    auto state = state_;
    while (!state->tasks.empty()) {
      auto waiter = std::make_shared<asio::steady_timer>(state->executor, asio::steady_timer::time_point::max());
      state->joiners.push_back(waiter);
      co_await waiter->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      // The joiner's own cancellation ends its wait, not the tasks.
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted);
      }
    }
    if (auto failure = std::exchange(state->failure, nullptr)) std::rethrow_exception(failure);
  }

  // The tasks started and not yet ended.
  std::size_t size() const { return state_->tasks.size(); }

 private:
  struct Entry {
    asio::cancellation_signal signal;
    bool cancelled = false;
  };

  struct State {
    explicit State(asio::any_io_executor executor) : executor(std::move(executor)) {}

    void ended(std::list<Entry>::iterator at, std::exception_ptr error) {
      if (error && !failure && !(at->cancelled && isAbort(error))) failure = error;
      tasks.erase(at);
      if (!tasks.empty()) return;
      for (auto& joiner : joiners) joiner->cancel();
      joiners.clear();
    }

    static bool isAbort(std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::system_error& abort) {
        return abort.code() == asio::error::operation_aborted;
      } catch (...) {
        return false;
      }
    }

    asio::any_io_executor executor;
    std::list<Entry> tasks;  // a signal stays where it is while its task holds the slot
    std::vector<std::shared_ptr<asio::steady_timer>> joiners;
    std::exception_ptr failure;
  };

  std::shared_ptr<State> state_;
};

// One task an owner starts and stops as its state changes (a viewer's
// adaptive loop, a capture's watchdog), so that the owner asks running()
// instead of keeping a flag beside its scope. start() cancels the task
// before, if one runs, and starts `task`; running() is true from start()
// until cancel() or until that task ends by itself. A cancelled task may
// still finish its last step beside its successor; join() waits for both.
// Same executor rules as TaskScope.
class TaskSlot {
 public:
  explicit TaskSlot(asio::any_io_executor executor) : scope_(std::move(executor)) {}

  template <class Task>
  void start(Task task) {
    cancel();
    current_ = std::make_shared<bool>(true);
    scope_.spawn(marking(std::move(task), current_));
  }

  void cancel() {
    if (current_) *current_ = false;
    current_.reset();
    scope_.cancel();
  }

  bool running() const { return current_ && *current_; }
  asio::awaitable<void> join() { return scope_.join(); }
  std::size_t size() const { return scope_.size(); }

 private:
  template <class Task>
  static asio::awaitable<void> marking(Task task, std::shared_ptr<bool> running) {
    // However the task ends, by itself or by its failure, it is over. (One
    // cancelled before it ran was marked over by cancel().)
    struct Over {
      std::shared_ptr<bool> mark;
      ~Over() { *mark = false; }
    } over{std::move(running)};
    if constexpr (std::is_invocable_v<Task&>) {
      // GCC12-COAWAIT: the awaitable is built in a statement of its own.
      auto awaited = task();
      co_await std::move(awaited);
    } else {
      co_await std::move(task);
    }
  }

  TaskScope scope_;
  std::shared_ptr<bool> current_;  // the running mark of the task started last
};

}  // namespace tessaran
