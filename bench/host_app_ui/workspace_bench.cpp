// The main window's per-render work: the connect and pairing links of a
// snapshot with 8 addresses, the QR image of a 400-byte link, and filtering
// and sorting 500 simulators.
//
//   build/bench/bench/host_app_ui/tessaran_bench_host_app_ui_workspace
#include <benchmark/benchmark.h>

#include "host_app/connect_links.h"
#include "host_app/ui/qr_code_image.h"
#include "host_app/ui/workspace_rules.h"

namespace tessaran {
namespace {

// The eight addresses are two Tailscale ones and six in the full list, four of which also appear
// as LAN addresses. The public port 443 differs from the server's own port 4280.
HostRuntimeValues::Snapshot eightAddressSnapshot() {
  HostRuntimeValues::Snapshot snapshot;
  snapshot.serverState = HostRuntimeValues::Running{4280, HostRuntimeValues::ServerTransport::https};
  snapshot.pairingCode = "482913";
  snapshot.hostDisplayName = "Build box";
  snapshot.hostID = "HOST-1";
  snapshot.serverFingerprint = "ab:cd:ef:01:23:45:67:89";
  snapshot.publicScheme = "https";
  snapshot.publicPort = 443;
  // The trailing dot is the fully qualified form of a DNS name.
  snapshot.networkInfo.tailscaleDNSName = "mac.tail1.ts.net.";
  snapshot.networkInfo.tailscale = {{"tailscale0", "100.64.0.7", HostIPFamily::ipv4},
                                    {"tailscale0", "fd7a:115c:a1e0::7", HostIPFamily::ipv6}};
  snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4},
                              {"eth0", "fd00::5", HostIPFamily::ipv6},
                              {"wlan0", "192.168.2.20", HostIPFamily::ipv4},
                              {"wlan0", "fd00::6", HostIPFamily::ipv6}};
  // Copied before the two bridge addresses are added, so docker0 and br0 appear in the full list
  // but not among the LAN addresses.
  snapshot.networkInfo.all = snapshot.networkInfo.lan;
  snapshot.networkInfo.all.push_back({"docker0", "172.17.0.1", HostIPFamily::ipv4});
  snapshot.networkInfo.all.push_back({"br0", "10.0.0.1", HostIPFamily::ipv4});
  return snapshot;
}

// The snapshot is built once outside the loop, so just the two link builders are timed. One
// iteration covers both links, and the reported time is their sum.
void BM_ConnectAndPairingLinks(benchmark::State& state) {
  const auto snapshot = eightAddressSnapshot();
  for (auto _ : state) {
    benchmark::DoNotOptimize(connectURL(snapshot));
    benchmark::DoNotOptimize(pairingQRCodeURL(snapshot));
  }
}
BENCHMARK(BM_ConnectAndPairingLinks)->Unit(benchmark::kMicrosecond);

void BM_QRImageOf400ByteLink(benchmark::State& state) {
  // The prefix has 24 characters, and 376 more make 400.
  const std::string link = "tessaran://pair?payload=" + std::string(376, 'A');
  for (auto _ : state) benchmark::DoNotOptimize(qrCodeImage(link));
}
BENCHMARK(BM_QRImageOf400ByteLink)->Unit(benchmark::kMillisecond);

void BM_FilterAndSort500Simulators(benchmark::State& state) {
  std::vector<SimulatorTargetSummary> targets;
  std::map<std::string, std::size_t> viewers;
  const char* models[] = {"iPhone 17 Pro", "iPad Air", "iPhone SE", "Apple Watch", "iPad mini"};
  for (int i = 0; i < 500; ++i) {
    SimulatorTargetSummary target;
    // 7919 and 500 share no factor, so the 500 numbers are all different but out of order: i = 1
    // gives 419 and i = 2 gives 338. The sort therefore does not start from an ordered list.
    target.udid = "UDID-" + std::to_string(i * 7919 % 500);
    // Names repeat after 5 * 37 = 185 entries: i = 0 and i = 185 are both "iPhone 17 Pro 0", so
    // the sort also meets equal names.
    target.name = std::string(models[i % 5]) + " " + std::to_string(i % 37);
    target.runtime = "iOS 26.0";
    target.state = i % 3 == 0 ? SimulatorState::booted : SimulatorState::shutdown;
    // Must come before the move below, which gives the udid away. It yields 46 simulators with one
    // viewer each.
    if (i % 11 == 0) viewers[target.udid] = 1;
    targets.push_back(std::move(target));
  }
  // The query is lower case with a space on each side, while the names spell "iPhone"; 200 of the
  // 500 targets have an iPhone name.
  for (auto _ : state) benchmark::DoNotOptimize(visibleSimulators(targets, " iph ", viewers));
}
BENCHMARK(BM_FilterAndSort500Simulators)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaran
