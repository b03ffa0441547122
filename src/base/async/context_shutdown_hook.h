// context_shutdown_hook.h: work to run when an execution context shuts down,
// held by an owner that may let go of it first, on any thread and at any
// time: after the context has shut down (and even after it was destroyed)
// letting go touches nothing of it. The work runs at most once, on the thread
// that shuts the context down; what it uses must stay valid without its owner
// (capture a shared state, not `this`).
//
//   hook_ = ContextShutdownHook(strand, [state] { stopAndWait(*state); });
//   hook_.reset();   // the owner went first
#pragma once

// Standard headers before Asio's: Asio reads from a libstdc++ macro whether
// aligned_alloc is there, and the files of one program must read the same.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/async/context_shutdown.h"

namespace tessaran {

class ContextShutdownHook {
 public:
  ContextShutdownHook() = default;
  template <class Executor>
  ContextShutdownHook(const Executor& executor, std::function<void()> work) : state_(std::make_shared<State>()) {
    state_->context = &asio::query(executor, asio::execution::context);
    auto wrapped = [state = state_, work = std::move(work)] {
      {
        std::lock_guard lock(state->mutex);
        if (state->done) return;
        state->done = true;
      }
      work();
    };
    const std::uint64_t id = asio::use_service<detail::ContextShutdownService>(*state_->context).add(std::move(wrapped));
    std::lock_guard lock(state_->mutex);
    state_->id = id;
  }
  ContextShutdownHook(ContextShutdownHook&& other) noexcept = default;
  ContextShutdownHook& operator=(ContextShutdownHook&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ContextShutdownHook(const ContextShutdownHook&) = delete;
  ContextShutdownHook& operator=(const ContextShutdownHook&) = delete;
  ~ContextShutdownHook() { reset(); }

  // Takes the work back unless it has run or is running.
  void reset() {
    if (!state_) return;
    {
      // Not done: the context has not finished its shutdown (the work would
      // have run), so it is still there; the service's lock is never held
      // while this one is taken, so the two cannot wait on each other.
      std::lock_guard lock(state_->mutex);
      if (!state_->done) {
        state_->done = true;
        if (state_->id != 0) asio::use_service<detail::ContextShutdownService>(*state_->context).remove(state_->id);
      }
    }
    state_.reset();
  }

 private:
  struct State {
    std::mutex mutex;
    bool done = false;                            // mutex only
    std::uint64_t id = 0;                         // mutex only
    asio::execution_context* context = nullptr;   // valid while not done
  };
  std::shared_ptr<State> state_;
};

}  // namespace tessaran
