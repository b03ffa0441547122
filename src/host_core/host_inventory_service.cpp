/*
 * Lists windows, booted targets and simulators by combining simctl's device list with a query to
 * the simulator frameworks under a time limit. The simctl list is fetched first and handed to that
 * query; when the query throws or yields nothing, the answer is built from simctl alone. Window
 * matches are added to the targets last, and simulators listed from simctl get their screens from
 * a separate, optional query. No results are kept between calls.
 */
#include "host_core/host_inventory_service.h"

#include <asio/basic_waitable_timer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <unordered_map>

#include "base/clock/clock.h"
#include "host_core/simulator_framework_loader.h"

namespace tessaran {
namespace {

using ContinuousTimer = asio::basic_waitable_timer<ContinuousClock>;

// The wait's error code comes back as a value and is dropped, so a cancelled sleep returns just
// like one that ran its full time.
asio::awaitable<void> sleepOnContinuousTimer(std::chrono::nanoseconds duration) {
  ContinuousTimer timer(co_await asio::this_coro::executor, duration);
  // Cancellation ends the sleep quietly: the race that started it has its winner.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

SimulatorInfo simctlSimulatorInfo(const SimctlDevice& device, const std::string& runtimeIdentifier) {
  SimulatorInfo info;
  info.udid = device.udid;
  info.name = device.name;
  info.runtime = SimctlRuntime::displayName(runtimeIdentifier);
  info.osVersion = SimctlRuntime::version(runtimeIdentifier);
  info.state = device.simulatorState();
  // A device whose entry lacks the flag counts as available.
  info.isAvailable = device.isAvailable.value_or(true);
  // Unlike the framework path, the state alone decides: simctl knows nothing of the frameworks.
  info.capabilities = SimulatorCapabilitiesInfo{.framebufferStream = info.state == SimulatorState::booted,
                                                .touchInjection = true,
                                                .multiTouch = "best-effort",
                                                .hardwareButtons = true,
                                                .textInput = true};
  return info;
}

}  // namespace

SleepFunction continuousSleep() { return sleepOnContinuousTimer; }

HostInventoryService::HostInventoryService(SimctlRunner simctlRunner, std::shared_ptr<WindowSource> windowSource,
                                           FBSimulatorControlRuntime runtime, SleepFunction sleep)
    : simctlRunner_(std::move(simctlRunner)),
      windowSource_(windowSource ? std::move(windowSource) : std::make_shared<CaptureNotAllowedWindowSource>()),
      runtime_(std::move(runtime)),
      sleep_(std::move(sleep)) {}

asio::awaitable<std::vector<WindowInfo>> HostInventoryService::fetchWindows() const {
  co_return co_await windowSource_->fetchWindows();
}

asio::awaitable<void> HostInventoryService::shutdown(std::string udid) const {
  co_await simctlRunner_.shutdown(std::move(udid));
}

asio::awaitable<std::vector<SimulatorTargetSummary>> HostInventoryService::fetchTargets(bool includeWindows) const {
  std::vector<WindowInfo> windows;
  // Outside the try blocks, so a failure to list windows ends the whole call. Without
  // includeWindows the window source is not asked at all.
  if (includeWindows) windows = co_await fetchWindows();

  std::optional<SimctlDevicesResponse> simctl;
  try {
    simctl = co_await simctlRunner_.listDevices();
  } catch (const std::exception&) {
    // Only means there is no simctl data to merge.
  }
  std::optional<std::vector<SimulatorTargetSummary>> targets;
  try {
    auto query = runtime_.bootedTargets(simctl);
    // An empty result leaves targets unset just as an exception does, and both lead to the
    // fallback below.
    targets = co_await withDeadline(std::move(query), kFrameworkTimeLimit, sleep_);
  } catch (const std::exception&) {
    // A framework failure only chooses the fallback.
  }
  if (!targets) {
    if (simctl) {
      targets = simctl->bootedTargetSummaries();
    } else {
      // The first listing failed and the frameworks gave nothing, so simctl is asked once more. No
      // source is left after it, and its exception goes to the caller.
      auto second = co_await simctlRunner_.listDevices();
      targets = second.bootedTargetSummaries();
    }
  }
  if (!includeWindows) co_return std::move(*targets);
  // Matching is a statement of its own because it reads the targets, which the next line moves
  // away.
  auto matches =
      SimulatorWindowMatcher::match(*targets, windows, SimulatorWindowMatcher::simulatorBundleIdentifiers());
  co_return applyWindowMatches(matches, std::move(*targets));
}

asio::awaitable<std::vector<SimulatorInfo>> HostInventoryService::fetchSimulators() const {
  std::optional<SimctlDevicesResponse> simctl;
  std::exception_ptr simctlError;
  try {
    simctl = co_await simctlRunner_.listDevices();
  } catch (...) {
    simctlError = std::current_exception();
  }
  std::optional<std::vector<SimulatorInfo>> simulators;
  try {
    auto query = runtime_.simulators(simctl);
    simulators = co_await withDeadline(std::move(query), kFrameworkTimeLimit, sleep_);
  } catch (const std::exception&) {
    // A framework failure only chooses the fallback.
  }
  if (simulators) co_return std::move(*simulators);
  // simctlError is set exactly when simctl is empty, so there is always an exception to rethrow.
  // Unlike fetchTargets(), this does not run simctl a second time.
  if (!simctl) std::rethrow_exception(simctlError);
  co_return co_await simctlSimulators(std::move(*simctl));
}

std::vector<SimulatorTargetSummary> HostInventoryService::applyWindowMatches(
    const std::vector<SimulatorWindowMatch>& matches, std::vector<SimulatorTargetSummary> targets) {
  std::unordered_map<std::string, std::uint32_t> windowByUDID;
  // emplace keeps the first match for a udid and ignores later ones, so the order of matches
  // decides.
  for (const auto& match : matches) windowByUDID.emplace(match.udid, match.windowID);
  for (auto& target : targets) {
    auto window = windowByUDID.find(target.udid);
    // A target without a match keeps the windowID and streamable values it came with.
    if (window == windowByUDID.end()) continue;
    target.windowID = window->second;
    target.streamable = true;
  }
  return targets;
}

std::vector<SimulatorInfo> HostInventoryService::simctlSimulatorList(const SimctlDevicesResponse& response) {
  std::vector<SimulatorInfo> simulators;
  for (const auto& [runtimeIdentifier, devices] : response.devices) {
    for (const auto& device : devices) simulators.push_back(simctlSimulatorInfo(device, runtimeIdentifier));
  }
  // The loops above yield the devices grouped by runtime; the sort puts this list in the runtime's
  // own simulator order.
  FBSimulatorControlRuntime::sortInSimulatorOrder(simulators);
  return simulators;
}

asio::awaitable<std::vector<SimulatorInfo>> HostInventoryService::simctlSimulators(SimctlDevicesResponse response) const {
  auto simulators = simctlSimulatorList(response);
  try {
    // When this check throws, the list goes out without screens and no framework query is started.
    HostFBSimulatorControlFrameworks::preflight(runtime_.environment());
  } catch (const std::exception&) {
    co_return simulators;
  }
  // The frameworks may be the very thing that hangs: the screens are best
  // effort, under the same limit, and a late answer is dropped.
  std::optional<std::map<std::string, SimulatorScreenInfo>> screens;
  try {
    auto query = runtime_.screenInfoByUDID();
    screens = co_await withDeadline(std::move(query), kFrameworkTimeLimit, sleep_);
  } catch (const std::exception&) {
    // No screens then.
  }
  if (!screens) co_return simulators;
  for (auto& simulator : simulators) {
    // A simulator the answer does not mention stays in the list, with its screen left as it was.
    if (auto screen = screens->find(simulator.udid); screen != screens->end()) simulator.screen = screen->second;
  }
  co_return simulators;
}

}  // namespace tessaran
