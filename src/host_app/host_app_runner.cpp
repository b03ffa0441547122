#include "host_app/host_app_runner.h"

#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host_app/build_info.h"
#include "host_app/connection_loops.h"
#include "host_app/host_console.h"
#include "host_app/host_info_builders.h"
#include "host_app/host_runtime.h"
#include "logging/log.h"
#include "logging/log_system.h"
#include "models/pairing_input_security.h"
#include "platform/netlink/network_change_listener.h"

namespace tessaran {
namespace {

// Threads for work that blocks: simctl runs, walks over the simulator set,
// identity and keyring access, and the HID channel's framework futures.
constexpr std::size_t kBlockingThreads = 4;
// Of those, what a start's first step (the identities, then the port) uses:
// it runs alone.
constexpr std::size_t kBlockingThreadsBeforePort = 1;
// How long a stop may take, from the moment it was asked for: the runtime's
// stop, the connections' end and the blocking work's, all together. Longer
// than any child process may take (the longest time-out, 6 s, a second's
// grace for the terminate and half a second of output), so that work
// running when the stop came ends by itself. A thread stuck in the kernel
// (a read on a hung file system) may never return: the host exits without it.
constexpr auto kStopLimit = std::chrono::seconds(10);
// Of that, how long a stopped host waits for the connections on those loops
// to end (the server has closed them all) before it stops the loops where they are.
constexpr auto kConnectionLoopsEnd = std::chrono::seconds(5);
constexpr std::string_view kFallbackDisplayName = "Tessaran Host";
// A lost announcement is made up for by the network loop's own 10 s period;
// the listener's recheck need not be frequent.
constexpr auto kAddressRecheck = std::chrono::seconds(30);

// The blocking threads: a few from the outset, the rest once asked for. A
// thread start costs a stack mapping and a clone, which a start's port need
// not wait for. Work posted to it runs until done: join() waits for it.
class BlockingThreads {
 public:
  explicit BlockingThreads(std::size_t initial) : state_(std::make_shared<State>()) { widen(initial); }
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;
  ~BlockingThreads() {
    state_->context.stop();
    for (auto& thread : threads_) thread.join();
  }

  asio::any_io_executor executor() { return state_->context.get_executor(); }

  // Up to `count` threads in all; on one thread at a time (the host's loop).
  void widen(std::size_t count) {
    while (threads_.size() < count) {
      {
        std::lock_guard lock(state_->mutex);
        ++state_->running;
      }
      threads_.emplace_back([state = state_] {
        state->context.run();
        std::lock_guard lock(state->mutex);
        if (--state->running == 0) state->ended.notify_all();
      });
    }
  }

  // Lets the threads end once the work posted has, and waits for them,
  // `limit` at most: false when one is still busy then, its thread and
  // everything it uses left as they are.
  bool join(std::chrono::nanoseconds limit) {
    work_.reset();
    {
      std::unique_lock lock(state_->mutex);
      if (!state_->ended.wait_for(lock, limit, [this] { return state_->running == 0; })) return false;
    }
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    return true;
  }

 private:
  struct State {
    asio::io_context context{static_cast<int>(kBlockingThreads)};
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;  // mutex only
  };

  std::shared_ptr<State> state_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(state_->context);
  std::vector<std::thread> threads_;
};

const Log& appLog() {
  static const Log log("host-app");
  return log;
}

asio::awaitable<void> startRuntime(std::shared_ptr<HostRuntime> runtime, std::function<void()> started) {
  co_await runtime->start();
  if (started) started();
}

asio::awaitable<void> showSnapshots(std::shared_ptr<HostRuntime> runtime, HostNetworkBinding bindMode,
                                    std::shared_ptr<HostConsole> console, std::function<void()> started) {
  auto updates = co_await runtime->snapshots();
  if (bindMode != HostNetworkBinding::all) co_await runtime->setBindMode(bindMode);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, startRuntime(runtime, std::move(started)), asio::detached);
  for (;;) {
    HostRuntime::Snapshot snapshot = co_await updates.next();
    console->show(snapshot);
  }
}

// Every way to stop (a signal, the control socket's quit, the front end's)
// goes through here once: a second request while stopping changes nothing.
struct StopContext {
  std::ostream& out;
  asio::io_context& io;
  ConnectionLoops& connectionLoops;
  const HostAppLifecycle& lifecycle;
  HostFrontEnd* frontEnd;
  std::atomic<bool> stopping = false;
  // When the stop must be over: kStopLimit after it was asked for. Written
  // on the host's loop before the loop ends, read after it has.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // What is left of the stop's time, at most `limit`.
  std::chrono::nanoseconds remaining(std::chrono::nanoseconds limit) const {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return std::chrono::nanoseconds::zero();
    return std::min<std::chrono::nanoseconds>(limit, deadline - now);
  }
};

asio::awaitable<void> stopHost(std::shared_ptr<HostRuntime> runtime, StopContext& context) {
  if (context.stopping.exchange(true)) co_return;
  context.deadline = std::chrono::steady_clock::now() + kStopLimit;
  co_await runtime->stop();
  co_await context.connectionLoops.finish(context.remaining(kConnectionLoopsEnd));
  appLog().notice("host stopped");
  if (context.lifecycle.stopped) context.lifecycle.stopped();
  context.out << "Tessaran host stopped." << std::endl;
  if (context.frontEnd != nullptr) context.frontEnd->hostStopped();
  context.io.stop();
}

asio::awaitable<void> handleSignals(std::shared_ptr<HostRuntime> runtime, asio::signal_set& signals,
                                    StopContext& context) {
  for (;;) {
    const int signal = co_await signals.async_wait(asio::use_awaitable);
    if (signal == SIGHUP) {
      appLog().notice("restart requested");
      // Detached, so that a stop can come in while it starts again.
      asio::co_spawn(context.io, runtime->restart(), asio::detached);
      continue;
    }
    appLog().notice("stop requested", LogMetadata{{"signal", static_cast<std::int64_t>(signal)}});
    if (context.lifecycle.stopSignal) context.lifecycle.stopSignal(signal);
    co_await stopHost(runtime, context);
    co_return;
  }
}

}  // namespace

