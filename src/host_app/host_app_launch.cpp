/*
 * Runs the host program from parsed options to exit status, either as the serving process or as a
 * short-lived sender of one request. To serve, it builds the shared stores, lets the delegate
 * decide, takes the instance lock and only then enters runHostApp() with callbacks for attach,
 * signals and stop. Control requests reach the same delegate under one mutex, and requestStop
 * links its quit to the running loop. A request from the command line goes to the lock's holder;
 * only a factory reset can also be done locally, under the same lock.
 */
#include "host_app/host_app_launch.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "host_app/host_app_delegate.h"
#include "host_app/host_app_runner.h"
#include "host_app/host_factory_reset.h"
#include "host_app/host_instance.h"
#include "host_app/host_login_item.h"
#include "host_app/host_permissions.h"
#include "host_app/host_runtime.h"
#include "host_app/truncated_message.h"
#include "host_core/process_runner.h"
#include "platform/defaults/user_defaults.h"
#include "platform/process/child_process.h"
#include "platform/secrets/file_secret_store.h"
#include "system_clients/system_clients.h"

namespace tessaran {
namespace {

// Limits how long a launch that hands over waits for the other host. Past it the launch still
// exits, with HandOver::answered left false.
constexpr auto kActivateLimit = std::chrono::seconds(2);

// What every mode of tessaran-host shares: the stores and system clients.
struct HostAppParts {
  std::shared_ptr<UserDefaultsBacking> defaults;
  // Either owns a file store or merely points at the default store. In the second case the deleter
  // does nothing, because that object is not owned here and must not be deleted.
  std::shared_ptr<secrets::SecretStore> secretStore;
  LoginItemClient loginItem;
  HostPermissionsClient permissions;
  // Has to stay declared after loginItem and defaults: members are initialised in declaration
  // order, and its initialiser reads both.
  std::shared_ptr<HostBackgroundLaunchManager> backgroundLaunchManager;

  explicit HostAppParts(const HostAppOptions& options)
      : defaults(FileUserDefaults::standard()),
        secretStore(options.secretsDirectory
                        ? std::shared_ptr<secrets::SecretStore>(
                              std::make_shared<secrets::FileSecretStore>(*options.secretsDirectory))
                        : std::shared_ptr<secrets::SecretStore>(&secrets::defaultSecretStore(),
                                                                [](secrets::SecretStore*) {})),
        loginItem(liveLoginItemClient(HostLaunchAgentManager::live(options.dataDirectory))),
        permissions(liveHostPermissionsClient()),
        backgroundLaunchManager(std::make_shared<HostBackgroundLaunchManager>(
            loginItem, HostLaunchAgentManager::live(options.dataDirectory), defaults)) {}

  // The callers differ only in the terminator: the installed service stops the host, while the
  // control request and the command line pass one that does nothing and end in their own way. The
  // service receives the secret store as a plain pointer, so these parts must outlive it.
  AppResetService resetService(const HostAppOptions& options, std::function<void()> terminator) const {
    return hostAppResetService({
        .loginItem = loginItem,
        .launchAgentManager = backgroundLaunchManager->launchAgentManager(),
        .defaults = defaults,
        .secretStore = secretStore.get(),
        .baseDirectoryProvider = [folder = options.dataDirectory] { return folder; },
        .buildEnvironment = [] { return liveBuildEnvironment(); },
        .terminateDelay = std::chrono::milliseconds(500),
        .sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
        .terminator = std::move(terminator),
    });
  }

