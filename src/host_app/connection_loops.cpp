#include "host_app/connection_loops.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "host_app/host_app_options.h"
#include "logging/log.h"

namespace tessaran {
namespace {

const Log& connectionLoopsLog() {
  static const Log log("host-app");
  return log;
}

// The cores this process may run on; the machine's when it cannot say.
std::size_t allowedCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<std::size_t>(CPU_COUNT(&allowed));
  return std::thread::hardware_concurrency();
}

}  // namespace

std::size_t connectionLoopCount(const HostAppOptions& options) {
  if (options.connectionLoops) return *options.connectionLoops;
  return std::clamp<std::size_t>(allowedCores(), 1, HostAppOptions::kMaxConnectionLoops);
}

ConnectionLoops::ConnectionLoops(std::size_t count) {
  for (std::size_t index = 0; index < count; ++index) {
    loops_.push_back(std::make_unique<LoopContext>(1));
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

ConnectionLoops::~ConnectionLoops() { join(); }

std::vector<asio::any_io_executor> ConnectionLoops::executors() const {
  std::vector<asio::any_io_executor> executors;
  for (const auto& loop : loops_) executors.push_back(loop->get_executor());
  return executors;
}

void ConnectionLoops::start() {
  {
    std::lock_guard lock(mutex_);
    running_ = loops_.size();
  }
  for (auto& loop : loops_) {
    threads_.emplace_back([this, &loop = *loop] {
      loop.run();
      loopEnded();
    });
  }
}

void ConnectionLoops::loopEnded() {
  std::lock_guard lock(mutex_);
  if (--running_ > 0) return;
  auto waiting = waiting_.lock();
  if (!waiting) return;
  // The timer belongs to finish()'s loop: cut short there. Gone by then
  // (finish() has returned at its bound), there is nothing to cut.
  asio::post(waiting->get_executor(), [weak = waiting_] {
    if (auto timer = weak.lock()) timer->cancel();
  });
}

asio::awaitable<void> ConnectionLoops::finish(std::chrono::nanoseconds limit) {
  guards_.clear();
  const auto timer =
      std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + limit);
  bool wait = false;
  {
    std::lock_guard lock(mutex_);
    wait = running_ > 0;
    if (wait) waiting_ = timer;
  }
  // Ended with the last loop's word (a cancel) or at the bound.
  if (wait) co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  bool stillRunning = false;
  {
    std::lock_guard lock(mutex_);
    waiting_.reset();
    stillRunning = running_ > 0;
  }
  if (stillRunning) {
    connectionLoopsLog().warning("connections still open when the host stopped");
    for (auto& loop : loops_) loop->stop();
  }
}

void ConnectionLoops::join() {
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void ConnectionLoops::shutdown() {
  for (auto& loop : loops_) loop->shutdown();
}

HostEventLoops::~HostEventLoops() {
  connections_.join();
  // Each loop's queued work may hold what lives on another loop (a strand, a
  // socket): all of it goes while every loop exists.
  connections_.shutdown();
  host_.shutdown();
}

}  // namespace tessaran
