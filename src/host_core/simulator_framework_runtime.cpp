/*
 * Answers queries about the simulator set by walking it on a blocking executor and merging each
 * simulator with what simctl reports. A query awaits walk(), which starts a walk or joins the
 * Flight in progress, then applies the static merge rules to the shared, read-only result on the
 * caller's side. State's mutex guards which flight is current, and the flight's own mutex guards
 * its outcome and its waiters; the two are never held together. The bootstrap must succeed before
 * a control object is made, so a walk passes through it first.
 */
#include "host_core/simulator_framework_runtime.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <map>

#include "base/async/context_shutdown_hook.h"
#include "base/unicode/unicode.h"
#include "host_core/process_runner.h"
#include "host_core/simulator_framework_loader.h"

namespace tessaran {
namespace {

// Asio 1.22 cannot build a channel whose signature is void(error_code) alone.
using WakeChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// One walk and the callers waiting for it. The walk's thread wakes the
// waiters under the mutex, and a waiter leaves (under the same mutex) when
// its caller's context shuts down, so the walk never touches a context that
// is gone, however long it stalls.
struct Flight {
  std::mutex mutex;
  bool done = false;                               // mutex only
  std::shared_ptr<const FrameworkSetWalk> result;  // mutex only
  std::exception_ptr error;                        // mutex only
  // Ids start at 1, so 0 never names a waiter; a caller that found the walk already done keeps 0,
  // and its erase at the end of walk() removes nothing.
  std::uint64_t lastWaiter = 0;                    // mutex only
  // Weak: a caller that stopped waiting takes its channel with it (a channel
  // must not outlive its executor's context).
  std::map<std::uint64_t, std::weak_ptr<WakeChannel>> waiters;  // mutex only
};

constexpr unsigned kBootedState = 3;
constexpr unsigned kShutdownState = 1;

}  // namespace

struct FBSimulatorControlRuntime::State {
  Options options;
  std::mutex mutex;
  std::shared_ptr<Flight> inFlight;  // mutex only
};

// ---- Bootstrap

std::shared_ptr<FBSimulatorControlRuntime::Bootstrap> FBSimulatorControlRuntime::Bootstrap::shared() {
  static const auto bootstrap = std::make_shared<Bootstrap>();
  return bootstrap;
}

void FBSimulatorControlRuntime::Bootstrap::ensure(const Environment& environment) {
  // Held across the whole check, so callers that arrive during the first attempt wait for its
  // outcome instead of running a second one beside it.
  std::lock_guard lock(mutex_);
  if (isBootstrapped_) return;
  sim::FBControlCoreGlobalConfiguration::setDefaultLogger(sharedLogger());
  HostFBSimulatorControlFrameworks::preflight(environment);
  // Reached only when preflight did not throw; after a failure the next call sets the logger and
  // runs the check again.
  isBootstrapped_ = true;
}

bool FBSimulatorControlRuntime::Bootstrap::isBootstrapped() const {
  std::lock_guard lock(mutex_);
  return isBootstrapped_;
}

// ---- The runtime

FBSimulatorControlRuntime::FBSimulatorControlRuntime(Options options) : state_(std::make_shared<State>()) {
  // The gaps are filled here so that later code can call both without testing them. The blocking
  // executor has no such default: the caller has to supply it.
  if (!options.environment) options.environment = [] { return currentEnvironment(); };
  if (!options.bootstrap) options.bootstrap = Bootstrap::shared();
  state_->options = std::move(options);
}

std::shared_ptr<sim::FBControlCoreLogger> FBSimulatorControlRuntime::sharedLogger() {
  static const auto logger = sim::FBControlCoreLoggerFactory::systemLoggerWritingToStderr(false, false);
  return logger;
}

FBSimulatorControlRuntime::Environment FBSimulatorControlRuntime::environment() const {
  return state_->options.environment();
}

std::shared_ptr<sim::FBSimulatorControl> FBSimulatorControlRuntime::makeControl() const {
  const auto& options = state_->options;
  // Must come first: a failed check throws here, before any control object is asked for. The
  // environment is read anew on each call, even when the bootstrap is already done and ignores it.
  options.bootstrap->ensure(options.environment());
  return sim::FBSimulatorControl::withConfiguration(
      sim::FBSimulatorControlConfiguration::configurationWithDeviceSetPath(options.deviceSetPath, sharedLogger(), nullptr));
}

FrameworkSetWalk FBSimulatorControlRuntime::walkNow() const {
  FrameworkSetWalk walk;
  try {
    // Runs on every walk, unlike the bootstrap's check. If it fails before any bootstrap
    // succeeded, makeControl() repeats the check, and a second failure ends the walk; if it fails
    // after one, the walk goes on with frameworksReady false.
    HostFBSimulatorControlFrameworks::preflight(state_->options.environment());
    walk.frameworksReady = true;
  } catch (const std::exception&) {
    // Only decides the framebuffer capability; makeControl() decides the rest.
  }
  auto control = makeControl();
  for (const auto& simulator : control->set()->allSimulators()) {
    // Everything the merge rules need is read here, on the blocking thread, so the callers work on
    // plain values and never call into a framework object.
    walk.simulators.push_back(
        {simulator->udid(), simulator->name(), simulator->state(), simulator->osVersion(), simulator->screenInfo()});
  }
  return walk;
}

asio::awaitable<std::shared_ptr<const FrameworkSetWalk>> FBSimulatorControlRuntime::walk() const {
  // The caller's executor: the wake channel is bound to it, so the caller resumes there and not on
  // the walk's thread.
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Flight> flight;
  bool start = false;
  {
    // The test and the store share one lock, so of several callers arriving together exactly one
    // gets start and posts the walk.
    std::lock_guard lock(state_->mutex);
    if (!state_->inFlight) {
      state_->inFlight = std::make_shared<Flight>();
      start = true;
    }
    flight = state_->inFlight;
  }
  // Room for one message: a walk that ends after this caller has registered but before it receives
  // leaves the wake-up buffered, and the receive then completes at once.
  auto wake = std::make_shared<WakeChannel>(executor, 1);
  bool finished = false;
  std::uint64_t waiter = 0;
  {
    // Reading done and registering under one lock leaves no gap: either the walk has finished and
    // its outcome is taken below, or the walk will find this waiter in the map.
    std::lock_guard lock(flight->mutex);
    finished = flight->done;
    if (!finished) {
      waiter = ++flight->lastWaiter;
      flight->waiters.emplace(waiter, wake);
    }
  }
  // Declared outside the branch because it has to stay in place during the wait further down.
  ContextShutdownHook leaveAtShutdown;
  if (!finished) {
    leaveAtShutdown = ContextShutdownHook(executor, [flight, waiter] {
      std::lock_guard lock(flight->mutex);
      flight->waiters.erase(waiter);
    });
  }
  if (start) {
    // The task owns the state, the flight and a copy of the runtime, so it can outlive both the
    // caller's coroutine and the runtime object it was called on.
    asio::post(state_->options.blockingExecutor, [state = state_, flight, runtime = *this] {
      std::shared_ptr<const FrameworkSetWalk> result;
      std::exception_ptr error;
      try {
        result = std::make_shared<const FrameworkSetWalk>(runtime.walkNow());
      } catch (...) {
        // Kept for the waiters, each of which rethrows it; left uncaught, it would escape into the
        // blocking executor and the waiters would never be woken.
        error = std::current_exception();
      }
      {
        // Callers arriving from now on start a fresh walk of the current set.
        std::lock_guard lock(state->mutex);
        // Cleared before the waiters wake, so a caller that resumes and asks again cannot be
        // handed this finished flight. One that fetched the flight earlier still sees done and
        // uses its result.
        if (state->inFlight == flight) state->inFlight.reset();
      }
      std::lock_guard lock(flight->mutex);
      flight->done = true;
      flight->result = std::move(result);
      flight->error = error;
      for (auto& [id, waiter] : flight->waiters) {
        // The channel is used and let go under the lock: its context cannot end meanwhile.
        if (auto channel = waiter.lock()) channel->try_send(std::error_code(), true);
      }
      flight->waiters.clear();
    });
  }
  // The exception is held rather than left to propagate, so that the clean-up below runs on both
  // paths.
  std::exception_ptr stoppedWaiting;
  if (!finished) {
    try {
      // A cancelled wait (the caller's time limit) ends here with operation_aborted.
      co_await wake->async_receive(asio::use_awaitable);
    } catch (...) {
      stoppedWaiting = std::current_exception();
    }
    // The hook's callback locks the flight's mutex, so the hook is let go before that mutex is
    // taken here.
    leaveAtShutdown.reset();
  }
  std::lock_guard lock(flight->mutex);
  flight->waiters.erase(waiter);
  // The caller's own cancellation comes before the walk's outcome, even if the walk has finished
  // in the meantime.
  if (stoppedWaiting) std::rethrow_exception(stoppedWaiting);
  if (flight->error) std::rethrow_exception(flight->error);
  co_return flight->result;
}

asio::awaitable<std::vector<SimulatorTargetSummary>> FBSimulatorControlRuntime::bootedTargets(
    std::optional<SimctlDevicesResponse> simctlDevices) const {
  // Without a simctl list the map is empty, and every simulator falls back to what the framework
  // says of it.
  auto deviceInfo = simctlDevices ? deviceInfoByUDID(*simctlDevices) : SimctlDeviceInfoMap();
  auto walked = co_await walk();
  co_return bootedTargets(*walked, deviceInfo);
}

asio::awaitable<std::vector<SimulatorInfo>> FBSimulatorControlRuntime::simulators(
    std::optional<SimctlDevicesResponse> simctlDevices) const {
  auto deviceInfo = simctlDevices ? deviceInfoByUDID(*simctlDevices) : SimctlDeviceInfoMap();
  auto walked = co_await walk();
  co_return simulators(*walked, deviceInfo);
}

asio::awaitable<std::map<std::string, SimulatorScreenInfo>> FBSimulatorControlRuntime::screenInfoByUDID() const {
  auto walked = co_await walk();
  std::map<std::string, SimulatorScreenInfo> screens;
  for (const auto& simulator : walked->simulators) {
    // A simulator without a screen gets no entry, so a missing key means that no screen was
    // reported.
    if (simulator.screenInfo) screens.insert_or_assign(simulator.udid, screenInfo(*simulator.screenInfo));
  }
  co_return screens;
}

// ---- The rules

SimctlDeviceInfoMap FBSimulatorControlRuntime::deviceInfoByUDID(const SimctlDevicesResponse& response) {
  SimctlDeviceInfoMap map;
  for (const auto& [runtimeIdentifier, devices] : response.devices) {
    const auto displayName = SimctlRuntime::displayName(runtimeIdentifier);
    const auto version = SimctlRuntime::version(runtimeIdentifier);
    for (const auto& device : devices) {
      // A UDID listed more than once keeps the entry visited last. A device that doesn't state its
      // availability counts as available.
      map.insert_or_assign(device.udid, SimctlDeviceInfo{runtimeIdentifier, displayName, version,
                                                         device.isAvailable.value_or(true), device.name,
                                                         device.simulatorState()});
    }
  }
  return map;
}

std::string FBSimulatorControlRuntime::runtimeText(std::string_view name, std::string_view version) {
  auto trimmed = unicode::trimmed(version);
  // The version is added only if the name doesn't contain it already: "iOS" with " 17.2 " gives
  // "iOS 17.2", and "iOS 17.2" with "17.2" stays as it is. A blank version leaves the name alone.
  if (!trimmed.empty() && name.find(trimmed) == std::string_view::npos) {
    return std::string(name) + " " + std::string(trimmed);
  }
  return std::string(name);
}

// Only 3 and 1 are told apart; any other value, such as 2, becomes unknown and so never counts as
// booted.
SimulatorState FBSimulatorControlRuntime::frameworkState(unsigned state) {
  if (state == kBootedState) return SimulatorState::booted;
  if (state == kShutdownState) return SimulatorState::shutdown;
  return SimulatorState::unknown;
}

SimulatorScreenInfo FBSimulatorControlRuntime::screenInfo(const sim::FBSimulatorScreenInfo& screen) {
  double scale = static_cast<double>(screen.scale);
  // A scale of at most 1 (or not a number) means the pixels are the points.
  if (!(scale > 1.0)) scale = 1.0;
  // 1179 by 2556 pixels at scale 3 give 393 by 852 points. A scale of 0 has become 1 by now, so
  // the division is defined and the points equal the pixels. The orientation is fixed, not read
  // from the screen.
  return SimulatorScreenInfo{.widthPoints = static_cast<double>(screen.widthPixels) / scale,
                             .heightPoints = static_cast<double>(screen.heightPixels) / scale,
                             .scale = scale,
                             .orientation = SimulatorOrientation::portrait};
}

namespace {

SimulatorState mergedState(const FrameworkSimulator& simulator, const SimctlDeviceInfo* deviceInfo) {
  // simctl wins whenever it lists the device, even if its state is unknown: a raw state of 3 then
  // doesn't make the simulator booted.
  return deviceInfo ? deviceInfo->state : FBSimulatorControlRuntime::frameworkState(simulator.state);
}

std::string mergedRuntime(const FrameworkSimulator& simulator, const SimctlDeviceInfo* deviceInfo) {
  if (deviceInfo) return deviceInfo->runtimeDisplayName;
  return FBSimulatorControlRuntime::runtimeText(simulator.osVersion.name, simulator.osVersion.versionString);
}

std::string mergedName(const FrameworkSimulator& simulator, const SimctlDeviceInfo* deviceInfo) {
  // The order is the reverse of the state's and the runtime's: the framework's name comes first,
  // then simctl's, and the UDID only when simctl doesn't list the device.
  if (!simulator.name.empty()) return simulator.name;
  if (deviceInfo) return deviceInfo->name;
  return simulator.udid;
}

const SimctlDeviceInfo* find(const SimctlDeviceInfoMap& map, const std::string& udid) {
  auto entry = map.find(udid);
  // Points into the map, so it is valid only while the map lives and the entry stays; the callers
  // use it within one loop step.
  return entry == map.end() ? nullptr : &entry->second;
}

// Sorts by a key computed once per element; stable.
template <class T, class Key>
void stableSortBy(std::vector<T>& items, Key key) {
  using KeyType = decltype(key(items.front()));
  std::vector<std::pair<KeyType, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t index = 0; index < items.size(); ++index) keys.emplace_back(key(items[index]), index);
  // Compares keys alone. The index is left out because the stable sort already keeps equal keys in
  // their incoming order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  // Each index occurs once, so no element is moved from twice. The keys were computed beforehand
  // and don't depend on the moved items.
  for (auto& entry : keys) sorted.push_back(std::move(items[entry.second]));
  items = std::move(sorted);
}

}  // namespace

