// Reference for the log call: spdlog (Debian libspdlog-dev). A call below the
// logger's level (the level check alone), and a passing call handed to an
// asynchronous logger, which never blocks the caller (the oldest queued
// message gives way when its queue is full), into a sink that discards and
// into one that takes a millisecond per message, as log_bench.cpp's Passing
// does with ours.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace {

void SpdlogFilteredOut(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_st>());
  logger->set_level(spdlog::level::info);
  for (auto _ : state) logger->debug("never delivered");
}
BENCHMARK(SpdlogFilteredOut);

// Takes a millisecond per message, far slower than any caller, until told
// to hurry: the logger's end waits for its whole queue.
class SlowSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<bool> slow = true;

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void flush_() override {}
};

// The logger holds its thread pool weakly: the pool lives beside it.
struct AsyncLogger {
  std::shared_ptr<spdlog::details::thread_pool> pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  std::shared_ptr<SlowSink> slowSink;
  std::shared_ptr<spdlog::async_logger> logger;

  explicit AsyncLogger(bool slow) {
    if (slow) slowSink = std::make_shared<SlowSink>();
    spdlog::sink_ptr sink = slow ? spdlog::sink_ptr(slowSink)
                                 : spdlog::sink_ptr(std::make_shared<spdlog::sinks::null_sink_mt>());
    logger = std::make_shared<spdlog::async_logger>("bench", std::move(sink), pool,
                                                    spdlog::async_overflow_policy::overrun_oldest);
    logger->set_level(spdlog::level::info);
  }
  ~AsyncLogger() {
    if (slowSink) slowSink->slow = false;
  }
};

void SpdlogPassingAsync(benchmark::State& state) {
  AsyncLogger async(state.range(1) != 0);
  auto& logger = *async.logger;
  if (state.range(0) != 0) {
    // Passing with metadata carries its three fields as metadata; spdlog formats them into its message.
    for (auto _ : state) logger.info("request finished status={} bytes={} path={}", 200, 512, "/v1/host");
  } else {
    for (auto _ : state) logger.info("request finished");
  }
}
BENCHMARK(SpdlogPassingAsync)->ArgNames({"fields", "slow_sink"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

}  // namespace
