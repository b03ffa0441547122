// The client's per-request connection work: ordering a host's candidates,
// ranking them by what the quality store learned, and recording an outcome
// (which rewrites the whole store file, so its cost grows with the entries).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>

#include "bench_support.h"

#include "client/endpoint_quality_store.h"
#include "client/host_endpoint_selector.h"

namespace tessaran {
namespace {

using bench::runSync;

// mkdtemp() writes the unique name over the XXXXXX in place, which is why it needs a mutable
// string; that same string, now the name of a folder that exists, is what returns. The folder is
// the caller's to remove.
std::filesystem::path temporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaran-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Five endpoints that overlap on purpose of comparison: the first two share address and port and
// differ in scheme, and "Mac.local" differs from the host's own name in case alone.
HostRef sampleHost() {
  HostRef host{.id = "H1", .displayName = "Studio", .host = "mac.local", .port = 4280};
  host.endpoints = {{"192.168.1.20", 4280, HostEndpoint::Scheme::https, "ab"},
                    {"192.168.1.20", 4280, HostEndpoint::Scheme::http, std::nullopt},
                    {"mac.tail1.ts.net", 443, HostEndpoint::Scheme::https, "ab"},
                    {"100.101.102.103", 4280, HostEndpoint::Scheme::https, "ab"},
                    {"Mac.local", 4280, HostEndpoint::Scheme::https, std::nullopt}};
  host.lastEndpointKey = "https://192.168.1.20:4280";
  return host;
}

void BM_OrderedCandidates(benchmark::State& state) {
  // Built once outside the loop, so an iteration times the ordering alone.
  const HostEndpointSelector selector{sampleHost(), HostCredentials{.deviceToken = "t", .certificateFingerprint = "ab"}};
  for (auto _ : state) benchmark::DoNotOptimize(selector.orderedCandidates());
}
BENCHMARK(BM_OrderedCandidates);

// A store holding `entries` statistics records in its file.
std::shared_ptr<EndpointQualityStore> filledStore(asio::io_context& context, const std::filesystem::path& folder,
                                                  std::int64_t entries) {
  auto store = EndpointQualityStore::create(context.get_executor(), folder / EndpointQualityStore::kFileName);
  std::vector<EndpointProbeObservation> observations;
  for (std::int64_t i = 0; i < entries; ++i) {
    observations.push_back({"https://10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":4280",
                            i % 3 != 0, 20.0 + static_cast<double>(i % 50), i % 7 == 0});
  }
  // One call records the whole batch, so the setup does not pay for a file write per entry.
  // runSync() returns once the coroutine is done, so the store is filled before a caller starts
  // timing.
  runSync(context, store->recordRace(std::move(observations), "H1", EndpointPathClass::wifi));
  return store;
}

void BM_RankCandidates(benchmark::State& state) {
  asio::io_context context;
  const auto folder = temporaryFolder();
  auto store = filledStore(context, folder, 1000);
  const auto candidates = HostEndpointSelector{sampleHost(), HostCredentials{.deviceToken = "t"}}.orderedCandidates();
  for (auto _ : state) {
    // Each iteration also pays for runSync() itself: spawning the coroutine, restarting the
    // context and running it until no work is left.
    benchmark::DoNotOptimize(runSync(context, store->rankCandidates(candidates, "H1", EndpointPathClass::wifi)));
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RankCandidates);

void BM_RecordAttemptSuccess(benchmark::State& state) {
  asio::io_context context;
  const auto folder = temporaryFolder();
  auto store = filledStore(context, folder, state.range(0));
  const auto candidate = HostEndpointSelector{sampleHost(), HostCredentials{.deviceToken = "t"}}.orderedCandidates()[0];
  for (auto _ : state) {
    // The same candidate and outcome every time, so what varies between the runs is the number of
    // records the store was filled with.
    runSync(context, store->recordAttemptSuccess(candidate, "H1", EndpointPathClass::wifi, 42.0));
  }
  std::filesystem::remove_all(folder);
}
// Each Arg reaches filledStore() through state.range(0).
BENCHMARK(BM_RecordAttemptSuccess)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaran
