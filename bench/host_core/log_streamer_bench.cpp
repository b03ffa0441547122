// The simulator log streamer's own path (pipe reading, line cutting, delivery
// to subscribers): 100,000 numbered lines of 120 bytes through one child to
// two subscribers (throughput, order), and again with one subscriber that
// never reads (the host's peak resident memory against its backlog cap).
//
// The child is /usr/bin/cat reading a FIFO that the benchmark writes, given
// to the streamer through its launch function in place of `simctl spawn ...
// log stream`: the stand-in device's system.log rotates at 8 MiB, which would
// cut a 12 MB run short, and the stand-in's 50 ms polling is not the
// streamer's cost. The tests run the real command on a booted stand-in device.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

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
#include <thread>

#include "host_core/simulator_log_streamer.h"

namespace {

using namespace tessaran;

constexpr int kLines = 100000;
constexpr std::size_t kLineBytes = 120;
constexpr std::string_view kPrefix = "2026-01-01 12:00:00.000 Df SpringBoard[12:34] [com.apple.SpringBoard:bench] n=";
constexpr std::string_view kUDID = "6F9619FF-8B86-4011-B42D-00CF4FC964FF";

std::string numberedLine(int number) {
  std::string line(kPrefix);
  line += std::to_string(number);
  line += ' ';
  line.resize(kLineBytes, 'x');
  return line;
}

// A FIFO in a private folder, and a launcher that runs cat on it.
struct Feed {
  Feed() {
    char pattern[] = "/tmp/tessaran-log-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    fifo = folder / "log";
    ::mkfifo(fifo.c_str(), 0600);
  }
  ~Feed() { std::filesystem::remove_all(folder); }

  SimulatorLogStreamer::Settings settings() const {
    return {.launch = [fifo = fifo.string()](const ChildProcessOptions& given) {
      auto options = given;
      options.executablePath = "/usr/bin/cat";
      options.arguments = {fifo};
      return ChildProcess::spawn(options);
    }};
  }
  // Blocks until cat has opened the FIFO; the child ends (status 0) once this returns.
  void writeLines() const {
    std::ofstream out(fifo, std::ios::binary);
    std::string text;
    for (int from = 0; from < kLines; from += 1000) {
      text.clear();
      for (int number = from; number < from + 1000; ++number) text += numberedLine(number) + "\n";
      out << text;
    }
  }

  std::filesystem::path folder;
  std::filesystem::path fifo;
};

// Counts a subscriber's numbered lines and checks that each follows the one before.
struct Counter {
  std::atomic<int> received{0};
  std::atomic<bool> inOrder{true};
  std::promise<void> ended;

  static asio::awaitable<void> read(std::shared_ptr<SimulatorLogStreamer::Lines> lines, std::shared_ptr<Counter> counter) {
    int expected = 0;
    while (auto line = co_await lines->next()) {
      int number = -1;
      std::from_chars(line->data() + kPrefix.size(), line->data() + line->size(), number);
      if (number != expected) counter->inOrder = false;
      expected = number + 1;
      ++counter->received;
    }
    counter->ended.set_value();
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

std::int64_t statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string_view(field).size()));
  }
  return -1;
}

void TwoSubscribersReadEveryLine(benchmark::State& state) {
  Feed feed;
  for (auto _ : state) {
    Host host;
    auto streamer = SimulatorLogStreamer::create(host.context.get_executor(), feed.settings());
    std::vector<std::shared_ptr<Counter>> counters;
    for (int index = 0; index < 2; ++index) {
      auto subscription = host.await(streamer->subscribe(std::string(kUDID), std::nullopt));
      counters.push_back(std::make_shared<Counter>());
      asio::co_spawn(host.context, Counter::read(subscription.lines, counters.back()), [](std::exception_ptr) {});
    }
    auto start = std::chrono::steady_clock::now();
    feed.writeLines();
    for (auto& counter : counters) counter->ended.get_future().wait();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());

    state.counters["lines_per_s"] = kLines / elapsed.count();
    bool inOrder = true;
    for (auto& counter : counters) inOrder = inOrder && counter->inOrder && counter->received == kLines;
    state.counters["in_order"] = inOrder ? 1 : 0;
  }
}
BENCHMARK(TwoSubscribersReadEveryLine)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void StalledSubscriberStaysWithinItsCap(benchmark::State& state) {
  Feed feed;
  // Resident memory before any streamer of this run: later iterations reuse
  // the heap the first one grew, so each is measured against this.
  const auto baseline = statusKiB("VmRSS:");
  std::int64_t worstPeak = baseline;
  for (auto _ : state) {
    Host host;
    auto settings = feed.settings();
    auto streamer = SimulatorLogStreamer::create(host.context.get_executor(), settings);
    auto reading = host.await(streamer->subscribe(std::string(kUDID), std::nullopt));
    auto stalled = host.await(streamer->subscribe(std::string(kUDID), std::nullopt));
    auto counter = std::make_shared<Counter>();
    asio::co_spawn(host.context, Counter::read(reading.lines, counter), [](std::exception_ptr) {});

    // Peak resident memory from here on (writing 5 resets the high-water mark).
    std::ofstream("/proc/self/clear_refs") << "5";
    auto start = std::chrono::steady_clock::now();
    feed.writeLines();
    counter->ended.get_future().wait();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    worstPeak = std::max(worstPeak, statusKiB("VmHWM:"));

    state.counters["peak_growth_MiB"] = static_cast<double>(worstPeak - baseline) / 1024.0;
    state.counters["limit_MiB"] = static_cast<double>(settings.maxBacklogBytes) / (1024.0 * 1024.0) + 4.0;
    state.counters["stalled_dropped"] = static_cast<double>(stalled.lines->droppedLines());
    state.counters["reader_in_order"] = counter->inOrder && counter->received == kLines ? 1 : 0;
  }
}
BENCHMARK(StalledSubscriberStaysWithinItsCap)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
