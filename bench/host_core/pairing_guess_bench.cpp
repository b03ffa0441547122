// How long guessing a pairing code takes against the real pairing store, its
// pauses after repeated wrong codes included, on a manual clock: a guesser
// that sends `rate` wrong codes a second, waits out each pause exactly (the
// best it can do), and after `codes` replaced codes stays quiet for the hour
// that starts the pauses again small (codes 0: never waits for that hour).
// Each code takes five guesses and is then replaced, so a guess at a fresh
// code wins with 5 in 1,000,000: 200,000 codes on average. Counters:
//   seconds_per_code  the guesser's time per code over whole cycles
//   expected_days     200,000 codes at that pace
// The best cycle (10 codes, then the quiet hour) is the figure to quote.
//
//   tessaran_bench_host_core_pairing_guess --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <memory>

#include "host_core/host_pairing_store.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;

constexpr double kGuessesPerSecond = 804;  // the host's best sustained rate over loopback
constexpr double kCodesToWin = 1'000'000.0 / HostPairingStore::kMaxFailedCodeAttempts;

template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> awaitable) {
  auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// The store with its two clocks moved together by hand.
struct Guesser {
  asio::io_context io;
  ManualClock pauseClock;
  std::shared_ptr<Date> wall = std::make_shared<Date>(std::chrono::system_clock::from_time_t(1'750'000'000));
  std::shared_ptr<HostPairingStore> store = HostPairingStore::create(
      io.get_executor(), {.now = [wall = wall] { return *wall; }, .clock = pauseClock.source()});
  std::chrono::nanoseconds elapsed{0};

  void wait(std::chrono::nanoseconds time) {
    pauseClock.advance(time);
    *wall += std::chrono::duration_cast<Date::duration>(time);
    elapsed += time;
  }

  // Five wrong codes at the rate: the code is replaced and a pause begins.
  // Returns the pause.
  std::chrono::nanoseconds guessOneCode() {
    const auto code = *runOn(io, store->currentPairingCode());
    const std::string wrong = code == "000000" ? "000001" : "000000";
    for (int guess = 0; guess < HostPairingStore::kMaxFailedCodeAttempts; ++guess) {
      wait(std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / kGuessesPerSecond)));
      try {
        runOn(io, store->pair(PairRequest{.pairingCode = wrong, .deviceName = "guesser"}, std::nullopt));
      } catch (const HostPairingError&) {
      }
    }
    const auto until = runOn(io, store->pairingPausedUntil());
    return until ? std::chrono::nanoseconds(*until - *wall) : std::chrono::nanoseconds(0);
  }
};

void BM_GuessingACode(benchmark::State& state) {
  const auto codesPerCycle = static_cast<int>(state.range(0));
  double secondsPerCode = 0;
  std::chrono::nanoseconds firstPause{0};
  for (auto _ : state) {
    Guesser guesser;
    // Whole cycles: the codes, each pause waited out but the last, whose
    // pause runs inside the quiet hour.
    constexpr int kCycles = 3;
    const int codes = codesPerCycle == 0 ? 40 : codesPerCycle * kCycles;
    std::chrono::nanoseconds warmUp{0};
    for (int code = 1; code <= codes; ++code) {
      const auto pause = guesser.guessOneCode();
      if (code == 1) firstPause = pause;
      if (codesPerCycle == 0 || code % codesPerCycle != 0) {
        guesser.wait(pause);
      } else {
        guesser.wait(HostPairingStore::kPairingPauseReset);
      }
      // Without the quiet hour, only the steady state counts: past the cap.
      if (codesPerCycle == 0 && code == 20) warmUp = guesser.elapsed;
    }
    const double measured = std::chrono::duration<double>(guesser.elapsed - warmUp).count();
    secondsPerCode = measured / (codesPerCycle == 0 ? codes - 20 : codes);
  }
  state.counters["first_pause_s"] = std::chrono::duration<double>(firstPause).count();
  state.counters["seconds_per_code"] = secondsPerCode;
  state.counters["expected_days"] = kCodesToWin * secondsPerCode / 86'400;
}

BENCHMARK(BM_GuessingACode)
    ->ArgName("codes_per_quiet_hour")
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->Arg(9)
    ->Arg(10)
    ->Arg(11)
    ->Arg(12)
    ->Arg(20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaran
