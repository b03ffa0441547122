// Reference for the log call: spdlog (Debian libspdlog-dev). A call below the
// logger's level (the level check alone), and a passing call handed to an
// asynchronous logger whose sink discards, which never blocks the caller
// (the oldest queued message gives way, as ours drops when full).
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <memory>

namespace {

void SpdlogFilteredOut(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_st>());
  logger->set_level(spdlog::level::info);
  for (auto _ : state) logger->debug("never delivered");
}
BENCHMARK(SpdlogFilteredOut);

void SpdlogPassingAsyncNullSink(benchmark::State& state) {
  auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  auto logger = std::make_shared<spdlog::async_logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>(), pool,
                                                       spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(spdlog::level::info);
  for (auto _ : state) logger->info("request finished");
}
BENCHMARK(SpdlogPassingAsyncNullSink);

// The same call with three fields (Passing with metadata carries them as
// metadata; spdlog formats them into its message).
void SpdlogPassingAsyncNullSinkThreeFields(benchmark::State& state) {
  auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  auto logger = std::make_shared<spdlog::async_logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>(), pool,
                                                       spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(spdlog::level::info);
  for (auto _ : state) logger->info("request finished status={} bytes={} path={}", 200, 512, "/v1/host");
}
BENCHMARK(SpdlogPassingAsyncNullSinkThreeFields);

}  // namespace
