// What every simulator route pays first: HostInventoryService::fetchSimulators()
// (simctl's device list, then one framework walk merged with it) over a
// stand-in device set of 2 devices (both booted) and of 600 (10 booted).
// Reports the median and the 90th percentile of the iterations' wall time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "host_core/host_inventory_service.h"
#include "host_core/process_runner.h"
#include "simulator_bridge/device_record.h"
#include "simulator_bridge/device_set.h"

namespace {

using namespace tessaran;
using namespace std::chrono_literals;

const std::filesystem::path kToolRoot = TESSARAN_DEVROOT;
// Built from kToolRoot, so it must stay below it: constants in one file are initialized in the
// order they are written.
const std::string kDeveloperDir = (kToolRoot / "Applications/Xcode.app/Contents/Developer").string();

// A device set in a temporary folder, its devices written as simctl writes
// them, some booted with the stand-in's device process.
class StandInSet {
 public:
  StandInSet(int devices, int booted) {
    char pattern[] = "/tmp/tessaran-inventory-bench-XXXXXX";
    // The devices live one level below the temporary folder, which is why the destructor removes
    // the parent path.
    root_ = std::filesystem::path(::mkdtemp(pattern)) / "Devices";
    sim::DeviceSet set(root_);
    const auto* type = sim::findDeviceType("com.tessaran.SimDeviceType.Test-Phone");
    std::vector<std::string> udids;
    // Records are saved straight into the set, so preparing 600 devices starts no simctl process
    // for each; only booting goes through simctl.
    for (int index = 0; index < devices; ++index) {
      sim::DeviceRecord record;
      record.udid = sim::DeviceSet::makeUdid();
      record.name = "Bench Device " + std::to_string(index);
      record.deviceTypeIdentifier = type->identifier;
      record.runtimeIdentifier = sim::installedRuntimes().front();
      record.screen = type->screen;
      set.save(record);
      udids.push_back(record.udid);
    }
    for (int index = 0; index < booted; ++index) {
      // Spreads the booted devices evenly over the set: 600 and 10 give indexes 0, 60, up to 540,
      // and 2 and 2 give 0 and 1. Multiplying before dividing keeps the spacing right when the
      // numbers do not divide evenly. The indexes stay distinct as long as booted is no larger
      // than devices.
      auto result = simctl({"boot", udids[static_cast<std::size_t>(index) * udids.size() / static_cast<std::size_t>(booted)]});
      if (result.status != 0) throw std::runtime_error("boot failed: " + result.stderr);
    }
  }
  // Shuts the devices down first, so that their processes are not left running on a deleted
  // folder.
  ~StandInSet() {
    simctl({"shutdown", "all"});
    std::filesystem::remove_all(root_.parent_path());
  }

  std::map<std::string, std::string> environment() const {
    auto environment = currentEnvironment();
    environment["TESSARAN_SIM_DEVICE_SET"] = root_.string();
    environment["DEVELOPER_DIR"] = kDeveloperDir;
    environment.erase("DISPLAY");
    return environment;
  }

  // Puts the subcommand in front, so {"boot", udid} runs as "xcrun simctl boot udid". It waits for
  // the process to end, for at most 60 seconds, and leaves checking the status to the caller.
  HostProcessResult simctl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "simctl");
    return HostProcessRunner{.executablePath = "/usr/bin/xcrun",
                             .arguments = std::move(arguments),
                             .environment = environment(),
                             .timeout = 60,
                             .toolRoot = ToolRoot(kToolRoot.string())}
        .run();
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

void FetchSimulators(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const int booted = static_cast<int>(state.range(1));
  StandInSet set(devices, booted);
  asio::thread_pool blocking(4);
  // Built once before the timing. The runProcess lambda refers to it, so it must outlive the
  // runner.
  const auto environment = set.environment();
  // The hook overwrites the tool root and environment of each process, so simctl lists the
  // temporary set and not the user's own devices.
  SimctlRunner runner{.timeout = 6s,
                      .developerDir = kDeveloperDir,
                      .blockingExecutor = blocking.get_executor(),
                      .runProcess = [&](HostProcessRunner process) {
                        process.toolRoot = ToolRoot(kToolRoot.string());
                        process.environment = environment;
                        return process.run();
                      }};
  // Given the same device set path that simctl receives through its environment; the two sources
  // must describe the same devices for their results to be merged.
  FBSimulatorControlRuntime runtime({.blockingExecutor = blocking.get_executor(),
                                     .environment = [] { return FBSimulatorControlRuntime::Environment{{"DEVELOPER_DIR", kDeveloperDir}}; },
                                     .deviceSetPath = set.root().string(),
                                     .bootstrap = nullptr});
  HostInventoryService inventory(runner, nullptr, runtime);
  asio::io_context io;
  std::vector<double> milliseconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Only queues the coroutine; it starts to run inside io.run() on this thread.
    auto future = asio::co_spawn(io, inventory.fetchSimulators(), asio::use_future);
    // run() leaves the context stopped when it has no more work. Without the restart, the next
    // iteration's run() would return at once and future.get() would wait forever.
    io.restart();
    io.run();
    // Also rethrows an exception that ended the coroutine.
    auto simulators = future.get();
    milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // The size is compared first, so front() is not reached on an empty list. A wrong list ends
    // the run with an error instead of reporting a time for incomplete work.
    if (simulators.size() != static_cast<std::size_t>(devices) || !simulators.front().screen) {
      state.SkipWithError("unexpected list");
      break;
    }
    benchmark::DoNotOptimize(simulators);
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  if (!milliseconds.empty()) {
    state.counters["p50_ms"] = milliseconds[milliseconds.size() / 2];
    // Integer arithmetic keeps the index in range: 20 samples give index 18, and a single sample
    // gives 0.
    state.counters["p90_ms"] = milliseconds[milliseconds.size() * 9 / 10];
  }
}

// Arguments are the device count and the booted count. Real time is used because much of the work
// happens in child processes and pool threads, which this thread's CPU time would miss.
BENCHMARK(FetchSimulators)->Args({2, 2})->Args({600, 10})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
