// The simulator log streamer on a device booted with the stand-in toolchain:
// 100,000 numbered lines of 120 bytes appended to the device's system log,
// read by two subscribers (throughput, order), and again with one subscriber
// that never reads (the host's peak resident memory against its backlog cap).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "host_core/process_runner.h"
#include "host_core/simulator_log_streamer.h"
#include "platform/simulator/device_record.h"

namespace {

using namespace tessaran;
using namespace std::chrono_literals;

constexpr int kLines = 100000;
constexpr std::size_t kLineBytes = 120;
constexpr std::string_view kPrefix = "2026-01-01 12:00:00.000 Df SpringBoard[12:34] [com.apple.SpringBoard:bench] n=";

std::string numberedLine(int number) {
  std::string line(kPrefix);
  line += std::to_string(number);
  line += ' ';
  line.resize(kLineBytes, 'x');
  return line;
}

// One booted stand-in device in a private device set, for the whole run.
struct StandInDevice {
  StandInDevice() {
    char pattern[] = "/tmp/tessaran-log-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    environment = currentEnvironment();
    environment["DEVELOPER_DIR"] = developerDir();
    environment["TESSARAN_SIM_DEVICE_SET"] = (folder / "Devices").string();
    environment.erase("DISPLAY");
    auto created = simctl({"create", "Bench", "com.tessaran.SimDeviceType.Test-Phone"});
    udid = created.stdout.substr(0, created.stdout.find('\n'));
    simctl({"boot", udid});
  }
  ~StandInDevice() {
    simctl({"shutdown", "all"});
    std::filesystem::remove_all(folder);
  }
  static std::string developerDir() { return std::string(TESSARAN_DEVROOT) + "/Applications/Xcode.app/Contents/Developer"; }
  HostProcessResult simctl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "simctl");
    return HostProcessRunner{.executablePath = "/usr/bin/xcrun", .arguments = std::move(arguments),
                             .environment = environment, .timeout = 30, .toolRoot = ToolRoot(TESSARAN_DEVROOT)}
        .run();
  }
  SimulatorLogStreamer::Settings settings() const {
    return {.toolRoot = ToolRoot(TESSARAN_DEVROOT),
            .launch = [environment = environment](const ChildProcessOptions& given) {
              auto options = given;
              options.environment = environment;
              return ChildProcess::spawn(options);
            }};
  }
  void append(int from, int to) const {
    std::ofstream log(folder / "Devices" / udid / sim::DeviceFiles::kSystemLog, std::ios::app | std::ios::binary);
    std::string text;
    for (int number = from; number < to; ++number) text += numberedLine(number) + "\n";
    log << text;
  }
  void append(const std::string& line) const {
    std::ofstream(folder / "Devices" / udid / sim::DeviceFiles::kSystemLog, std::ios::app | std::ios::binary) << line << "\n";
  }

  std::filesystem::path folder;
  std::map<std::string, std::string> environment;
  std::string udid;
};

StandInDevice& device() {
  static StandInDevice instance;
  return instance;
}

// Counts a subscriber's numbered lines and checks that each follows the one before.
struct Counter {
  std::atomic<int> received{0};
  std::atomic<bool> inOrder{true};
  std::atomic<bool> following{false};
  std::promise<void> done;

  static asio::awaitable<void> read(std::shared_ptr<SimulatorLogStreamer::Lines> lines, std::shared_ptr<Counter> counter) {
    int expected = 0;
    while (auto line = co_await lines->next()) {
      if (line->find("marker") != std::string::npos) {
        counter->following = true;
        continue;
      }
      auto at = line->find("n=");
      if (at == std::string::npos) continue;
      int number = -1;
      std::from_chars(line->data() + at + 2, line->data() + line->size(), number);
      if (number != expected) counter->inOrder = false;
      expected = number + 1;
      if (++counter->received == kLines) counter->done.set_value();
    }
  }
};

struct Host {
  Host() : thread([this] { context.run(); }) {}
  ~Host() {
    work.reset();
    thread.join();
  }
  template <class T>
  T await(asio::awaitable<T> awaitable) {
    return asio::co_spawn(context, std::move(awaitable), asio::use_future).get();
  }
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread;
};

// The stand-in follows the log from where it stood when it opened it.
void awaitFollowing(const std::vector<std::shared_ptr<Counter>>& counters) {
  for (;;) {
    device().append(std::string(kPrefix) + "marker");
    std::this_thread::sleep_for(100ms);
    bool all = true;
    for (const auto& counter : counters) all = all && counter->following;
    if (all) return;
  }
}

std::int64_t statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string_view(field).size()));
  }
  return -1;
}

void TwoSubscribersReadEveryLine(benchmark::State& state) {
  auto& standIn = device();
  for (auto _ : state) {
    Host host;
    auto streamer = SimulatorLogStreamer::create(host.context.get_executor(), standIn.settings());
    std::vector<std::shared_ptr<Counter>> counters;
    for (int index = 0; index < 2; ++index) {
      auto subscription = host.await(streamer->subscribe(standIn.udid, std::nullopt));
      counters.push_back(std::make_shared<Counter>());
      asio::co_spawn(host.context, Counter::read(subscription.lines, counters.back()), [](std::exception_ptr) {});
    }
    awaitFollowing(counters);

    auto start = std::chrono::steady_clock::now();
    for (int from = 0; from < kLines; from += 1000) standIn.append(from, from + 1000);
    for (auto& counter : counters) counter->done.get_future().wait();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());

    state.counters["lines_per_s"] = kLines / elapsed.count();
    bool inOrder = true;
    for (auto& counter : counters) inOrder = inOrder && counter->inOrder && counter->received == kLines;
    state.counters["in_order"] = inOrder ? 1 : 0;
    host.await(streamer->stopAll());
  }
}
BENCHMARK(TwoSubscribersReadEveryLine)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void StalledSubscriberStaysWithinItsCap(benchmark::State& state) {
  auto& standIn = device();
  // Resident memory before any streamer of this run: later iterations reuse
  // the heap the first one grew, so each is measured against this.
  const auto baseline = statusKiB("VmRSS:");
  std::int64_t worstPeak = baseline;
  for (auto _ : state) {
    Host host;
    auto settings = standIn.settings();
    auto streamer = SimulatorLogStreamer::create(host.context.get_executor(), settings);
    auto reading = host.await(streamer->subscribe(standIn.udid, std::nullopt));
    auto stalled = host.await(streamer->subscribe(standIn.udid, std::nullopt));
    auto counter = std::make_shared<Counter>();
    asio::co_spawn(host.context, Counter::read(reading.lines, counter), [](std::exception_ptr) {});
    awaitFollowing({counter});

    // Peak resident memory from here on (writing 5 resets the high-water mark).
    std::ofstream("/proc/self/clear_refs") << "5";
    auto start = std::chrono::steady_clock::now();
    for (int from = 0; from < kLines; from += 1000) standIn.append(from, from + 1000);
    counter->done.get_future().wait();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    worstPeak = std::max(worstPeak, statusKiB("VmHWM:"));

    state.counters["peak_growth_MiB"] = static_cast<double>(worstPeak - baseline) / 1024.0;
    state.counters["limit_MiB"] = static_cast<double>(settings.maxBacklogBytes) / (1024.0 * 1024.0) + 4.0;
    state.counters["stalled_dropped"] = static_cast<double>(stalled.lines->droppedLines());
    state.counters["reader_in_order"] = counter->inOrder && counter->received == kLines ? 1 : 0;
    host.await(streamer->stopAll());
  }
}
BENCHMARK(StalledSubscriberStaysWithinItsCap)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
