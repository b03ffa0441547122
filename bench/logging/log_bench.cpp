// The cost of a log call on the calling thread: one that the filter refuses
// (must stay far below 100 ns and evaluate none of its producers) and one
// that passes (must never wait for the sink), with and without metadata.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "logging/log.h"

namespace tessaran {
namespace {

class DiscardingSink final : public LogSink {
 public:
  void write(const LogEvent&) override {}
  void flush() override {}
};

// Takes a millisecond per event: far slower than any caller.
class SlowSink final : public LogSink {
 public:
  void write(const LogEvent&) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
  void flush() override {}
};

void bootstrapWith(std::shared_ptr<LogSink> sink) {
  LogSystem::shutdown();
  LogSystem::bootstrap(LogConfiguration(LogLevel::info, false, false), {std::move(sink)});
}

void reportProducers(benchmark::State& state, std::int64_t evaluated) {
  state.counters["producers_run"] = static_cast<double>(evaluated);
  if (evaluated != 0 && state.range(0) == 0) state.SkipWithError("a filtered call evaluated a producer");
}

void FilteredOut(benchmark::State& state) {
  bootstrapWith(std::make_shared<DiscardingSink>());
  const Log log("bench");
  std::int64_t evaluated = 0;
  const bool withMetadata = state.range(1) != 0;
  for (auto _ : state) {
    if (withMetadata) {
      log.debug([&] { ++evaluated; return std::string("never built"); },
                [&] { ++evaluated; return LogMetadata{{"attempt", 3}, {"peer", "10.0.0.2"}}; });
    } else {
      log.debug("never delivered");
    }
  }
  reportProducers(state, evaluated);
  LogSystem::shutdown();
}
BENCHMARK(FilteredOut)->ArgNames({"expect_runs", "metadata"})->Args({0, 0})->Args({0, 1});

void Passing(benchmark::State& state) {
  if (state.range(1) != 0) {
    bootstrapWith(std::make_shared<SlowSink>());
  } else {
    bootstrapWith(std::make_shared<DiscardingSink>());
  }
  const Log log("bench");
  const auto metadata = state.range(0);  // 0 none, 1 three fields as a map, 2 the same as LogFields
  const auto droppedBefore = LogSystem::droppedEventCount();
  for (auto _ : state) {
    if (metadata == 1) {
      log.info("request finished", [] { return LogMetadata{{"status", 200}, {"bytes", 512}, {"path", "/v1/host"}}; });
    } else if (metadata == 2) {
      log.info("request finished", [] { return LogFields{{"status", 200}, {"bytes", 512}, {"path", "/v1/host"}}; });
    } else {
      log.info("request finished");
    }
  }
  state.counters["dropped"] = static_cast<double>(LogSystem::droppedEventCount() - droppedBefore);
  // Shut down without waiting for the slow sink to work through its backlog.
  LogSystem::shutdown();
}
BENCHMARK(Passing)
    ->ArgNames({"metadata", "slow_sink"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1});

}  // namespace
}  // namespace tessaran