std::string hostDisplayName(const HostAppOptions& options) {
  if (options.displayName) {
    if (auto name = PairingInputSecurity::sanitizeDeviceName(*options.displayName)) return *name;
  }
  char hostName[256] = {};
  if (::gethostname(hostName, sizeof hostName - 1) == 0) {
    if (auto name = PairingInputSecurity::sanitizeDeviceName(std::string_view(hostName))) return *name;
  }
  return std::string(kFallbackDisplayName);
}

namespace {

// The owner quit through the front end: the owner's quit, as SIGINT is.
asio::awaitable<void> stopAfterFrontEnd(std::shared_ptr<HostRuntime> runtime, StopContext& context) {
  appLog().notice("quit requested");
  if (!context.stopping && context.lifecycle.stopSignal) context.lifecycle.stopSignal(SIGINT);
  co_await stopHost(runtime, context);
}

}  // namespace

int runHostApp(const HostAppOptions& options, std::ostream& out, const HostAppLifecycle& lifecycle,
               HostFrontEnd* frontEnd) {
  // A reader that goes away (a closed terminal, a pipe) must not kill the host.
  ::signal(SIGPIPE, SIG_IGN);
  // Made first, so that it goes last: work on the host's loop waits on it.
  BlockingThreads blocking(kBlockingThreadsBeforePort);
  // What is left on the host's loop and on the connection loops at the end
  // reaches into each other: they go together (connection_loops.h).
  HostEventLoops loops(connectionLoopCount(options) - 1);
  asio::io_context& io = loops.host();
  ConnectionLoops& connectionLoops = loops.connections();
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  // Address changes the kernel announces refresh the network at once.
  NetworkChangeListener addressChanges(kAddressRecheck);
  std::shared_ptr<HostRuntime> frontEndRuntime;
  bool widened = false;
  StopContext stop{
      .out = out, .io = io, .connectionLoops = connectionLoops, .lifecycle = lifecycle, .frontEnd = frontEnd};
  {
    // The host's own loop serves connections too: one thread per loop, each
    // with its own listening socket.
    auto loops = connectionLoops.executors();
    loops.insert(loops.begin(), io.get_executor());
    auto dependencies =
        liveHostRuntimeDependencies(options, io.get_executor(), blocking.executor(), std::move(loops));
    dependencies.keepAliveFailure = lifecycle.keepAliveFailure;
    // The other blocking threads and the connection loops' are wanted from
    // the steps after the port on; on the host's loop, as the start is.
    dependencies.portSettled = [&blocking, &connectionLoops, &widened] {
      if (std::exchange(widened, true)) return;
      blocking.widen(kBlockingThreads);
      connectionLoops.start();
    };
    auto runtime = HostRuntime::create(io.get_executor(), hostDisplayName(options), std::move(dependencies));
    addressChanges.start([weak = std::weak_ptr<HostRuntime>(runtime)] {
      if (auto runtime = weak.lock()) runtime->networkChanged();
    });
    auto console = std::make_shared<HostConsole>(
        out, buildAppVersion().value_or(std::string(kFallbackAppVersion)), options.listenAddress);
    if (lifecycle.attach) {
      lifecycle.attach(runtime, io, [&io, &stop, weak = std::weak_ptr<HostRuntime>(runtime)] {
        if (auto runtime = weak.lock()) asio::co_spawn(io, stopHost(runtime, stop), asio::detached);
      });
    }
    asio::co_spawn(io, showSnapshots(runtime, options.bindMode, console, lifecycle.started), asio::detached);
    asio::co_spawn(io, handleSignals(runtime, signals, stop), asio::detached);
    if (frontEnd != nullptr) frontEndRuntime = runtime;
  }
  int status = 0;
  if (frontEnd == nullptr) {
    io.run();
  } else {
    std::thread helper([&io] { io.run(); });
    frontEnd->prepare(options);
    status = frontEnd->run(frontEndRuntime, io.get_executor());
    if (!io.stopped()) asio::co_spawn(io, stopAfterFrontEnd(frontEndRuntime, stop), asio::detached);
    frontEndRuntime.reset();
    helper.join();
  }
  connectionLoops.join();
  addressChanges.cancel();
  if (!blocking.join(stop.remaining(kStopLimit))) {
    // The runtime has stopped and saved its state; a thread still stuck in
    // the kernel may return at any time and reach whatever it was given, so
    // nothing is freed under it: the process ends here.
    appLog().warning("blocking work still running after the host stopped; the process ends without it");
    LogSystem::shutdown();
    out.flush();
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}

}  // namespace tessaran