SimulatorInfo FBSimulatorControlRuntime::simulatorInfo(const FrameworkSimulator& simulator,
                                                       const SimctlDeviceInfo* deviceInfo, bool frameworksReady) {
  SimulatorInfo info;
  info.udid = simulator.udid;
  info.name = mergedName(simulator, deviceInfo);
  info.runtime = mergedRuntime(simulator, deviceInfo);
  // simctl may list the device without a version; the framework's string then fills in, and if
  // that is empty too the field stays unset.
  if (deviceInfo && deviceInfo->osVersion) {
    info.osVersion = deviceInfo->osVersion;
  } else if (!simulator.osVersion.versionString.empty()) {
    info.osVersion = simulator.osVersion.versionString;
  }
  info.state = mergedState(simulator, deviceInfo);
  info.isAvailable = deviceInfo ? deviceInfo->isAvailable : true;
  if (simulator.screenInfo) info.screen = screenInfo(*simulator.screenInfo);
  // Only framebufferStream varies: it needs the merged state to be booted and this walk's
  // framework check to have passed. The other capabilities are constants.
  info.capabilities = SimulatorCapabilitiesInfo{.framebufferStream = info.state == SimulatorState::booted && frameworksReady,
                                                .touchInjection = true,
                                                .multiTouch = "best-effort",
                                                .hardwareButtons = true,
                                                .textInput = true};
  return info;
}

SimulatorTargetSummary FBSimulatorControlRuntime::targetSummary(const FrameworkSimulator& simulator,
                                                                const SimctlDeviceInfo* deviceInfo) {
  SimulatorTargetSummary summary;
  summary.udid = simulator.udid;
  summary.name = mergedName(simulator, deviceInfo);
  summary.runtime = mergedRuntime(simulator, deviceInfo);
  summary.state = mergedState(simulator, deviceInfo);
  // Set to false whatever the state; nothing in these queries finds out whether the target can
  // stream.
  summary.streamable = false;
  return summary;
}

std::vector<SimulatorTargetSummary> FBSimulatorControlRuntime::bootedTargets(const FrameworkSetWalk& walk,
                                                                            const SimctlDeviceInfoMap& deviceInfo) {
  std::vector<SimulatorTargetSummary> targets;
  for (const auto& simulator : walk.simulators) {
    auto summary = targetSummary(simulator, find(deviceInfo, simulator.udid));
    // Filters on the merged state, so a simulator the framework calls booted is left out when
    // simctl says it is shut down.
    if (summary.state == SimulatorState::booted) targets.push_back(std::move(summary));
  }
  // Composed keys make a name sort alike whether an accented letter is stored as one character or
  // as a letter plus a combining mark. The name itself is not changed.
  stableSortBy(targets, [](const SimulatorTargetSummary& target) { return unicode::canonicallyComposed(target.name); });
  return targets;
}

std::vector<SimulatorInfo> FBSimulatorControlRuntime::simulators(const FrameworkSetWalk& walk,
                                                                 const SimctlDeviceInfoMap& deviceInfo) {
  std::vector<SimulatorInfo> list;
  list.reserve(walk.simulators.size());
  for (const auto& simulator : walk.simulators) {
    list.push_back(simulatorInfo(simulator, find(deviceInfo, simulator.udid), walk.frameworksReady));
  }
  sortInSimulatorOrder(list);
  return list;
}

void FBSimulatorControlRuntime::sortInSimulatorOrder(std::vector<SimulatorInfo>& simulators) {
  stableSortBy(simulators, [](const SimulatorInfo& simulator) {
    // false sorts before true, so the negation puts booted simulators first: a booted "B" has the
    // key (false, "B") and precedes a shut-down "A" with (true, "A").
    return std::pair(!simulator.isBooted(), unicode::canonicallyComposed(simulator.name));
  });
}

}  // namespace tessaran
