// simulator_framework_runtime.h: the inventory's reach into the simulator
// frameworks: the one-time bootstrap, the control object of the simulator
// set, and three read-only queries on that set, merged with what simctl says.
//
// FBSimulatorControlRuntime is a value; copies share one state (the walk in
// flight). The bootstrap (default logger, framework check) runs once under a
// mutex in the process (Bootstrap::shared()); a failed one is retried by the
// next call. A walk over the set blocks, so it runs on `blockingExecutor`,
// never on the caller's strand; callers resume on their own executor.
// A walk cannot be interrupted, so at most one is in flight: a caller that
// arrives meanwhile joins it, and a caller that stops waiting (a time-out
// cancels its wait) leaves the walk to finish and its result unused. So a
// stalled device set holds one blocking thread, never the whole pool. A
// caller whose execution context shuts down (the host stopping) leaves the
// walk as well: a walk that ends later touches nothing of that context.
//
// Nothing here logs. Failures: HostEnvironmentError (the framework check),
// sim::FBControlCoreError (no control object), passed on unchanged.
//
//   FBSimulatorControlRuntime runtime({.blockingExecutor = pool.get_executor()});
//   auto simulators = co_await runtime.simulators(simctlList);   // booted first, by name
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/simctl_device_list.h"
#include "models/simulator_info.h"
#include "models/simulator_target_summary.h"
#include "simulator_bridge/fb_control_core.h"
#include "simulator_bridge/fb_simulator_control.h"

namespace tessaran {

// What simctl's device list says about one simulator.
struct SimctlDeviceInfo {
  std::string runtimeIdentifier;
  std::string runtimeDisplayName;
  std::optional<std::string> osVersion;
  bool isAvailable = true;
  std::string name;
  SimulatorState state = SimulatorState::unknown;
  bool operator==(const SimctlDeviceInfo&) const = default;
};
using SimctlDeviceInfoMap = std::unordered_map<std::string, SimctlDeviceInfo>;

// What one walk reads of one framework simulator.
struct FrameworkSimulator {
  std::string udid;
  std::string name;
  unsigned state = 0;
  sim::FBOSVersion osVersion;
  std::optional<sim::FBSimulatorScreenInfo> screenInfo;
};

// One walk over the set: whether the framework check passed at its start,
// and every simulator in the set's order.
struct FrameworkSetWalk {
  bool frameworksReady = false;
  std::vector<FrameworkSimulator> simulators;
};

class FBSimulatorControlRuntime {
 public:
  using Environment = std::map<std::string, std::string>;

  // Makes the bootstrap happen once: callers take turns under its mutex.
  class Bootstrap {
   public:
    static std::shared_ptr<Bootstrap> shared();
    // Sets the frameworks' default logger and runs the framework check with
    // `environment`; throws the check's error and stays un-bootstrapped then.
    void ensure(const Environment& environment);
    bool isBootstrapped() const;

   private:
    mutable std::mutex mutex_;
    bool isBootstrapped_ = false;  // mutex_ only
  };

  struct Options {
    asio::any_io_executor blockingExecutor;
    // The environment the framework check reads: the process's.
    std::function<Environment()> environment;
    // The simulator set; none: the user's default set.
    std::optional<std::string> deviceSetPath;
    std::shared_ptr<Bootstrap> bootstrap;
  };

  explicit FBSimulatorControlRuntime(Options options);

  // The frameworks' logger: the system log, no standard error, no debug.
  static std::shared_ptr<sim::FBControlCoreLogger> sharedLogger();

  // Blocking: bootstraps when needed, then a new control object for the set.
  std::shared_ptr<sim::FBSimulatorControl> makeControl() const;

  // The booted simulators, sorted by name (stable).
  asio::awaitable<std::vector<SimulatorTargetSummary>> bootedTargets(std::optional<SimctlDevicesResponse> simctlDevices) const;
  // Every simulator, in the simulator order.
  asio::awaitable<std::vector<SimulatorInfo>> simulators(std::optional<SimctlDevicesResponse> simctlDevices) const;
  // The screens of every simulator that reports one, shut-down ones included.
  asio::awaitable<std::map<std::string, SimulatorScreenInfo>> screenInfoByUDID() const;

  // The pure rules the queries are made of.
  static SimctlDeviceInfoMap deviceInfoByUDID(const SimctlDevicesResponse& response);
  static std::string runtimeText(std::string_view name, std::string_view version);
  static SimulatorState frameworkState(unsigned state);
  static SimulatorScreenInfo screenInfo(const sim::FBSimulatorScreenInfo& screen);
  static SimulatorInfo simulatorInfo(const FrameworkSimulator& simulator, const SimctlDeviceInfo* deviceInfo,
                                     bool frameworksReady);
  static SimulatorTargetSummary targetSummary(const FrameworkSimulator& simulator, const SimctlDeviceInfo* deviceInfo);
  static std::vector<SimulatorTargetSummary> bootedTargets(const FrameworkSetWalk& walk, const SimctlDeviceInfoMap& deviceInfo);
  static std::vector<SimulatorInfo> simulators(const FrameworkSetWalk& walk, const SimctlDeviceInfoMap& deviceInfo);
  // Booted first, then by name (scalar values after canonical composition);
  // stable, so equal names keep their order.
  static void sortInSimulatorOrder(std::vector<SimulatorInfo>& simulators);

  // The environment the framework check reads.
  Environment environment() const;

  // Blocking: one walk over the set (the framework check, a control object, every simulator).
  FrameworkSetWalk walkNow() const;

 private:
  struct State;
  // Joins the walk in flight, or starts one.
  asio::awaitable<std::shared_ptr<const FrameworkSetWalk>> walk() const;

  std::shared_ptr<State> state_;
};

}  // namespace tessaran
