// A controller's taps over the command WebSocket: the real server on loopback
// TLS, a paired client holding the simulator's control lock, 1,000 JSON taps
// sent one after another, each waiting for its acknowledgement. The command
// backend answers at once, so the figure is the server's own share of a tap:
// TLS, framing, the control-right and lock checks, the acknowledgement.
// Reports the median and 99th percentile per tap.
//
//   tessaran_bench_host_services_command_socket --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_core/host_control_lock_manager.h"
#include "host_core/host_keychain.h"
#include "host_core/host_pairing_store.h"
#include "host_core/pairing_records.h"
#include "host_services/host_http_routes.h"
#include "host_services/host_http_server.h"
#include "host_services/host_identity_store.h"
#include "net/websocket_frame.h"
#include "platform/secrets/file_secret_store.h"

namespace tessaran {
namespace {

using Clock = std::chrono::steady_clock;
// The inventory, the control lock, the upgrade path and each tap's JSON all use this one id, so
// they refer to the same simulator.
const std::string kUDID = "5C3D5B2E-7F21-4A57-9B3C-2D1E0F9A8B7C";

// Builds its single entry in memory on every call, so no simulator tool runs and no device has to
// be booted.
class OneSimulator final : public SimulatorInventory {
 public:
  asio::awaitable<std::vector<SimulatorInfo>> fetchSimulators() override {
    SimulatorInfo info;
    info.udid = kUDID;
    info.name = "Bench Phone";
    info.screen = SimulatorScreenInfo{120, 240, 2, SimulatorOrientation::portrait};
    co_return std::vector<SimulatorInfo>{info};
  }
};

// Ignores the command and completes without suspending, which keeps backend time out of the
// measured round trip.
class ImmediateQueue final : public HostCommandQueue {
 public:
  asio::awaitable<bool> perform(CommandEnvelope, std::optional<WindowBounds>) override { co_return true; }
};

// Blocks the caller until the pool has finished the coroutine, and rethrows whatever it threw.
// Call it from outside the pool: a pool thread blocked here could not run the work it waits for.
template <class T>
T wait(asio::thread_pool& pool, asio::awaitable<T> awaitable) {
  return asio::co_spawn(pool, std::move(awaitable), asio::use_future).get();
}

// A blocking TLS WebSocket client (no certificate check: loopback only).
class Client {
 public:
  explicit Client(std::uint16_t port) {
    context_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) throw std::runtime_error("connect");
    // Without this, Nagle's algorithm may hold a small write back until earlier data is
    // acknowledged, and that delay would show up in the tap times.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
  }
  ~Client() {
    // SSL_set_fd leaves the socket with the caller, so freeing the SSL object does not close it
    // and the descriptor is closed separately.
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(context_);
  }
  void send(const std::string& bytes) {
    if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) throw std::runtime_error("write");
  }
  // Returns exactly count bytes or throws. One SSL_read may deliver less than asked, since it
  // returns data from a single TLS record at most, hence the loop.
  std::string read(std::size_t count) {
    std::string out(count, '\0');
    std::size_t have = 0;
    while (have < count) {
      const int got = SSL_read(ssl_, out.data() + have, static_cast<int>(count - have));
      if (got <= 0) throw std::runtime_error("read");
      have += static_cast<std::size_t>(got);
    }
    return out;
  }
  // Reads one byte at a time because nothing here could keep surplus bytes: a larger read might
  // swallow the start of the first frame.
  void readHead() {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) head += read(1);
    if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("upgrade refused: " + head);
  }
  // One server frame's payload (short frames only).
  std::string readFrame() {
    auto head = read(2);
    // The low seven bits hold the length itself up to 125. The value 126 means that a 16-bit
    // big-endian length follows: bytes 0x01 0x2C give 256 + 44 = 300. Server frames carry no mask
    // key, so the payload comes next.
    std::size_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
    if (length == 126) {
      auto extended = read(2);
      length = (static_cast<std::uint8_t>(extended[0]) << 8) | static_cast<std::uint8_t>(extended[1]);
    }
    return read(length);
  }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

