// A tap through the HID command queue into a booted stand-in Test Phone,
// answered once the device has applied it: the fast path of every touch a
// paired device sends. Reports the median and 99th percentile per tap.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "host_core/process_runner.h"
#include "host_services/fb_simulator_hid_command_queue.h"
#include "simulator_bridge/simulator_framework.h"

namespace {

using namespace tessaran;

const std::filesystem::path kToolRoot = TESSARAN_DEVROOT;
const std::filesystem::path kDeveloperDir = kToolRoot / "Applications/Xcode.app/Contents/Developer";

// A private device set with one booted Test Phone, shut down and removed afterwards.
struct BootedPhone {
  BootedPhone() {
    char pattern[] = "/tmp/tessaran-hid-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
    folder = pattern;
    deviceSet = folder / "Devices";
    udid = simctl({"create", "Bench Phone", "com.tessaran.SimDeviceType.Test-Phone"});
    while (!udid.empty() && udid.back() == '\n') udid.pop_back();
    simctl({"boot", udid});
  }
  ~BootedPhone() {
    try {
      simctl({"shutdown", "all"});
    } catch (...) {
    }
    std::filesystem::remove_all(folder);
  }

  std::string simctl(std::vector<std::string> arguments) const {
    auto environment = currentEnvironment();
    environment["DEVELOPER_DIR"] = kDeveloperDir.string();
    environment["TESSARAN_SIM_DEVICE_SET"] = deviceSet.string();
    environment.erase("DISPLAY");
    arguments.insert(arguments.begin(), "simctl");
    auto result = HostProcessRunner{.executablePath = "/usr/bin/xcrun",
                                    .arguments = std::move(arguments),
                                    .environment = std::move(environment),
                                    .timeout = 30,
                                    .toolRoot = ToolRoot(kToolRoot.string())}
                      .run();
    if (result.status != 0) throw std::runtime_error("simctl failed: " + result.stderr);
    return result.stdout;
  }

  std::filesystem::path folder;
  std::filesystem::path deviceSet;
  std::string udid;
};

void HIDTapThroughPerform(benchmark::State& state) {
  BootedPhone phone;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread ioThread([&io] { io.run(); });
  asio::thread_pool blocking(4);

  auto preflight = [] {
    std::string error;
    if (!sim::FBSimulatorControlFrameworkLoader::xcodeFrameworks().loadPrivateFrameworks(kDeveloperDir.string(), &error)) {
      throw std::runtime_error(error);
    }
  };
  auto queue = FBSimulatorHIDCommandQueue::create(
      io.get_executor(), blocking.get_executor(), ContinuousClock::now, FBSimulatorHIDCommandQueue::kDragInterval,
      FBSimulatorHIDCommandQueue::kRawTouchMoveInterval, FBSimulatorHIDCommandQueue::kKeyCoalesceWindow,
      frameworkSessionOpener(preflight, phone.deviceSet.string()));

  auto tap = [&](std::int64_t ts) {
    const double x = static_cast<double>(ts % 97) / 97.0;
    CommandEnvelope envelope{.ts = ts, .udid = phone.udid, .payload = CommandPayload::tap({x, 0.5})};
    return asio::co_spawn(io, queue->perform(std::move(envelope)), asio::use_future).get();
  };
  if (!tap(0)) state.SkipWithError("the first tap was not carried out");  // opens the session

  std::vector<double> milliseconds;
  std::int64_t ts = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool done = tap(ts++);
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(done);
    state.SetIterationTime(elapsed.count() / 1000.0);
    milliseconds.push_back(elapsed.count());
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  auto percentile = [&](double p) {
    return milliseconds[std::min(milliseconds.size() - 1, static_cast<std::size_t>(p * milliseconds.size()))];
  };
  if (!milliseconds.empty()) {
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
  }

  work.reset();
  io.stop();
  ioThread.join();
  blocking.join();
}
BENCHMARK(HIDTapThroughPerform)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

// The same tap sent straight through the HID object on the calling thread:
// what the device and the channel cost without the queue.
void HIDTapStraightToTheDevice(benchmark::State& state) {
  BootedPhone phone;
  std::string error;
  if (!sim::FBSimulatorControlFrameworkLoader::xcodeFrameworks().loadPrivateFrameworks(kDeveloperDir.string(), &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto control = sim::FBSimulatorControl::withConfiguration(sim::FBSimulatorControlConfiguration::configurationWithDeviceSetPath(
      phone.deviceSet.string(), sim::FBControlCoreLoggerFactory::systemLoggerWritingToStderr(false, false), nullptr));
  auto hid = sim::FBSimulatorHID::hidForSimulator(control->set()->simulatorWithUDID(phone.udid)).block();
  hid->connect().block();
  std::vector<double> milliseconds;
  std::int64_t ts = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool done = sim::FBSimulatorHIDEvent::tapAtX(static_cast<double>(ts++ % 97), 120)->performOnHID(hid).block();
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(done);
    state.SetIterationTime(elapsed.count() / 1000.0);
    milliseconds.push_back(elapsed.count());
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  state.counters["p50_ms"] = milliseconds[milliseconds.size() / 2];
  state.counters["p99_ms"] = milliseconds[std::min(milliseconds.size() - 1, milliseconds.size() * 99 / 100)];
}
BENCHMARK(HIDTapStraightToTheDevice)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace
