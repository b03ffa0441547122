// api_harness.h: the client's HTTP layer and host API client wired for
// loopback tests: a session pool that trusts the test root and resolves the
// names a test maps (a ".ts.net" name on 443 to a loopback port), retry
// pauses that only record their length, a warmer on a manual clock, and
// failover hooks that record what they are told.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "client/host_api_client.h"
#include "client/http_service_client.h"
#include "client/http_session_pool.h"
#include "client/support/scripted_server.h"

namespace tessaran::testing {

// The closures made here capture the harness by pointer, so it has to outlive each client, pool
// and warmer that holds one.
class APIHarness {
 public:
  APIHarness() {
    HTTPTransportSettings settings;
    settings.configureTrust = [](SSL_CTX* context) { TestPKI::shared().trustInto(context); };
    settings.resolve = [this](std::string host, std::uint16_t port) -> asio::awaitable<std::vector<asio::ip::tcp::endpoint>> {
      std::uint16_t target = port;
      {
        std::lock_guard lock(mutex_);
        if (auto found = names_.find(host + ":" + std::to_string(port)); found != names_.end()) target = found->second;
      }
      co_return std::vector<asio::ip::tcp::endpoint>{{asio::ip::address_v4::loopback(), target}};
    };
    pool = HTTPSessionPool::create(context.get_executor(), settings, clock.source());
    // Ends without suspending and leaves the clock where it is, so a retry follows at once.
    // Lengths are cut to whole milliseconds: a pause of 1.5 ms is recorded as 1.
    transport = HTTPTransport{.pool = pool, .sleep = [this](std::chrono::nanoseconds duration) -> asio::awaitable<void> {
                                std::lock_guard lock(mutex_);
                                pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
                                co_return;
                              }};
  }

  // Connections to host:port go to 127.0.0.1:target.
  void map(const std::string& host, std::uint16_t port, std::uint16_t target) {
    std::lock_guard lock(mutex_);
    names_[host + ":" + std::to_string(port)] = target;
  }

  // Runs the context on the calling thread until it has no work left, which includes work the
  // awaitable left behind, then gives the result or rethrows its exception.
  template <class T>
  T run(asio::awaitable<T> awaitable) {
    auto future = asio::co_spawn(context, std::move(awaitable), asio::use_future);
    // A context that ran out of work stays stopped. Without the restart a second run() would
    // return at once and future.get() would wait forever.
    context.restart();
    context.run();
    return future.get();
  }

  // The candidates in stored order (no race, no ranking) and hooks that record.
  HostAPIEnvironment environment() {
    HostAPIEnvironment environment;
    environment.candidates = [](HostRef host, HostEndpointSelector selector) -> asio::awaitable<EndpointSelection> {
      co_return EndpointSelection{.hostID = host.id, .pathClass = EndpointPathClass::wifi, .candidates = selector.orderedCandidates()};
    };
    // The callback stands in for the real preconnect: it notes the endpoint and opens nothing.
    environment.warmer = EndpointPreconnectWarmer::create(
        context.get_executor(),
        [this](HostEndpoint endpoint, std::optional<std::string>, std::optional<std::string>, bool, std::chrono::nanoseconds)
            -> asio::awaitable<void> {
          warmed.push_back(endpoint);
          co_return;
        },
        clock.source());
    // The hooks append to one list, so a test can check the order across kinds of event, for
    // example "failure a timed out" before "failover a -> b" and its phase.
    environment.hooks = EndpointFailoverHooks{
        .now = clock.source(),
        .isTimeout = [](const std::exception& error) { return isTimeoutError(error); },
        .isCancellation = [](const std::exception& error) { return isCancellationError(error); },
        .recordFailover = [this](std::string, std::string previous, std::string next, std::string phase) -> asio::awaitable<void> {
          records.push_back("failover " + previous + " -> " + next + " " + phase);
          co_return;
        },
        .recordEndpointSwitch = [this](std::string, std::string phase, std::string, std::string, std::string reason) -> asio::awaitable<void> {
          records.push_back("switch " + phase + " " + reason);
          co_return;
        },
        .recordSuccess = [this](std::string, EndpointPathClass, HostEndpointCandidate candidate, double) -> asio::awaitable<void> {
          records.push_back("success " + candidate.key);
          co_return;
        },
        .recordFailure = [this](std::string, EndpointPathClass, HostEndpointCandidate candidate, bool timedOut, double) -> asio::awaitable<void> {
          records.push_back("failure " + candidate.key + (timedOut ? " timed out" : ""));
          co_return;
        },
        .recordRequest = [this](std::string, std::string key, std::string, bool succeeded, double) -> asio::awaitable<void> {
          records.push_back(std::string("request ") + key + (succeeded ? " ok" : " failed"));
          co_return;
        },
    };
    // The copy shares the pool pointer, so clients made from one harness draw on the same
    // sessions.
    environment.transport = transport;
    return environment;
  }

  // Each call builds a new environment and so a new warmer, but the pool, the clock and the
  // recorded lists stay common to all clients of the harness.
  HostAPIClient client(HostCredentialsStore store, std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    return HostAPIClient::live(timeout, false, std::move(store), environment());
  }

  // Declared first and so destroyed last: the harness lets go of the pool built on this executor
  // before the context ends.
  asio::io_context context;
  ManualClock clock;
  std::shared_ptr<HTTPSessionPool> pool;
  HTTPTransport transport;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<HostEndpoint> warmed;
  std::vector<std::string> records;

 private:
  // Guards names_ and the writes to pauses. The lists warmed and records are written without it,
  // on the thread that is inside run(), so read them after run() returns.
  std::mutex mutex_;
  std::map<std::string, std::uint16_t> names_;
};

// A credentials store holding one host's credentials in memory.
inline HostCredentialsStore memoryCredentials(std::map<std::string, HostCredentials> stored) {
  // The three closures share this one map, so load sees what save wrote, and the map lives until
  // the last closure is gone. It has no lock, so calls from several threads must not overlap.
  auto items = std::make_shared<std::map<std::string, HostCredentials>>(std::move(stored));
  return HostCredentialsStore{
      .load = [items](const std::string& id) -> std::optional<HostCredentials> {
        auto found = items->find(id);
        if (found == items->end()) return std::nullopt;
        return found->second;
      },
      .save = [items](const std::string& id, const HostCredentials& credentials) { (*items)[id] = credentials; },
      .remove = [items](const std::string& id) { items->erase(id); },
  };
}

}  // namespace tessaran::testing
