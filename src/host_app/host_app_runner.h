// host_app_runner.h: tessaran-host after its start-up preparation: one
// HostRuntime serving until SIGINT or SIGTERM.
//
// Before it, main() has bootstrapped logging; the runtime's start searches
// for Xcode and hands the developer directory on as a value.
// Here: a pool of threads for blocking work, the runtime with this machine's
// dependencies (host_runtime_dependencies.h) and the options' bind mode, and
// the console (host_console.h) as a subscriber of its snapshots, and the
// kernel's address announcements waking its network refresh; then start().
// A start that fails keeps the host up with the server "failed" (the reason is
// on the console and at the end of host-startup.log); the runtime itself
// restarts a listener that fails later. SIGHUP restarts the server; SIGINT and
// SIGTERM stop it, print "Tessaran host stopped." and end with status 0. The
// end is bounded: blocking work still running 10 s after the stop (a thread
// stuck in the kernel) is left behind, and the process ends in runHostApp.
//
//   return runHostApp(options, std::cout);
#pragma once

#include <functional>
#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <asio/io_context.hpp>

#include "host_app/host_app_options.h"
#include "host_app/host_window_surface.h"

namespace tessaran {

class HostRuntime;

// A window system's event loop that runs on the main thread while the host
// serves on helper threads (the desktop app, tessaran).
class HostFrontEnd {
 public:
  virtual ~HostFrontEnd() = default;
  // The options the host runs with, once, before run() (the same folders and stores).
  virtual void prepare(const HostAppOptions& /*options*/) {}
  // After the runtime was made and told to start; returns the process's exit
  // status once the owner quits. The runtime is stopped after it returns.
  virtual int run(const std::shared_ptr<HostRuntime>& runtime, asio::any_io_executor executor) = 0;
  // From a host thread when SIGINT or SIGTERM stopped the runtime: make run() return.
  virtual void hostStopped() = 0;
  // Its windows, as the launch and quit policy sees them; asked before run().
  virtual std::shared_ptr<HostWindowSurface> windowSurface() { return headlessWindowSurface(); }
};

// The name clients show: the option's, else the machine's host name, each
// only when it is a clean device name; else "Tessaran Host".
std::string hostDisplayName(const HostAppOptions& options);

class HostRuntime;

// What the application's lifecycle adds to a run (host_app_launch.h).
struct HostAppLifecycle {
  // Once the runtime exists, on the run's context, before it starts;
  // `requestStop` stops the host as a stop signal does, from any thread.
  std::function<void(const std::shared_ptr<HostRuntime>& runtime, asio::io_context& io,
                     std::function<void()> requestStop)>
      attach;
  // After the runtime's start.
  std::function<void()> started;
  // SIGINT or SIGTERM arrived, before the runtime stops.
  std::function<void(int signal)> stopSignal;
  // The runtime has stopped; the run ends.
  std::function<void()> stopped;
  // Why the keep-alive unit could not be updated at launch, for the health
  // checks; quick, from any thread.
  std::function<std::optional<std::string>()> keepAliveFailure;
};

// Blocks until the host stops; the process's exit status. Installs the signal
// handling itself; call it once, from main. When blocking work outlasts the
// stop's bound it does not return: the logs are flushed and the process
// exits with the status, without freeing what that work may still reach. With a front end, the main thread
// runs it and the host's own loop runs on helper threads.
int runHostApp(const HostAppOptions& options, std::ostream& out, const HostAppLifecycle& lifecycle = {},
               HostFrontEnd* frontEnd = nullptr);

}  // namespace tessaran
