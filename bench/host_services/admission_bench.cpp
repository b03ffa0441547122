// A served client's GET /v1/protocol latency on an idle host and under
// connection floods from other loopback addresses (the loopback exemption
// off) and from its own, side by side in one run: p50 and p99 of every
// request, and their ratio to the idle host's. The floods keep their
// connections open and reconnect as soon as the host closes one:
//   silent    300 connections from 127.0.0.2 that send nothing
//   dribble   300 connections from 127.0.0.2 that send one byte of a request head per second
//   spread    300 silent connections from ten addresses (127.0.0.2 to .11), so the
//             256-connection cap itself is reached
//   slowbody  300 connections from 127.0.0.1 itself, with the loopback exemption
//             on (as the tailnet serve proxy's peers arrive): each sends a whole
//             POST /v1/pair head at once, then one byte of its 1 KiB body a second
//   loopidle  300 connections from 127.0.0.1 itself that send nothing, with the
//             loopback exemption on: only the 256-connection cap holds them
// The served share of the requests is served_pct. At the cap a request may
// wait for a flood connection to stall (half a second without a byte), so
// each flood is asked 300 times.
//
//   tessaran_bench_host_services --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host_core/host_pairing_store.h"
#include "host_services/host_http_routes.h"
#include "host_services/host_http_server.h"

namespace tessaran {
namespace {

using Clock = std::chrono::steady_clock;

int connectFrom(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a new connection, read to the end; true for a 200.
bool askProtocol(std::uint16_t port) {
  const int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) return false;
  const std::string request = "GET /v1/protocol HTTP/1.1\r\nHost: host\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) break;
    const auto got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.1 200 OK");
}

enum class FloodKind { none, silent, dribble, spread, slowBody, loopbackIdle };

// Keeps `size` connections open from its addresses, reopening each one the
// host closes; the dribbling kind sends one byte of a head per connection a second.
class Flooder {
 public:
  Flooder(FloodKind kind, std::uint16_t port) : kind_(kind), port_(port) {
    if (kind == FloodKind::none) return;
    thread_ = std::thread([this] { run(); });
  }
  ~Flooder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t reconnects() const { return reconnects_; }

 private:
  void run() {
    constexpr std::size_t kSize = 300;
    std::vector<int> fds(kSize, -1);
    std::vector<std::size_t> sent(kSize, 0);
    const std::string head = "GET /v1/protocol HTTP/1.1\r\nHost: host\r\nX-Padding: " + std::string(4096, 'a');
    const std::string slowHead =
        "POST /v1/pair HTTP/1.1\r\nHost: host\r\nContent-Type: application/json\r\nContent-Length: 1024\r\n\r\n";
    const bool dribbles = kind_ == FloodKind::dribble || kind_ == FloodKind::slowBody;
    auto lastDribble = Clock::now();
    while (!stop_) {
      const bool dribbleNow = dribbles && Clock::now() - lastDribble >= std::chrono::seconds(1);
      if (dribbleNow) lastDribble = Clock::now();
      for (std::size_t i = 0; i < kSize && !stop_; ++i) {
        if (fds[i] >= 0) {
          pollfd ready{fds[i], POLLIN, 0};
          char byte;
          if (::poll(&ready, 1, 0) > 0 && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
            ::close(fds[i]);
            fds[i] = -1;
          }
        }
        if (fds[i] < 0) {
          std::string source = "127.0.0.2";
          if (kind_ == FloodKind::spread) source = "127.0.0." + std::to_string(2 + i % 10);
          if (kind_ == FloodKind::slowBody || kind_ == FloodKind::loopbackIdle) source = "127.0.0.1";
          fds[i] = connectFrom(source, port_);
          sent[i] = 0;
          ++reconnects_;
          if (kind_ == FloodKind::slowBody && fds[i] >= 0) {
            ::send(fds[i], slowHead.data(), slowHead.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
        }
        if (dribbleNow && fds[i] >= 0) {
          // A body byte of the slow requests never ends a body of 1 KiB within the run.
          const char* byte = kind_ == FloodKind::slowBody ? "x" : head.data() + sent[i] % head.size();
          ::send(fds[i], byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ++sent[i];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  FloodKind kind_;
  std::uint16_t port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reconnects_{0};
};

template <class T>
T runOn(asio::thread_pool& pool, asio::awaitable<T> awaitable) {
  return asio::co_spawn(pool, std::move(awaitable), asio::use_future).get();
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

struct Figures {
  double p50 = 0;
  double p99 = 0;
};
std::map<FloodKind, Figures>& results() {
  static std::map<FloodKind, Figures> figures;
  return figures;
}

void BM_ProtocolLatency(benchmark::State& state) {
  const auto kind = static_cast<FloodKind>(state.range(0));
  // One thread, as tessaran-host runs its io_context.
  asio::thread_pool pool(1);
  HostHTTPServer::Collaborators collaborators;
  collaborators.pairing = HostPairingStore::create(pool.get_executor(), {});
  HostHTTPServer::Settings settings;
  settings.listenAddress = "127.0.0.1";
  // Off, so that 127.0.0.2's own limit counts; on for the floods from 127.0.0.1 itself.
  settings.exemptLoopbackFromAddressLimit = kind == FloodKind::slowBody || kind == FloodKind::loopbackIdle;
  settings.routes = HostRoutes::standardRoutes();
  settings.channelRoutes = HostRoutes::standardChannels();
  auto server = HostHTTPServer::create(pool.get_executor(), std::move(collaborators), std::move(settings));
  const auto port = runOn(pool, server->start(std::nullopt));

  std::vector<double> samples;
  std::uint64_t failed = 0;
  {
    Flooder flood(kind, port);
    // Let the flood fill its share of the host before measuring.
    if (kind != FloodKind::none) std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto _ : state) {
      const auto begin = Clock::now();
      if (!askProtocol(port)) ++failed;
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    state.counters["flood_reconnects"] = static_cast<double>(flood.reconnects());
  }
  runOn(pool, server->stop());
  pool.join();

  Figures figures{percentile(samples, 0.50), percentile(samples, 0.99)};
  results()[kind] = figures;
  state.counters["p50_ms"] = figures.p50;
  state.counters["p99_ms"] = figures.p99;
  state.counters["unanswered"] = static_cast<double>(failed);
  state.counters["served_pct"] = 100.0 * static_cast<double>(samples.size() - failed) / static_cast<double>(samples.size());
  if (auto idle = results().find(FloodKind::none); idle != results().end() && kind != FloodKind::none) {
    state.counters["p50_x_idle"] = figures.p50 / idle->second.p50;
    state.counters["p99_x_idle"] = figures.p99 / idle->second.p99;
  }
}

// Idle first: the flood runs compare themselves with it.
BENCHMARK(BM_ProtocolLatency)
    ->ArgName("flood")
    ->Arg(static_cast<int>(FloodKind::none))
    ->Arg(static_cast<int>(FloodKind::silent))
    ->Arg(static_cast<int>(FloodKind::dribble))
    ->Arg(static_cast<int>(FloodKind::spread))
    ->Arg(static_cast<int>(FloodKind::slowBody))
    ->Arg(static_cast<int>(FloodKind::loopbackIdle))
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tessaran
