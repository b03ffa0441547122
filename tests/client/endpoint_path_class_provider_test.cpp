/*
 * Drives a path class provider with a hand-operated monitor and a fake clock, and reads made-up
 * Linux network files, to pin down how a network path becomes one class of connection. A
 * NetworkPath goes from the monitor's handler into the provider, which reduces it to a class and
 * adds to the telemetry store's transition count when the class changes. Questions to the provider
 * run through runSync, so the answer is in hand before the next step. The Linux tests build proc
 * and sys trees in a temporary folder, except the last, which reads the running machine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "client/connection_telemetry_store.h"
#include "client/endpoint_path_class_provider.h"
#include "models/address_classification.h"
#include "support/client_test_support.h"
#include "support/run_sync.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::runSync;
using Scheme = HostEndpoint::Scheme;

// A monitor the test drives by hand.
class FakeMonitor final : public NetworkPathMonitor {
 public:
  // Held by both the test and the monitor, because the provider takes ownership of the monitor;
  // the test can still reach the handler and the flag after the monitor is destroyed.
  struct Shared {
    std::mutex mutex;
    Handler handler;
    bool cancelled = false;
  };
  explicit FakeMonitor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void start(Handler handler) override {
    std::lock_guard lock(shared_->mutex);
    shared_->handler = std::move(handler);
  }
  // Leaves the handler in place, so a test can still call it after cancellation and play a late
  // delivery.
  void cancel() override {
    std::lock_guard lock(shared_->mutex);
    shared_->cancelled = true;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

HostEndpointCandidate providerCandidate(std::string host) {
  HostEndpoint endpoint{std::move(host), 4280, Scheme::https};
  HostEndpointCandidate result{.endpoint = endpoint, .key = endpointKey(endpoint)};
  result.isTailnet = TailscaleHost::isTailscaleHost(result.endpoint.host);
  result.isTailnetDNS = TailscaleHost::isMagicDNSName(result.endpoint.host);
  return result;
}

// Members are built in order of declaration: the provider comes last because makeProvider hands it
// the telemetry store and the clock, and the store needs the folder and the clock.
class EndpointPathClassProviderTest : public ::testing::Test {
 protected:
  std::int64_t transitions() { return runSync(telemetry->snapshot()).pathTransitionCount; }
  // Without a monitor the class changes only through update. Starting from unknown makes the first
  // known class a transition.
  std::shared_ptr<EndpointPathClassProvider> makeProvider(std::unique_ptr<NetworkPathMonitor> monitor = nullptr) {
    return EndpointPathClassProvider::create(testing::testContext().get_executor(), std::move(monitor), telemetry,
                                             EndpointPathClass::unknown, clock.source());
  }

  testing::TempFolder folder;
  testing::FakeWallClock clock;
  std::shared_ptr<ConnectionTelemetryStore> telemetry =
      ConnectionTelemetryStore::create(testing::testContext().get_executor(), folder / "metrics.json", clock.source());
  std::shared_ptr<EndpointPathClassProvider> provider = makeProvider();
};

TEST(EndpointPathClassification, FirstKindInOrderWins) {
  struct Case {
    const char* name;
    NetworkPath path;
    EndpointPathClass expected;
  };
  // Wired comes before Wi-Fi and Wi-Fi before cellular. A path that is not satisfied is unknown
  // even when it names an interface.
  const Case cases[] = {
      {"Wi-Fi and wired", {.satisfied = true, .usesWiredEthernet = true, .usesWifi = true}, EndpointPathClass::wired},
      {"Wi-Fi", {.satisfied = true, .usesWifi = true, .usesCellular = true}, EndpointPathClass::wifi},
      {"cellular", {.satisfied = true, .usesCellular = true}, EndpointPathClass::cellular},
      {"other interface only", {.satisfied = true}, EndpointPathClass::unknown},
      {"not satisfied", {.satisfied = false, .usesWifi = true}, EndpointPathClass::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointPathClassProvider::classify(c.path), c.expected) << c.name;
}

TEST_F(EndpointPathClassProviderTest, OnlyAChangeOfClassIsATransition) {
  runSync(provider->update(EndpointPathClass::unknown));
  EXPECT_EQ(runSync(provider->lastTransitionAt()), std::nullopt);
  EXPECT_EQ(transitions(), 0);

  runSync(provider->update(EndpointPathClass::wifi));
  const Date first = clock.now();
  clock.advance(3s);
  runSync(provider->update(EndpointPathClass::wifi));
  EXPECT_EQ(runSync(provider->lastTransitionAt()), first);
  EXPECT_EQ(transitions(), 1);

  // Going back to a class seen before counts as well: 1 so far, then wifi to cellular and cellular
  // to wifi make 3.
  runSync(provider->update(EndpointPathClass::cellular));
  runSync(provider->update(EndpointPathClass::wifi));
  EXPECT_EQ(transitions(), 3);
  EXPECT_EQ(runSync(provider->latestPathClass()), EndpointPathClass::wifi);
}

TEST_F(EndpointPathClassProviderTest, TailnetOnlyForAllTailnetLists) {
  runSync(provider->update(EndpointPathClass::wired));
  const auto lan = providerCandidate("192.168.1.20");
  const auto tailnetIP = providerCandidate("100.100.1.2");
  const auto tailnetDNS = providerCandidate("mac.tail1.ts.net");
  // An empty list must not pass as all tailnet, although a plain all-of test over it would be
  // true.
  EXPECT_EQ(runSync(provider->pathClass({})), EndpointPathClass::wired);
  EXPECT_EQ(runSync(provider->pathClass({tailnetIP, tailnetDNS})), EndpointPathClass::tailnet);
  EXPECT_EQ(runSync(provider->pathClass({lan, tailnetIP})), EndpointPathClass::wired);
}

TEST_F(EndpointPathClassProviderTest, ChangedRecentlyWithinTheWindowInclusive) {
  EXPECT_FALSE(runSync(provider->pathChangedRecently(10s)));
  runSync(provider->update(EndpointPathClass::wifi));
  struct Case {
    std::chrono::milliseconds since;
    bool expected;
  };
  const Date changed = clock.now();
  for (const Case c : {Case{9500ms, true}, Case{10s, true}, Case{10500ms, false}, Case{-1s, false}}) {
    // Sets each time from the same fixed instant, so the cases do not add up. At exactly 10 s the
    // change is still recent, at 10.5 s it is not, and a clock set back to before the change gives
    // false.
    clock.set(changed + c.since);
    EXPECT_EQ(runSync(provider->pathChangedRecently(10s)), c.expected) << c.since.count();
  }
}

TEST_F(EndpointPathClassProviderTest, MonitorDeliveriesAreAppliedInOrderAndDroppedAfterTheProvider) {
  auto shared = std::make_shared<FakeMonitor::Shared>();
  provider = makeProvider(std::make_unique<FakeMonitor>(shared));
  ASSERT_TRUE(shared->handler);
  shared->handler({.satisfied = true, .usesWifi = true});
  shared->handler({.satisfied = true, .usesCellular = true});
  // Both deliveries are applied before this query: unknown to wifi to cellular makes 2
  // transitions, while the reverse order would end on wifi.
  EXPECT_EQ(runSync(provider->latestPathClass()), EndpointPathClass::cellular);
  EXPECT_EQ(transitions(), 2);

  const auto handler = shared->handler;
  provider.reset();
  EXPECT_TRUE(shared->cancelled);
  handler({.satisfied = true, .usesWiredEthernet = true});  // finds no provider
  EXPECT_EQ(transitions(), 2);
}

// Mend: the process's provider lives on after the io_context it was made on;
// its monitor stops as that context shuts down, so the monitor's thread
// never posts to a context that is gone.
TEST_F(EndpointPathClassProviderTest, TheMonitorStopsWithTheContextTheProviderOutlives) {
  // Shut down as a destructor would, but kept, so that the provider (whose
  // strand belongs to it) can still be destroyed after.
  struct Context : asio::io_context {
    using asio::io_context::shutdown;
  } context;
  auto shared = std::make_shared<FakeMonitor::Shared>();
  auto outliving = EndpointPathClassProvider::create(context.get_executor(), std::make_unique<FakeMonitor>(shared),
                                                     nullptr, EndpointPathClass::unknown, clock.source());
  EXPECT_FALSE(shared->cancelled);
  // The provider is still held, so the cancellation checked next can only come from the context
  // shutting down.
  context.shutdown();
  EXPECT_TRUE(shared->cancelled);
}

// ---- The Linux path

class NetworkPathFilesTest : public ::testing::Test {
 protected:
  // Rewrites both tables whole, so a later call replaces the routes of an earlier one. The IPv4
  // table starts with a heading line, the IPv6 table has none. The temporary streams close at the
  // end of their statements, so the text is complete before it is read.
  void routes(const std::string& ipv4, const std::string& ipv6 = "") {
    std::filesystem::create_directories(folder / "proc" / "net");
    std::ofstream(folder / "proc" / "net" / "route")
        << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" << ipv4;
    std::ofstream(folder / "proc" / "net" / "ipv6_route") << ipv6;
  }
  void interface(const std::string& name, const std::string& type, const std::string& state,
                 const std::string& uevent = "", bool wireless = false) {
    const auto path = folder / "sys" / "class" / "net" / name;
    std::filesystem::create_directories(path);
    std::ofstream(path / "type") << type << "\n";
    std::ofstream(path / "operstate") << state << "\n";
    std::ofstream(path / "uevent") << uevent;
    if (wireless) std::filesystem::create_directory(path / "wireless");
  }
  NetworkPath read() const { return readNetworkPath(folder / "proc", folder / "sys"); }

  testing::TempFolder folder;
};

TEST_F(NetworkPathFilesTest, DefaultRoutesAndInterfaceKinds) {
  // A destination and mask of all zeros mark a default route. eth0 and wlan0 both have one, and
  // both count despite wlan0's metric of 600; the third row is an ordinary subnet route.
  routes("eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "wlan0\t00000000\t010200C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  interface("eth0", "1", "up");
  // Both interfaces have type 1, so the type alone cannot tell them apart; only this one has a
  // wlan device type and a wireless directory.
  interface("wlan0", "1", "up", "DEVTYPE=wlan\n", true);
  EXPECT_EQ(read(), (NetworkPath{.satisfied = true, .usesWiredEthernet = true, .usesWifi = true}));
}

TEST_F(NetworkPathFilesTest, CellularOverIPv6AndLoopbackRejectIgnored) {
  // There are no IPv4 routes, so the IPv6 default route through wwan0 must satisfy the path by
  // itself.
  routes("", "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
             "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     wwan0\n"
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
             "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n");
  interface("wwan0", "65534", "unknown", "DEVTYPE=wwan\n");
  EXPECT_EQ(read(), (NetworkPath{.satisfied = true, .usesCellular = true}));
}

TEST_F(NetworkPathFilesTest, DownInterfacesAndTunnels) {
  routes("eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "tailscale0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
  // The down interface must not count as wired, yet the path stays satisfied through the tunnel,
  // which belongs to none of the three kinds.
  interface("eth0", "1", "down");
  interface("tailscale0", "65534", "unknown");
  EXPECT_EQ(read(), (NetworkPath{.satisfied = true}));

  // The interface directories are still there, so it is the missing default route that empties the
  // path.
  routes("");
  EXPECT_EQ(read(), NetworkPath{});
}

TEST(LinuxNetworkPathMonitor, DeliversTheCurrentPathAndStopsOnCancel) {
  auto monitor = LinuxNetworkPathMonitor::create();
  std::mutex mutex;
  std::condition_variable delivered;
  std::optional<NetworkPath> first;
  // The handler captures the test's locals by reference, so the monitor has to be cancelled before
  // they go away.
  monitor->start([&](NetworkPath path) {
    std::lock_guard lock(mutex);
    if (!first) first = path;
    delivered.notify_all();
  });
  {
    // The predicate covers a delivery that came before the wait began, which the notification
    // alone would lose.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(delivered.wait_for(lock, 5s, [&] { return first.has_value(); }));
  }
  EXPECT_EQ(*first, readNetworkPath("/proc", "/sys"));
  const auto started = std::chrono::steady_clock::now();
  monitor->cancel();
  // A second cancel must do no harm, and the two together must return within 5 s.
  monitor->cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace tessaran
