// host_inventory_service.h: which simulators exist, which are booted (with
// the window that shows each), and which windows are on screen.
//
// Three sources: simctl's device list (SimctlRunner), the live simulator set
// (FBSimulatorControlRuntime) and the window source. The frameworks are
// preferred because they know screens and live states; simctl's list is the
// fallback whenever they fail or take longer than 4 s. Framework failures and
// time-outs only choose the fallback: they are never reported or logged, and
// only simctl's error is, when both sources fail.
//
// A value with no mutable state of its own: copies are interchangeable and
// any number of operations may run at once. Everything that blocks (simctl,
// walks over the set) runs on the blocking executors of the runner and the
// runtime; callers resume on their own executor. Time limits run on the
// continuous clock through the injected sleeper.
//
//   HostInventoryService inventory(runner, std::make_shared<CaptureNotAllowedWindowSource>(), runtime);
//   auto simulators = co_await inventory.fetchSimulators();      // booted first, by name
//   auto targets = co_await inventory.fetchTargets(true);        // booted, with windows where matched
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/deadline.h"
#include "host_core/simctl_runner.h"
#include "host_core/simulator_framework_runtime.h"
#include "host_core/window_source.h"
#include "models/simulator_info.h"
#include "models/simulator_window_matcher.h"

namespace tessaran {

// Sleeps on the continuous clock (it keeps counting while the machine sleeps).
SleepFunction continuousSleep();

class HostInventoryService {
 public:
  // How long a framework query may take before simctl's list is used.
  static constexpr std::chrono::seconds kFrameworkTimeLimit{4};

  HostInventoryService(SimctlRunner simctlRunner, std::shared_ptr<WindowSource> windowSource,
                       FBSimulatorControlRuntime runtime, SleepFunction sleep = continuousSleep());

  // One summary per booted simulator. Fails with the window source's error
  // (windows asked for), or with the second simctl run's error when the
  // frameworks and both simctl runs fail.
  asio::awaitable<std::vector<SimulatorTargetSummary>> fetchTargets(bool includeWindows) const;
  // Every simulator, in the simulator order. Fails with simctl's error when
  // the frameworks fail too.
  asio::awaitable<std::vector<SimulatorInfo>> fetchSimulators() const;
  // Every on-screen window; empty when screen capture is not allowed.
  asio::awaitable<std::vector<WindowInfo>> fetchWindows() const;
  // simctl's shutdown of one simulator.
  asio::awaitable<void> shutdown(std::string udid) const;

  // The targets with the matched windows set, made streamable.
  static std::vector<SimulatorTargetSummary> applyWindowMatches(const std::vector<SimulatorWindowMatch>& matches,
                                                                std::vector<SimulatorTargetSummary> targets);
  // simctl's devices as simulators, in the simulator order, no screens.
  static std::vector<SimulatorInfo> simctlSimulatorList(const SimctlDevicesResponse& response);
  // The same, with the frameworks' screens when they answer within the time limit.
  asio::awaitable<std::vector<SimulatorInfo>> simctlSimulators(SimctlDevicesResponse response) const;

  const SimctlRunner& simctlRunner() const { return simctlRunner_; }

 private:
  SimctlRunner simctlRunner_;
  std::shared_ptr<WindowSource> windowSource_;
  FBSimulatorControlRuntime runtime_;
  SleepFunction sleep_;
};

}  // namespace tessaran
