// connection_loops.h: the event loops beside the host's own, each run by a
// thread of its own, and how many the host runs. The server listens on every
// loop and a connection lives on the loop that accepted it. The loops run until the host has stopped and
// the work on them has ended: what lives on them holds strands of the host's
// loop, which must outlast it.
//
//   ConnectionLoops loops(connectionLoopCount(options) - 1);   // beside the host's own
//   settings.connectionExecutors = loops.executors();
//   loops.start();
//   ... once the host has stopped, on its loop:
//   co_await loops.finish(std::chrono::seconds(5));
//   ... after the host's loop has returned:
//   loops.join();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaran {

struct HostAppOptions;

// How many event loops serve connections, the host's own included: as many
// as asked (--connection-loops), else one per core the process may run on
// (its CPU affinity, which taskset, cgroups' cpusets and a service's
// CPUAffinity= narrow), at most HostAppOptions::kMaxConnectionLoops.
std::size_t connectionLoopCount(const HostAppOptions& options);

class ConnectionLoops {
 public:
  explicit ConnectionLoops(std::size_t count);
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;
  ~ConnectionLoops();

  std::vector<asio::any_io_executor> executors() const;

  // Starts each loop's thread.
  void start();

  // Lets each loop end when its last work has; completes once they all have
  // or, after `limit`, stops the loops still running and logs it. Awaited on
  // a loop run by one thread (the host's), once.
  asio::awaitable<void> finish(std::chrono::nanoseconds limit);

  // Waits for the loops' threads.
  void join();

 private:
  // On a loop's thread, when its loop has returned.
  void loopEnded();

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  // finish()'s wait, while it waits: the last loop to end cuts it short.
  std::weak_ptr<asio::steady_timer> waiting_;
};

}  // namespace tessaran
