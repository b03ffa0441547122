// host_app_delegate.h: whether this launch of the host may serve, and what
// each way of quitting leaves behind.
//
// completeLaunch() decides, before the runtime starts, in this order:
//   1. started by the keep-alive unit within 30 s of the owner's own quit
//      (a fresh marker, now consumed): suppressed, exit 0;
//   2. under the test harness (XCTestConfigurationFilePath): serve;
//   3. another host of this user runs and this is no unit launch: hand over
//      ("activate" to it) and exit 0;
//   4. not a unit launch: apply "open at login" (the unit then starts its
//      own copy) and, when it is on, wait up to 3 s for that copy and hand
//      over to it;
//   5. serve. Whoever serves still takes the instance lock first; a launch
//      that finds it held hands over too, so two hosts never share a data
//      folder, whichever way each was started.
// A copy started by relaunch() skips 3 and 4 and waits up to 10 s for the
// lock its predecessor still holds.
//
// Quitting: the owner's quit (SIGINT, the "quit" request, the tray's Quit)
// leaves the expected-exit marker, so the unit's restart exits at once; a
// quit by the system (SIGTERM at log-out) leaves none. A suppressed or
// yielded launch never started the runtime and leaves nothing.
//
// Everything runs on the thread that calls it (the application's main
// thread); the collaborators are injected so the policy runs on fakes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host_app/host_background_launch.h"
#include "host_app/host_window_surface.h"
#include "logging/log.h"

namespace tessaran {

class UserDefaultsBacking;

struct HostAppDelegateDependencies {
  std::shared_ptr<UserDefaultsBacking> defaults;
  std::shared_ptr<HostBackgroundLaunchManager> backgroundLaunchManager;
  std::shared_ptr<HostWindowSurface> surface;
  std::map<std::string, std::string> environment;
  // The pid of another host of this user (0 when it is not known yet), or nothing.
  std::function<std::optional<pid_t>()> existingApplication;
  // Asks that host to bring itself forward.
  std::function<void(pid_t)> activateExisting;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts a new copy of this program with TESSARAN_RELAUNCH=1; throws when it cannot.
  std::function<void()> spawnRelaunch;
  // Ends this process's serving (stops the runtime and exits).
  std::function<void()> terminate;
};

enum class HostLaunchDecision { suppressed, yielded, serve };

enum class HostQuitReason {
  // The owner's own quit: SIGINT, the "quit" request.
  owner,
  // The system's: SIGTERM (log-out, shut-down, systemctl stop).
  system,
};

class HostAppDelegate {
 public:
  static constexpr auto kHandOverWait = std::chrono::seconds(3);
  static constexpr auto kHandOverPoll = std::chrono::milliseconds(100);
  static constexpr auto kRelaunchLockWait = std::chrono::seconds(10);
  static constexpr std::string_view kKeepAliveVariable = "TESSARAN_LAUNCHED_BY_KEEPALIVE";
  static constexpr std::string_view kTestVariable = "XCTestConfigurationFilePath";
  static constexpr std::string_view kRelaunchVariable = "TESSARAN_RELAUNCH";

  explicit HostAppDelegate(HostAppDelegateDependencies dependencies);

  HostLaunchDecision completeLaunch();
  // How long to wait for the instance lock before handing over: only a relaunched copy waits.
  std::chrono::milliseconds instanceLockWait() const;
  // The lock was found held right before serving.
  void yieldToExistingApplication(pid_t other);
  std::optional<pid_t> waitForExistingApplication(std::chrono::milliseconds timeout);
  // After the runtime started: an unit launch in menu-bar-only mode hides restored windows.
  void didStartRuntime();

  // The quit decision; writes the marker for the owner's first quit.
  void shouldTerminate(HostQuitReason reason);
  // The tray's Quit, the re-prompt: the owner's quit, then terminate.
  void requestExplicitTermination();
  // Whether the runtime must be stopped on the way out.
  bool stopsRuntimeOnTerminate() const { return !suppressedKeepAliveLaunch_; }
  // A new copy of the program, then this one quits as the owner's.
  void relaunch();
  // Another launch handed over to this process.
  void activateFromAnotherLaunch();
  void hideToMenuBar();
  void suppressAutoRestoredWindowsForBackgroundLaunch();
  void applyActivationPolicy();

  bool launchedByAgent() const;
  bool underTestHarness() const;
  bool relaunched() const;
  bool explicitTerminationRequested() const noexcept { return explicitTerminationRequested_; }
  bool suppressedKeepAliveLaunch() const noexcept { return suppressedKeepAliveLaunch_; }

 private:
  HostAppDelegateDependencies dependencies_;
  Log log_{"host-app"};
  bool explicitTerminationRequested_ = false;
  bool suppressedKeepAliveLaunch_ = false;
};

}  // namespace tessaran