  // The host's own values of the system clients, for every later lookup.
  void install(const HostAppOptions& options, std::function<void()> terminator) const {
    installHostSystemClients(HostSystemClients{
        .hostPermissions = permissions,
        .loginItem = loginItem,
        .appReset = resetService(options, std::move(terminator)),
    });
  }
};

// Starts the copy with the same arguments and in a session of its own, so it is not tied to the
// session of the process that is about to quit. Throws when the executable cannot be resolved,
// which HostAppDelegate::relaunch() catches and logs.
void spawnRelaunch(std::span<const std::string> arguments) {
  std::error_code error;
  // The link names the running binary itself, so the result does not depend on argv[0], PATH or
  // the current folder.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::system_error(error, "the running program cannot be found");
  auto environment = currentEnvironment();
  environment[std::string(HostAppDelegate::kRelaunchVariable)] = "1";
  // Inherited from a host that the unit started, this variable would make launchedByAgent() true
  // in the copy, and didStartRuntime() could then hide its windows.
  environment.erase(std::string(HostAppDelegate::kKeepAliveVariable));
  auto child = ChildProcess::spawn({.executablePath = executable.string(),
                                    .arguments = {arguments.begin(), arguments.end()},
                                    .environment = std::move(environment),
                                    .standardOutput = ChildProcessOptions::Output::inherit,
                                    .standardError = ChildProcessOptions::Output::inherit,
                                    .newSession = true});
  child.release();
}

// Tries first and checks the time afterwards: a wait of 0 gives exactly one attempt. With the
// relaunch wait of 10 s it retries every 100 ms, and the last attempt may fall up to one poll
// after the deadline.
std::optional<HostInstanceLock> acquireLock(const std::filesystem::path& runtimeFolder,
                                            const std::filesystem::path& dataFolder, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto lock = HostInstanceLock::tryAcquire(runtimeFolder, dataFolder)) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(HostAppDelegate::kHandOverPoll);
  }
}

// How a launch that does not serve handed over to the host that does.
struct HandOver {
  // Empty until activate() has run, and also when the holder had gone by then; message() accepts
  // both.
  std::optional<HostInstanceLock::Holder> other;
  bool answered = false;

  // Asks the other host (of this runtime folder or this data folder) to come forward.
  void activate(const std::filesystem::path& runtimeFolder, const std::filesystem::path& dataFolder) {
    other = HostInstanceLock::holder(runtimeFolder, dataFolder);
    // Any reply counts as answered, whatever its text. A holder without a control folder cannot be
    // asked, so no request is sent and this stays false.
    answered = other && !other->controlFolder.empty() &&
               sendHostControlRequest(other->controlFolder, "activate", kActivateLimit).has_value();
  }

  std::string message(const std::filesystem::path& dataFolder) const {
    if (!other || !other->byDataFolder) return "Tessaran host: another host of this user runs; it was brought forward.";
    // The pid is left out when it is 0, the value for a holder whose pid is not known yet.
    const std::string host = "another host of this user runs on the data folder " + dataFolder.string() +
                             (other->pid != 0 ? " (pid " + std::to_string(other->pid) + ")" : std::string());
    if (answered) return "Tessaran host: " + host + "; it was brought forward.";
    return "Tessaran host: " + host + " and did not answer; this one exits without serving. Stop that host first, " +
           "or give this one another data folder with --data-dir.";
  }
};

}  // namespace

// The order matters: the launch decision comes before the lock, because a copy started by the unit
// could not take the locks while this process held them. A launch that hands over or is suppressed
// returns 0, so its exit does not look like a failure.
int launchHostApp(const HostAppOptions& options, std::span<const std::string> arguments, std::ostream& out,
                  HostFrontEnd* frontEnd) {
  const std::filesystem::path folder = HostInstanceLock::runtimeFolder();
  const std::filesystem::path& dataFolder = options.dataDirectory;
  HostAppParts parts(options);
  HandOver handOver;
  // Set once serving: how the control requests and the quit stop the host.
  std::function<void()> requestStop;
  std::mutex delegateMutex;  // the run's two threads and the control requests share the delegate
  HostAppDelegate delegate({
      .defaults = parts.defaults,
      .backgroundLaunchManager = parts.backgroundLaunchManager,
      .surface = frontEnd != nullptr ? frontEnd->windowSurface() : headlessWindowSurface(),
      .environment = currentEnvironment(),
      .existingApplication =
          [&folder, &dataFolder]() -> std::optional<pid_t> {
            auto other = HostInstanceLock::holder(folder, dataFolder);
            if (!other) return std::nullopt;
            // A pid of 0 is still a host: the delegate tests whether there is a value, not the
            // number, and hands over all the same.
            return other->pid;
          },
      .activateExisting = [&](pid_t) { handOver.activate(folder, dataFolder); },
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
      .spawnRelaunch = [arguments] { spawnRelaunch(arguments); },
      .terminate = [&requestStop] {
        // Empty until attach has run, so a terminate request before serving does nothing here.
        if (requestStop) requestStop();
      },
  });

  switch (delegate.completeLaunch()) {
    case HostLaunchDecision::suppressed:
      out << "Tessaran host: suppressing keepalive relaunch after expected termination." << std::endl;
      return 0;
    case HostLaunchDecision::yielded:
      out << handOver.message(dataFolder) << std::endl;
      return 0;
    case HostLaunchDecision::serve:
      break;
  }
  // Only the locks' holder serves: two hosts must never write one data folder.
  auto lock = acquireLock(folder, dataFolder, delegate.instanceLockWait());
  if (!lock) {
    // The holder is looked up again and may have gone in the meantime. The 0 used then only
    // reaches the log, since activateExisting ignores its argument and finds the holder itself.
    auto other = HostInstanceLock::holder(folder, dataFolder);
    delegate.yieldToExistingApplication(other ? other->pid : 0);
    out << handOver.message(dataFolder) << std::endl;
    return 0;
  }

  std::shared_ptr<HostControlServer> control;
  // Captures requestStop by reference because it is assigned only later, in attach; a copy taken
  // here would stay empty.
  parts.install(options, [&requestStop] {
    if (requestStop) requestStop();
  });
  HostAppLifecycle lifecycle{
      .attach =
          [&](const std::shared_ptr<HostRuntime>& runtime, asio::io_context& io, std::function<void()> stop) {
            requestStop = stop;
            // The handler must not keep the runtime alive while it is being stopped, so it holds a
            // weak pointer and takes a strong one only for the length of a diagnostics request.
            std::weak_ptr<HostRuntime> weakRuntime = runtime;
            // The request is taken by value so that the coroutine's own frame holds it across
            // suspension. The captures stay in the handler object, which therefore has to outlive
            // the coroutines it starts.
            auto handler = [&, weakRuntime, stop](std::string request)
                -> asio::awaitable<std::optional<HostControlServer::Answer>> {
              using Answer = HostControlServer::Answer;
              if (request == "activate") {
                {
                  // The inner scope releases the mutex before the message is written, so the quit
                  // and signal paths do not wait for output.
                  std::lock_guard guard(delegateMutex);
                  delegate.activateFromAnotherLaunch();
                }
                out << "Another launch of Tessaran host was handed over to this one." << std::endl;
                co_return Answer{"ok", {}};
              }
              if (request == "quit") {
                // The quit is handed back as the answer's second part instead of being done here,
                // so the requester gets its "ok" before the host stops.
                co_return Answer{"ok", [&] {
                                   std::lock_guard guard(delegateMutex);
                                   delegate.requestExplicitTermination();
                                 }};
              }
              if (request == "relaunch") {
                co_return Answer{"ok", [&] {
                                   std::lock_guard guard(delegateMutex);
                                   delegate.relaunch();
                                 }};
              }
              if (request == "diagnostics") {
                auto runtime = weakRuntime.lock();
                // The leading word matters: runHostAppRequest() treats an answer that starts with
                // "error" as a failure, prints it to the error stream and returns 1.
                if (!runtime) co_return Answer{"error the host is stopping", {}};
                const std::string screenRecording(rawValue(parts.permissions.screenRecordingStatus()));
                std::string report = co_await runtime->diagnosticsReport(screenRecording);
                co_return Answer{std::move(report), {}};
              }
              if (request == "factory-reset") {
                // Stopped once the answer is out, or the requester would only see the host vanish.
                parts.resetService(options, [] {}).reset();
                co_return Answer{"ok", [stop] { stop(); }};
              }
              co_return std::nullopt;
            };
            // Listening needs the held lock, so it can only happen after acquireLock() succeeded.
            // The serve loop is spawned detached, with nothing awaiting it; the stopped callback
            // closes the server.
            control = HostControlServer::listen(*lock, io.get_executor(), handler);
            asio::co_spawn(io, control->serve(), asio::detached);
          },
      .started =
          [&] {
            std::lock_guard guard(delegateMutex);
            delegate.didStartRuntime();
          },
      .stopSignal =
          [&](int signal) {
            std::lock_guard guard(delegateMutex);
            // Only SIGINT counts as the owner's quit. Any other signal passed here is the
            // system's, for which shouldTerminate() leaves no marker.
            delegate.shouldTerminate(signal == SIGINT ? HostQuitReason::owner : HostQuitReason::system);
          },
      .stopped =
          [&] {
            // Still null when the run ended before attach created the server.
            if (control) control->close();
          },
      .keepAliveFailure = [manager = parts.backgroundLaunchManager] { return manager->keepAliveFailure(); },
  };
  // The lock is a local of this function, so it stays held for the whole run and is released only
  // after runHostApp() has returned.
  return runHostApp(options, out, lifecycle, frontEnd);
}

