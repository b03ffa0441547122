/*
 * Exercises HostEndpointPreflight against real loopback sockets: a listening port passes, a closed
 * one gives the network error, a malformed endpoint gives badURL and a silent one gives timedOut.
 * The check helper runs the coroutine to its end with an injected sleeper that plays the part of
 * the timeout, so a test can make time run out at once or practically never. SaturatedListener
 * supplies the silent peer. The last two tests bypass the helper, to cancel a running check and to
 * go through the default probe.
 */
#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "client/host_endpoint_preflight.h"
#include "support/run_sync.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Scheme = HostEndpoint::Scheme;
using testing::runSync;
using testing::testContext;

// A sleeper that never finishes by itself within a test's life, only when cancelled.
SleepFunction longSleep() { return steadySleep(); }
constexpr auto kLongTimeout = 10s;

// A sleeper that ends at once, counting its calls.
SleepFunction immediateSleep(std::shared_ptr<std::atomic<int>> calls) {
  // The closure holds its own reference to the counter, so the test can still read the count after
  // the sleeper is gone.
  return [calls](std::chrono::nanoseconds) -> asio::awaitable<void> {
    ++*calls;
    co_return;
  };
}

// A loopback listener whose accept queue is full, so that further
// connections neither succeed nor fail: Linux drops their SYNs.
class SaturatedListener {
 public:
  SaturatedListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    // Port 0 let the kernel pick a free port. getsockname writes that port back into address,
    // which the fillers below then connect to.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // With a backlog of 0 Linux still queues one connection, so the first filler takes that place
    // and the second finds the queue full. They are non-blocking because a blocking connect would
    // hang the constructor on the dropped SYN.
    for (int i = 0; i < 2; ++i) {
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(filler);
    }
  }
  ~SaturatedListener() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

EndpointProbeResult check(HostEndpoint endpoint, SleepFunction sleep = longSleep(),
                          std::chrono::nanoseconds timeout = kLongTimeout) {
  return runSync(HostEndpointPreflight::check(std::move(endpoint), timeout, std::move(sleep)));
}

TEST(HostEndpointPreflight, ReadyListenerPassesWhateverTheScheme) {
  // Nothing ever calls accept: the kernel completes the TCP handshake from the listen queue.
  // Passing with Scheme::https therefore shows that the check needs no TLS answer.
  tcp::acceptor acceptor(testContext(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  EXPECT_TRUE(check({"127.0.0.1", port, Scheme::https}).succeeded());
  EXPECT_TRUE(check({"localhost", port, Scheme::http}).succeeded());
}

TEST(HostEndpointPreflight, BracketedIPv6IsConnectedWithoutBrackets) {
  // Each step runs only if the one before it left noIPv6 clear, so a machine without IPv6 skips
  // the test instead of failing it.
  std::error_code noIPv6;
  tcp::acceptor acceptor(testContext());
  acceptor.open(tcp::v6(), noIPv6);
  if (!noIPv6) acceptor.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), noIPv6);
  if (!noIPv6) acceptor.listen(asio::socket_base::max_listen_connections, noIPv6);
  if (noIPv6) GTEST_SKIP() << "no IPv6 loopback here";
  const auto port = acceptor.local_endpoint().port();
  EXPECT_TRUE(check({"[::1]", port, Scheme::https}).succeeded());
  EXPECT_TRUE(check({"::1", port, Scheme::https}).succeeded());
}

