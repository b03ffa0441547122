// connection_loops.h: the event loops beside the host's own, each run by a
// thread of its own, and how many the host runs. The server listens on every
// loop and a connection lives on the loop that accepted it. The loops run
// until the host has stopped and the work on them has ended.
//
// The work on the loops reaches into the host's loop and back: a connection's
// coroutine waits on strands of the host's loop, and what the host's loop
// holds may hold a connection's socket. So HostEventLoops owns the host's
// loop and the connection loops together, and when it goes, the work still
// queued on any loop is destroyed while every loop exists; only then do the
// loops themselves go.
//
//   HostEventLoops loops(connectionLoopCount(options) - 1);   // beside the host's own
//   settings.connectionExecutors = loops.connections().executors();
//   loops.connections().start();
//   ... once the host has stopped, on the host's loop:
//   co_await loops.connections().finish(std::chrono::seconds(5));
//   ... after the host's loop has returned:
//   loops.connections().join();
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

// An io_context whose queued work can be destroyed ahead of the context
// itself (shutdown()), for loops whose work holds each other's objects.
class LoopContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  // Destroys the work still queued and shuts the services down; for a
  // context no thread runs any more. The destructor's own shutdown then
  // finds nothing left to do.
  using asio::execution_context::shutdown;
};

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

  // Once joined: destroys the work still queued on the loops, which may hold
  // strands of the host's loop: call it while that loop exists.
  void shutdown();

 private:
  // On a loop's thread, when its loop has returned.
  void loopEnded();

  std::vector<std::unique_ptr<LoopContext>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  // finish()'s wait, while it waits: the last loop to end cuts it short.
  std::weak_ptr<asio::steady_timer> waiting_;
};

// The host's own loop and the connection loops (see the top of this file).
// The host's loop is run by its owner; at the end, every loop's queued work
// is destroyed before any loop goes.
class HostEventLoops {
 public:
  explicit HostEventLoops(std::size_t connectionLoops) : connections_(connectionLoops) {}
  HostEventLoops(const HostEventLoops&) = delete;
  HostEventLoops& operator=(const HostEventLoops&) = delete;
  ~HostEventLoops();

  asio::io_context& host() noexcept { return host_; }
  ConnectionLoops& connections() noexcept { return connections_; }

 private:
  // One thread runs it, as it runs each connection loop: told so, asio
  // queues what that thread posts to its own loop without the loop's lock.
  LoopContext host_{1};
  ConnectionLoops connections_;
};

}  // namespace tessaran
