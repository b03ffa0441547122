// context_shutdown.h: work to run when an execution context (an io_context,
// a thread pool) shuts down, before the services that run handlers go. A
// thread of our own that posts to a context stops there, so it never posts to
// a context that is gone, however long the object that owns the thread lives.
//
//   onContextShutdown(executor, [weak] { if (auto self = weak.lock()) self->stop(); });
//
// Work added once the context has shut down runs at once, on the caller's
// thread. Work runs on the thread that shuts the context down (the one that
// destroys it, or calls shutdown()), in the order it was added.
#pragma once

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace tessaran {

namespace detail {

class ContextShutdownService : public asio::execution_context::service {
 public:
  using key_type = ContextShutdownService;
  static inline asio::execution_context::id id;

  explicit ContextShutdownService(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (!shutDown_) {
        work_.push_back(std::move(work));
        return;
      }
    }
    work();
  }

 private:
  void shutdown() override {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      shutDown_ = true;
      work.swap(work_);
    }
    for (auto& item : work) item();
  }

  std::mutex mutex_;
  bool shutDown_ = false;                    // mutex_ only
  std::vector<std::function<void()>> work_;  // mutex_ only
};

}  // namespace detail

template <class Executor>
void onContextShutdown(const Executor& executor, std::function<void()> work) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  asio::use_service<detail::ContextShutdownService>(context).add(std::move(work));
}

}  // namespace tessaran
