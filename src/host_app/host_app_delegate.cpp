/*
 * Decides whether this process serves, exits quietly or hands over to a host already running, and
 * later how a quit is recorded. completeLaunch() is meant to run first and didStartRuntime() once
 * serving has begun; the quit calls come last. Two flags tie the calls together: one marks a
 * launch that never serves, the other makes the expected-exit marker a one-time write. Effects go
 * through the injected dependencies, so time, sleep and process lookup can be replaced.
 */
#include "host_app/host_app_delegate.h"

#include "host_app/host_app_preferences.h"
#include "host_app/truncated_message.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

// Without a value the variable's mere presence is enough, even when it is empty. With one the
// match is exact, so TESSARAN_RELAUNCH=true does not count as a relaunch.
bool environmentSays(const std::map<std::string, std::string>& environment, std::string_view name,
                     std::optional<std::string_view> value) {
  auto found = environment.find(std::string(name));
  if (found == environment.end()) return false;
  return !value || found->second == *value;
}

}  // namespace

HostAppDelegate::HostAppDelegate(HostAppDelegateDependencies dependencies) : dependencies_(std::move(dependencies)) {}

bool HostAppDelegate::launchedByAgent() const {
  return environmentSays(dependencies_.environment, kKeepAliveVariable, "1");
}
bool HostAppDelegate::underTestHarness() const {
  return environmentSays(dependencies_.environment, kTestVariable, std::nullopt);
}
bool HostAppDelegate::relaunched() const { return environmentSays(dependencies_.environment, kRelaunchVariable, "1"); }

HostLaunchDecision HostAppDelegate::completeLaunch() {
  applyActivationPolicy();
  // Asked ahead of the harness, agent and relaunch checks, so a marker that is accepted here ends
  // the launch whichever way it was started.
  if (dependencies_.backgroundLaunchManager->launchAgentManager().consumeExpectedExitMarker()) {
    suppressedKeepAliveLaunch_ = true;
    log_.info("suppressing keepalive relaunch after expected termination");
    return HostLaunchDecision::suppressed;
  }
  if (underTestHarness()) return HostLaunchDecision::serve;
  const bool byAgent = launchedByAgent();
  // A relaunched copy waits for its predecessor's lock instead of handing over to it.
  if (byAgent || relaunched()) return HostLaunchDecision::serve;
  if (auto other = dependencies_.existingApplication()) {
    yieldToExistingApplication(*other);
    return HostLaunchDecision::yielded;
  }
  const bool launchAtLogin = dependencies_.backgroundLaunchManager->launchAtLoginPreference();
  // Runs for a false preference as well, so switching the setting off is carried out too. The wait
  // below makes sense only after this call, as it looks for the copy this may start.
  dependencies_.backgroundLaunchManager->apply(launchAtLogin);
  if (launchAtLogin) {
    if (auto other = waitForExistingApplication(kHandOverWait)) {
      yieldToExistingApplication(*other);
      return HostLaunchDecision::yielded;
    }
  }
  return HostLaunchDecision::serve;
}

std::chrono::milliseconds HostAppDelegate::instanceLockWait() const {
  // Zero still allows one attempt at the lock, because acquireLock() tries before it looks at the
  // clock.
  return relaunched() ? std::chrono::milliseconds(kRelaunchLockWait) : std::chrono::milliseconds(0);
}

std::optional<pid_t> HostAppDelegate::waitForExistingApplication(std::chrono::milliseconds timeout) {
  const auto deadline = dependencies_.now() + timeout;
  while (dependencies_.now() < deadline) {
    if (auto other = dependencies_.existingApplication()) return other;
    dependencies_.sleep(kHandOverPoll);
  }
  // One last look after the deadline: a host that appeared during the final sleep is still found,
  // and a timeout of zero still checks once.
  return dependencies_.existingApplication();
}

void HostAppDelegate::yieldToExistingApplication(pid_t other) {
  // From here shouldTerminate() does nothing and stopsRuntimeOnTerminate() is false, since this
  // process has no runtime of its own to stop.
  suppressedKeepAliveLaunch_ = true;
  dependencies_.activateExisting(other);
  log_.info("yielding duplicate launch to existing host process " + std::to_string(other));
}

void HostAppDelegate::didStartRuntime() {
  if (launchedByAgent() &&
      HostAppVisibilityPreference::currentMode(*dependencies_.defaults) ==
          HostAppVisibilityPreference::Mode::menuBarOnly) {
    suppressAutoRestoredWindowsForBackgroundLaunch();
  }
}

void HostAppDelegate::shouldTerminate(HostQuitReason reason) {
  if (suppressedKeepAliveLaunch_ || explicitTerminationRequested_) return;
  if (reason != HostQuitReason::owner) return;
  // Set before the marker is written, so a second SIGINT, or a later requestExplicitTermination(),
  // does not write it again.
  explicitTerminationRequested_ = true;
  if (!underTestHarness()) dependencies_.backgroundLaunchManager->prepareForExpectedTermination();
}

void HostAppDelegate::requestExplicitTermination() {
  if (!explicitTerminationRequested_) {
    explicitTerminationRequested_ = true;
    if (!underTestHarness()) dependencies_.backgroundLaunchManager->prepareForExpectedTermination();
  }
  // Outside the check on purpose: a repeated request writes no second marker but still asks the
  // process to stop, for example when SIGINT had already set the flag.
  dependencies_.terminate();
}

void HostAppDelegate::relaunch() {
  try {
    dependencies_.spawnRelaunch();
  } catch (const std::exception& error) {
    log_.warning("relaunch failed: " + truncatedMessage(error.what()));
  }
  requestExplicitTermination();
}

void HostAppDelegate::activateFromAnotherLaunch() {
  dependencies_.surface->setActivationPolicy(HostAppVisibilityPreference::windowOpeningRule());
  dependencies_.surface->activate();
  log_.info("activated by another launch");
}

void HostAppDelegate::hideToMenuBar() {
  dependencies_.surface->orderOutMainWindows();
  dependencies_.surface->hideApplication();
  // The mode is read from the defaults at this moment, so a preference changed while the host runs
  // takes effect at the next hide.
  dependencies_.surface->setActivationPolicy(
      HostAppVisibilityPreference::hideRule(HostAppVisibilityPreference::currentMode(*dependencies_.defaults)));
  log_.info("user requested hide to menu bar; window hidden, menu bar stays alive");
}

void HostAppDelegate::suppressAutoRestoredWindowsForBackgroundLaunch() {
  dependencies_.surface->orderOutMainWindows();
  dependencies_.surface->setActivationPolicy(
      HostAppVisibilityPreference::hideRule(HostAppVisibilityPreference::currentMode(*dependencies_.defaults)));
  log_.info("background launch \u2014 suppressed auto-restored windows; running in menu bar");
}

void HostAppDelegate::applyActivationPolicy() {
  HostAppVisibilityPreference::applyActivationPolicy(*dependencies_.defaults, *dependencies_.surface);
}

}  // namespace tessaran