void CommandSocketTaps(benchmark::State& state) {
  char pattern[] = "/tmp/tessaran-command-bench-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
  // Taken after mkdtemp, which writes the generated name into pattern in place.
  const std::filesystem::path folder = pattern;
  // The server runs on these threads while the benchmark's own thread blocks in the client, so
  // neither holds up the other.
  asio::thread_pool pool(2);
  secrets::FileSecretStore secretStore(folder / "secrets");
  HostIdentityStore identityStore(folder, HostSecretDataStore::keychain("bench", secretStore), "bench");
  auto tls = identityStore.loadOrCreateTLSIdentity([] { return HostIdentityStore::CertificateNetworkNames{}; });

  auto pairing = HostPairingStore::create(pool.get_executor(), {});
  auto locks = HostControlLockManager::create(pool.get_executor(), ContinuousClock::now, std::chrono::seconds(30));
  HostHTTPServer::Collaborators collaborators;
  collaborators.inventory = std::make_shared<OneSimulator>();
  collaborators.commandQueue = std::make_shared<ImmediateQueue>();
  // The bench keeps its own handles to the pairing store and the lock manager, so it can pair and
  // take the lock directly, without HTTP requests.
  collaborators.pairing = pairing;
  collaborators.security = HostServerSecurity::tls(std::move(tls));
  collaborators.controlLocks = locks;
  HostHTTPServer::Settings settings;
  settings.listenAddress = "127.0.0.1";
  settings.routes = HostRoutes::standardRoutes();
  settings.channelRoutes = HostRoutes::standardChannels();
  auto server = HostHTTPServer::create(pool.get_executor(), std::move(collaborators), std::move(settings));
  // Port 0 lets the system choose a free port; the client connects to the one returned.
  const std::uint16_t port = wait(pool, server->start(std::uint16_t{0}));

  auto code = wait(pool, pairing->currentPairingCode()).value();
  const std::string token =
      wait(pool, pairing->pair(PairRequest{.pairingCode = code, .deviceName = "Bench"}, std::nullopt)).deviceToken;
  // The lock is taken for the id derived from the same token that the upgrade request sends as its
  // bearer, so the connection and the lock belong to one client.
  const std::string lockToken = wait(pool, locks->acquire(kUDID, clientID(token)))->token;

  Client client(port);
  client.send("GET /v1/simulators/" + kUDID +
              "/command HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Authorization: Bearer " +
              token + "\r\n\r\n");
  client.readHead();

  std::vector<double> micros;
  // Declared outside both loops so that the timestamps keep rising from tap to tap.
  std::int64_t ts = 0;
  for (auto _ : state) {
    micros.clear();
    for (int tap = 0; tap < 1000; ++tap) {
      ++ts;
      const std::string json = R"({"v":1,"ts":)" + std::to_string(ts) + R"(,"udid":")" + kUDID +
                               R"(","t":"tap","payload":{"x":0.5,"y":0.25},"lockToken":")" + lockToken + R"("})";
      std::vector<std::uint8_t> payload(json.begin(), json.end());
      // WebSocket clients must mask their frames, hence the client role. Building the JSON and the
      // frame before the clock starts keeps that work out of the figure.
      auto frame = WebSocketFrameEncoder::encode(WebSocketOpcode::text, payload, WebSocketRole::client);
      const auto started = Clock::now();
      client.send(std::string(frame.begin(), frame.end()));
      auto ack = client.readFrame();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
      // Checked after the clock has stopped; a refused tap ends the run instead of counting as a
      // fast one.
      if (ack.find(R"("ok":true)") == std::string::npos) throw std::runtime_error("refused: " + ack);
    }
  }
  std::sort(micros.begin(), micros.end());
  // With 1,000 sorted samples these are indices 500 and 990.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  // The stop needs the pool's threads, so it comes before the join; the folder goes last, once
  // nothing is running on the pool.
  wait(pool, server->stop());
  pool.join();
  std::filesystem::remove_all(folder);
}
// One iteration is the whole batch of 1,000 taps, so the reported time covers the batch and the
// counters give the time per tap.
BENCHMARK(CommandSocketTaps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessaran
