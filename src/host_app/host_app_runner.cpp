#include "host_app/host_app_runner.h"

#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

#include "host_app/build_info.h"
#include "host_app/host_console.h"
#include "host_app/host_info_builders.h"
#include "host_app/host_runtime.h"
#include "logging/log.h"
#include "models/pairing_input_security.h"
#include "platform/netlink/network_change_listener.h"

namespace tessaran {
namespace {

// Threads for work that blocks: simctl runs, walks over the simulator set,
// identity and keyring access, and the HID channel's framework futures.
constexpr std::size_t kBlockingThreads = 4;
constexpr std::string_view kFallbackDisplayName = "Tessaran Host";
// A lost announcement is made up for by the network loop's own 10 s period;
// the listener's recheck need not be frequent.
constexpr auto kAddressRecheck = std::chrono::seconds(30);

const Log& appLog() {
  static const Log log("host-app");
  return log;
}

asio::awaitable<void> showSnapshots(std::shared_ptr<HostRuntime> runtime, HostNetworkBinding bindMode,
                                    std::shared_ptr<HostConsole> console) {
  auto updates = co_await runtime->snapshots();
  if (bindMode != HostNetworkBinding::all) co_await runtime->setBindMode(bindMode);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, runtime->start(), asio::detached);
  for (;;) {
    HostRuntime::Snapshot snapshot = co_await updates.next();
    console->show(snapshot);
  }
}

asio::awaitable<void> handleSignals(std::shared_ptr<HostRuntime> runtime, asio::signal_set& signals,
                                    std::ostream& out, asio::io_context& io, HostFrontEnd* frontEnd) {
  for (;;) {
    const int signal = co_await signals.async_wait(asio::use_awaitable);
    if (signal == SIGHUP) {
      appLog().notice("restart requested");
      // Detached, so that a stop can come in while it starts again.
      asio::co_spawn(io, runtime->restart(), asio::detached);
      continue;
    }
    appLog().notice("stop requested", LogMetadata{{"signal", static_cast<std::int64_t>(signal)}});
    co_await runtime->stop();
    appLog().notice("host stopped");
    out << "Tessaran host stopped." << std::endl;
    if (frontEnd != nullptr) frontEnd->hostStopped();
    io.stop();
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

// The owner quit through the front end: stop like a signal would.
asio::awaitable<void> stopAfterFrontEnd(std::shared_ptr<HostRuntime> runtime, std::ostream& out,
                                        asio::io_context& io) {
  appLog().notice("quit requested");
  co_await runtime->stop();
  appLog().notice("host stopped");
  out << "Tessaran host stopped." << std::endl;
  io.stop();
}

}  // namespace

int runHostApp(const HostAppOptions& options, std::ostream& out, HostFrontEnd* frontEnd) {
  // A reader that goes away (a closed terminal, a pipe) must not kill the host.
  ::signal(SIGPIPE, SIG_IGN);
  asio::thread_pool blocking(kBlockingThreads);
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  // Address changes the kernel announces refresh the network at once.
  NetworkChangeListener addressChanges(kAddressRecheck);
  std::shared_ptr<HostRuntime> frontEndRuntime;
  {
    auto runtime = HostRuntime::create(io.get_executor(), hostDisplayName(options),
                                       liveHostRuntimeDependencies(options, io.get_executor(), blocking.get_executor()));
    addressChanges.start([weak = std::weak_ptr<HostRuntime>(runtime)] {
      if (auto runtime = weak.lock()) runtime->networkChanged();
    });
    auto console = std::make_shared<HostConsole>(
        out, buildAppVersion().value_or(std::string(kFallbackAppVersion)), options.listenAddress);
    asio::co_spawn(io, showSnapshots(runtime, options.bindMode, console), asio::detached);
    asio::co_spawn(io, handleSignals(runtime, signals, out, io, frontEnd), asio::detached);
    if (frontEnd != nullptr) frontEndRuntime = runtime;
  }
  int status = 0;
  std::thread helper([&io] { io.run(); });
  if (frontEnd == nullptr) {
    io.run();
  } else {
    std::thread second([&io] { io.run(); });
    status = frontEnd->run(frontEndRuntime, io.get_executor());
    if (!io.stopped()) asio::co_spawn(io, stopAfterFrontEnd(frontEndRuntime, out, io), asio::detached);
    frontEndRuntime.reset();
    second.join();
  }
  helper.join();
  addressChanges.cancel();
  // What runs on the pool ends by itself (every child process has a time-out).
  blocking.join();
  return status;
}

}  // namespace tessaran