// Returns 0 when the request was carried out, 1 when it failed or was declined, and 2 when a
// confirmation is needed but nobody can be asked. options.request must be set: the choice of
// request text below takes whatever is neither diagnostics nor quit for a factory reset.
int runHostAppRequest(const HostAppOptions& options, std::istream& in, bool interactive, std::ostream& out,
                      std::ostream& err) {
  const std::filesystem::path folder = HostInstanceLock::runtimeFolder();
  // Confirmed before looking for a host, so one question covers both the reset sent to a running
  // host and the one done here.
  if (options.request == HostAppRequest::factoryReset && !options.assumeYes) {
    if (!interactive) {
      err << "tessaran-host: --factory-reset deletes the host's identity, pairings, settings and data; "
             "confirm with --yes\n";
      return 2;
    }
    out << "Reset Tessaran host to its first run? Its identity, pairings, settings and data are deleted. [y/N] "
        << std::flush;
    std::string answer;
    // At end of input the answer stays empty, which counts as no. Only the three spellings below
    // confirm; "YES" does not.
    std::getline(in, answer);
    if (answer != "y" && answer != "Y" && answer != "yes") {
      out << "Nothing was reset.\n";
      return 1;
    }
  }
  const char* request = options.request == HostAppRequest::diagnostics ? "diagnostics"
                        : options.request == HostAppRequest::quit      ? "quit"
                                                                       : "factory-reset";
  if (auto other = HostInstanceLock::holder(folder, options.dataDirectory)) {
    std::optional<std::string> answer;
    if (!other->controlFolder.empty()) answer = sendHostControlRequest(other->controlFolder, request);
    // A host that holds the lock but stays silent ends the request here. Even a factory reset does
    // not fall back to running locally, because that host may still be using the data.
    if (!answer) {
      err << "tessaran-host: the running host did not answer\n";
      return 1;
    }
    if (answer->starts_with("error")) {
      err << "tessaran-host: " << *answer << "\n";
      return 1;
    }
    // For the other requests the answer is a bare "ok", which the exit status already tells.
    if (options.request == HostAppRequest::diagnostics) out << *answer << "\n";
    return 0;
  }
  if (options.request != HostAppRequest::factoryReset) {
    err << "tessaran-host: no host is running for this user\n";
    return 1;
  }
  // No host runs: the reset runs here, holding the locks so none starts meanwhile.
  auto lock = HostInstanceLock::tryAcquire(folder, options.dataDirectory);
  // No holder was found a moment ago, so failing now means that a host took a lock in between.
  if (!lock) {
    err << "tessaran-host: a host is starting; try again\n";
    return 1;
  }
  HostAppParts parts(options);
  try {
    // There is no host to stop in this process, hence the empty terminator; the function returns
    // its status itself. The lock above is held until then.
    parts.resetService(options, [] {}).reset();
  } catch (const std::exception& error) {
    err << "tessaran-host: factory reset failed: " << truncatedMessage(error.what()) << "\n";
    return 1;
  }
  out << "Tessaran host was reset to its first run.\n";
  return 0;
}

}  // namespace tessaran