TEST(HostEndpointPreflight, RefusedConnectionCarriesTheNetworkError) {
  std::uint16_t port = 0;
  {
    // Leaving the scope closes the acceptor, so the port was valid a moment ago but now has no
    // listener and a connection to it is refused.
    tcp::acceptor acceptor(testContext(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
  }
  const auto result = check({"127.0.0.1", port, Scheme::https});
  ASSERT_FALSE(result.succeeded());
  EXPECT_EQ(result.error->domain(), kPOSIXErrorDomain);
  EXPECT_EQ(result.error->code(), ECONNREFUSED);
  EXPECT_FALSE(isTimeoutError(*result.error));
}

TEST(HostEndpointPreflight, InvalidEndpointsFailAtOnceWithoutConnecting) {
  // Ports 0, 65536 and -1 lie just outside the valid range 1 to 65535. The other three entries
  // keep a good port and break the host with a slash, a space or no text.
  const HostEndpoint invalid[] = {{"127.0.0.1", 0, Scheme::https},   {"127.0.0.1", 65536, Scheme::https},
                                  {"127.0.0.1", -1, Scheme::http},   {"mac.local/x", 4280, Scheme::https},
                                  {"mac local", 4280, Scheme::https}, {"", 4280, Scheme::https}};
  for (const auto& endpoint : invalid) {
    auto sleeps = std::make_shared<std::atomic<int>>(0);
    const auto result = check(endpoint, immediateSleep(sleeps));
    ASSERT_FALSE(result.succeeded()) << endpointKey(endpoint);
    EXPECT_TRUE(result.error->sameAs(urlError(URLErrorCode::badURL))) << endpointKey(endpoint);
    // A count of 0 shows that the endpoint was rejected before the timeout was started.
    EXPECT_EQ(*sleeps, 0) << endpointKey(endpoint);
  }
}

TEST(HostEndpointPreflight, ConnectionThatKeepsWaitingEndsByTimeout) {
  SaturatedListener listener;
  auto sleeps = std::make_shared<std::atomic<int>>(0);
  // The sleeper ignores the 0ns it is given and returns at once, so the timeout wins without any
  // real waiting. The count of 1 shows that it was started exactly once.
  const auto result = check({"127.0.0.1", listener.port(), Scheme::https}, immediateSleep(sleeps), 0ns);
  ASSERT_FALSE(result.succeeded());
  EXPECT_TRUE(result.error->sameAs(urlError(URLErrorCode::timedOut)));
  EXPECT_TRUE(isTimeoutError(*result.error));
  EXPECT_EQ(*sleeps, 1);
}

TEST(HostEndpointPreflight, RealTimeoutEndsTheCheck) {
  SaturatedListener listener;
  const auto started = std::chrono::steady_clock::now();
  const auto result = check({"127.0.0.1", listener.port(), Scheme::https}, steadySleep(), 50ms);
  EXPECT_TRUE(result.error && result.error->sameAs(urlError(URLErrorCode::timedOut)));
  // Only the lower bound is tested, since a loaded machine may take longer than 50ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
}

TEST(HostEndpointPreflight, CallerCancellationDoesNotShortenTheCheck) {
  tcp::acceptor acceptor(testContext(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const HostEndpoint endpoint{"127.0.0.1", acceptor.local_endpoint().port(), Scheme::https};
  auto raced = [endpoint]() -> asio::awaitable<std::optional<bool>> {
    auto executor = co_await asio::this_coro::executor;
    auto immediate = []() -> asio::awaitable<void> { co_return; };
    // The other branch wins at once, so the group cancels the check.
    auto [order, checkError, result, otherError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, HostEndpointPreflight::check(endpoint, kLongTimeout), asio::experimental::deferred),
            asio::co_spawn(executor, immediate(), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // wait_for_one cancels the loser, but the group resumes only after both branches have
    // completed, so result is filled by then. A check that gave in to the cancellation with an
    // exception would become nullopt here and fail the comparison with true.
    if (checkError) co_return std::nullopt;
    co_return result.succeeded();
  };
  EXPECT_EQ(runSync(raced()), std::optional<bool>(true));
}

TEST(HostEndpointPreflight, DefaultProbeChecksTheCandidatesEndpoint) {
  tcp::acceptor acceptor(testContext(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const HostEndpoint endpoint{"127.0.0.1", acceptor.local_endpoint().port(), Scheme::https};
  const HostEndpointCandidate candidate{.endpoint = endpoint, .key = endpointKey(endpoint)};
  EXPECT_TRUE(runSync(HostEndpointPreflight::defaultProbe()(candidate, 1000ms)).succeeded());
}

}  // namespace
}  // namespace tessaran
