// context_shutdown.h: work to run when an execution context (an io_context,
// a thread pool) shuts down, before the services that run handlers go. A
// thread of our own that posts to a context stops there, so it never posts to
// a context that is gone, however long the object that owns the thread lives.
//
//   onContextShutdown(executor, [weak] { if (auto self = weak.lock()) self->stop(); });
//
// Work added once the context has shut down runs at once, on the caller's
// thread. Work runs on the thread that shuts the context down (the one that
// destroys it, or calls shutdown()), in the order it was added. Work that is
// no longer needed can be taken back by the id onContextShutdown gave, as
// long as the context is still there (it is until its shutdown ends).
//
//   auto id = onContextShutdown(executor, [flight] { flight->abandon(); });
//   ...;  forgetContextShutdown(executor, id);   // the flight ended first
#pragma once

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace tessaran {

namespace detail {

class ContextShutdownService : public asio::execution_context::service {
 public:
  using key_type = ContextShutdownService;
  static inline asio::execution_context::id id;

  explicit ContextShutdownService(asio::execution_context& context) : asio::execution_context::service(context) {}

  // The work's id, or 0 when it ran at once.
  std::uint64_t add(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (!shutDown_) {
        const std::uint64_t id = ++lastID_;
        work_.emplace(id, std::move(work));
        return id;
      }
    }
    work();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::function<void()> removed;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    auto found = work_.find(id);
    if (found == work_.end()) return;
    removed = std::move(found->second);
    work_.erase(found);
  }

 private:
  void shutdown() override {
    std::map<std::uint64_t, std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      shutDown_ = true;
      work.swap(work_);
    }
    // Outside the lock: an item may take other work back meanwhile.
    for (auto& [id, item] : work) item();
  }

  std::mutex mutex_;
  bool shutDown_ = false;                                   // mutex_ only
  std::uint64_t lastID_ = 0;                                // mutex_ only
  std::map<std::uint64_t, std::function<void()>> work_;  // mutex_ only, in the order added
};

}  // namespace detail

template <class Executor>
std::uint64_t onContextShutdown(const Executor& executor, std::function<void()> work) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<detail::ContextShutdownService>(context).add(std::move(work));
}

// Takes back work not yet run; the context must not have been destroyed.
template <class Executor>
void forgetContextShutdown(const Executor& executor, std::uint64_t id) {
  if (id == 0) return;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  asio::use_service<detail::ContextShutdownService>(context).remove(id);
}

}  // namespace tessaran
