// One publication of a full snapshot (50 paired clients, 16 addresses) to 8
// subscribers: what the runtime pays at least twice a second while it runs
// (PublishToEightSubscribers), and the same with each of the 8 subscribers
// receiving its own copy through next() on the subscribers' executor
// (PublishAndDeliver). Both report the median and the 99th percentile of
// single rounds (p50_us, p99_us).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "host_app/host_snapshot_stream.h"

namespace tessaran {
namespace {

HostSnapshotStream::Snapshot fullSnapshot() {
  HostSnapshotStream::Snapshot snapshot;
  snapshot.serverState = HostRuntimeValues::Running{4280, HostRuntimeValues::ServerTransport::https};
  snapshot.pairingCode = "123456";
  snapshot.hostDisplayName = "Build box";
  snapshot.hostID = "5F1D6C2E-7C43-4C55-9B63-0F3A4F3A9C11";
  snapshot.serverFingerprint = std::string(64, 'a');
  for (int index = 0; index < 50; ++index) {
    PairedClientSummary client;
    // 64 characters, as long as the fingerprint above. The letter wraps after 26 clients, so
    // client 26 has the same id as client 0; the device names stay distinct.
    client.id = std::string(64, static_cast<char>('a' + index % 26));
    client.deviceName = "Ana's iPhone " + std::to_string(index);
    client.systemName = "iOS";
    client.systemVersion = "18.2";
    client.model = "iPhone17,1";
    snapshot.pairedClients.push_back(std::move(client));
  }
  for (int index = 0; index < 16; ++index) {
    HostNetworkAddress address{"eth" + std::to_string(index / 4), "192.168.1." + std::to_string(index + 10),
                               HostIPFamily::ipv4};
    snapshot.networkInfo.all.push_back(address);
    snapshot.networkInfo.lan.push_back(address);
  }
  snapshot.viewerCounts = {{"SIM-1", 2}, {"SIM-2", 1}};
  // The owner's id is that of the client at index 2, 64 times 'c'.
  snapshot.lockOwners = {{"SIM-1", std::string(64, 'c')}};
  snapshot.startupHealth.checks.resize(5, {"network", "Network Reachability", "LAN: 16, Tailscale: 0.",
                                           HostRuntimeValues::HealthLevel::ok});
  return snapshot;
}

// Nobody calls next() here, so publications pile up in the subscriptions, and the loop has to
// renew them from time to time.
void BM_PublishToEightSubscribers(benchmark::State& state) {
  asio::io_context io;
  auto stream = HostSnapshotStream::create(asio::make_strand(io.get_executor()));
  const auto snapshot = fullSnapshot();
  std::vector<HostSnapshotStream::Subscription> subscribers;
  for (int index = 0; index < 8; ++index) subscribers.push_back(stream->subscribe(snapshot, io.get_executor()));
  std::vector<double> samples;
  // Room for 65536 samples up front, so that growing the vector does not disturb the rounds until
  // then.
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    stream->publish(snapshot);
    const auto end = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    // Each publication goes to all eight, so the first subscriber's backlog stands for the others.
    // The limit bounds the memory that unread snapshots hold; the renewal falls outside both the
    // sample and the benchmark's own clock.
    if (subscribers.front().pending() >= 64) {
      state.PauseTiming();
      // Fresh subscriptions stand in for readers that have caught up.
      subscribers.clear();
      // A context that ran out of work stays stopped, and poll() would then return at once without
      // running a handler; restart() clears that state. The poll runs whatever is queued on the
      // context before the new subscriptions are made.
      io.restart();
      io.poll();
      for (int index = 0; index < 8; ++index) subscribers.push_back(stream->subscribe(snapshot, io.get_executor()));
      state.ResumeTiming();
    }
  }
  std::sort(samples.begin(), samples.end());
  // Nearest samples, not interpolated: of 1000 sorted samples, those at index 500 and 990.
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_PublishToEightSubscribers);

// Publisher and readers share this one thread: the readers advance only inside poll(), so the
// plain counters need no lock.
void BM_PublishAndDeliver(benchmark::State& state) {
  asio::io_context io;
  auto stream = HostSnapshotStream::create(asio::make_strand(io.get_executor()));
  const auto snapshot = fullSnapshot();
  std::vector<HostSnapshotStream::Subscription> subscribers;
  for (int index = 0; index < 8; ++index) subscribers.push_back(stream->subscribe(snapshot, io.get_executor()));
  std::size_t received = 0;
  std::size_t pairedClients = 0;
  // The readers keep references to the elements, so the vector must not grow or be cleared after
  // this loop.
  for (auto& subscriber : subscribers) {
    auto reader = [&subscriber, &received, &pairedClients]() -> asio::awaitable<void> {
      for (;;) {
        HostSnapshotStream::Snapshot copy = co_await subscriber.next();
        pairedClients += copy.pairedClients.size();
        ++received;
      }
    };
    // Passes the lambda itself, not reader(): co_spawn keeps its own copy for as long as the
    // coroutine runs. The captures live in the lambda object, and the local one is gone at the end
    // of this loop's pass.
    asio::co_spawn(io, reader, asio::detached);
  }
  // Brings every reader to its first wait. Anything received already is counted here, before the
  // first round takes its baseline.
  io.poll();
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    // A round is over when eight more snapshots have arrived, one per subscriber: from 80
    // received, it waits for 88.
    const std::size_t expected = received + subscribers.size();
    const auto begin = std::chrono::steady_clock::now();
    stream->publish(snapshot);
    // poll() runs what is ready and returns without blocking, so this spins until the last
    // delivery. As above, restart() comes first, since a stopped context would leave the loop
    // turning forever.
    while (received < expected) {
      io.restart();
      io.poll();
    }
    const auto end = std::chrono::steady_clock::now();
    samples.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  // Uses the sum taken from the delivered copies, so the compiler cannot drop the reading of them.
  benchmark::DoNotOptimize(pairedClients);
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  io.stop();
}
BENCHMARK(BM_PublishAndDeliver);

}  // namespace
}  // namespace tessaran
