/*
 * Checks which tailscale commands the serve proxy runs, what it logs and which configuration key
 * it is left with. The first two tests call its static matching rules directly; the others drive
 * enable and disable against a fake tool that records its runs and keeps a serve state. The key
 * links the calls: without one, enabling serves at once, while with one the proxy first asks for
 * the status to see whether the mapping is still its own. The last test moves the commands to a
 * thread pool to check their order.
 */
#include "host_app/tailscale_serve_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <latch>

#include "host_app/settings_defaults.h"
#include "net/support/test_io.h"
#include "platform/defaults/user_defaults.h"
#include "support/fake_tailscale.h"
#include "support/log_capture.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Runs = std::vector<std::vector<std::string>>;

const std::vector<std::string> kStatus{"serve", "status", "--json"};

std::vector<std::string> serveRun(int publicPort, int localPort, std::string scheme = "https+insecure") {
  return {"serve", "--bg", "--https", std::to_string(publicPort), scheme + "://localhost:" + std::to_string(localPort)};
}
// Turning off names one public port, so mappings on other ports stay.
std::vector<std::string> offRun(int publicPort) { return {"serve", "--https", std::to_string(publicPort), "off"}; }

TEST(TailscaleServeProxy, ProxyMatchesOnlyThisHostsLocalBackend) {
  struct Case {
    const char* proxy;
    const char* scheme;
    std::uint16_t port;
    bool matches;
  } cases[] = {
      {"https+insecure://[::1]:4280", "https+insecure", 4280, true},
      {"HTTPS+INSECURE://LocalHost:4280", "https+insecure", 4280, true},
      {"https+insecure://127.0.0.1:4280/", "https+insecure", 4280, true},
      {"http://localhost:4280", "http", 4280, true},
      {"http://localhost:4280", "https+insecure", 4280, false},
      {"https+insecure://localhost:4281", "https+insecure", 4280, false},
      {"https+insecure://localhost", "https+insecure", 4280, false},
      {"https+insecure://192.168.1.20:4280", "https+insecure", 4280, false},
      {"https+insecure://127.0.0.2:4280", "https+insecure", 4280, false},
      {"not a url", "http", 4280, false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(TailscaleServeProxy::proxyMatchesLocalBackend(item.proxy, item.scheme, item.port), item.matches) << item.proxy;
  }
}

// Ownership needs both halves of the status: HTTPS true under TCP for the public port, and a Web
// entry for that port whose "/" handler proxies to the key's backend. One matching entry is
// enough: in "second entry", a:443 serves a folder but b:443 matches. A value of the wrong type
// gives false instead of an error.
TEST(TailscaleServeProxy, OwnershipDocuments) {
  const TailscaleServeKey key{443, "https+insecure", 4280};
  struct Case {
    const char* name;
    const char* json;
    bool owned;
  } cases[] = {
      {"ours", R"({"TCP":{"443":{"HTTPS":true}},"Web":{"mac.t.ts.net:443":{"Handlers":{"/":{"Proxy":"https+insecure://localhost:4280"}}}},"AllowFunnel":null,"Foreground":{}})", true},
      {"nothing served", "{}", false},
      {"no HTTPS flag", R"({"TCP":{"443":{}},"Web":{"m:443":{"Handlers":{"/":{"Proxy":"https+insecure://localhost:4280"}}}}})", false},
      {"other port", R"({"TCP":{"443":{"HTTPS":true}},"Web":{"m:8443":{"Handlers":{"/":{"Proxy":"https+insecure://localhost:4280"}}}}})", false},
      {"other mount", R"({"TCP":{"443":{"HTTPS":true}},"Web":{"m:443":{"Handlers":{"/api":{"Proxy":"https+insecure://localhost:4280"}}}}})", false},
      {"owner's backend", R"({"TCP":{"443":{"HTTPS":true}},"Web":{"m:443":{"Handlers":{"/":{"Proxy":"http://localhost:3000"}}}}})", false},
      {"second entry", R"({"TCP":{"443":{"HTTPS":true}},"Web":{"a:443":{"Handlers":{"/":{"Path":"/srv"}}},"b:443":{"Handlers":{"/":{"Proxy":"https+insecure://[::1]:4280"}}}}})", true},
      {"wrong type", R"({"TCP":{"443":{"HTTPS":"yes"}},"Web":{}})", false},
  };
  for (const auto& item : cases) EXPECT_EQ(TailscaleServeProxy::statusOwnsProxy(item.json, key), item.owned) << item.name;
}

class TailscaleServeProxyRuns : public ::testing::Test {
 protected:
  // By default the proxy starts real processes, which find the fake tool under toolRoot; a test
  // can pass its own run function to make chosen commands fail. The environment function captures
  // this, so the proxy must not outlive the fixture.
  TailscaleServeProxy makeProxy(ProcessRunFunction run = runProcess) {
    return TailscaleServeProxy({.defaults = defaults_,
                                .run = std::move(run),
                                .toolRoot = ToolRoot(fake_.root().string()),
                                .environment = [this] { return fake_.environment(); }});
  }
  std::vector<std::string> runtimeMessages() { return capture_.messages("host-runtime"); }

  testing::LogCapture capture_;
  testing::FakeTailscale fake_;
  std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
};

TEST_F(TailscaleServeProxyRuns, ServesChecksReclaimsAndRemovesOnlyItsOwnMapping) {
  fake_.setStatus(R"({"Self":{"DNSName":"mac.t.ts.net."}})");
  // The owner's own mapping on another port.
  fake_.setServeState(R"({"TCP":{"8443":{"HTTPS":true}},"Web":{"mac.t.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://localhost:3000"}}}}})");
  auto proxy = makeProxy();
  proxy.enableIfNeeded(4280, true, HostNetworkBinding::all);
  EXPECT_EQ(proxy.configurationKey()->text(), "443-https+insecure-4280");
  proxy.enableIfNeeded(4280, true, HostNetworkBinding::all);  // owned: only the check
  // Drops 443 from the state while the proxy still holds its key, so the next check finds the
  // mapping gone.
  fake_.setServeState(R"({"TCP":{"8443":{"HTTPS":true}},"Web":{"mac.t.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://localhost:3000"}}}}})");
  proxy.enableIfNeeded(4280, true, HostNetworkBinding::all);  // drifted: reclaimed
  proxy.disableIfNeeded();
  EXPECT_EQ(proxy.configurationKey(), std::nullopt);
  proxy.disableIfNeeded();  // no key: nothing runs

  // Call by call: the first enable serves without a check, the second only checks, the third
  // checks and serves again, and the disable checks before turning 443 off. The last disable adds
  // nothing.
  EXPECT_EQ(fake_.invocations(), (Runs{serveRun(443, 4280), kStatus, kStatus, serveRun(443, 4280), kStatus, offRun(443)}));
  // The log shows <tailnet> in place of the machine's DNS name.
  EXPECT_THAT(runtimeMessages(), ElementsAre("tailscale serve enabled on https://<tailnet>:443",
                                             "tailscale serve drift detected; reclaiming https://<tailnet>:443",
                                             "tailscale serve enabled on https://<tailnet>:443", "tailscale serve disabled"));
  auto state = fake_.serveState();
  EXPECT_TRUE(state["TCP"].contains("8443"));
  EXPECT_FALSE(state["TCP"].contains("443"));
  EXPECT_EQ(state["Web"]["mac.t.ts.net:8443"]["Handlers"]["/"]["Proxy"], "http://localhost:3000");
}

TEST_F(TailscaleServeProxyRuns, LanOnlyAndSwitchedOffServeNothing) {
  auto proxy = makeProxy();
  defaults_->set(DefaultsValue(false), SettingsKeys::kTailscaleServeEnabled);
  proxy.enableIfNeeded(4280, true, HostNetworkBinding::all);
  EXPECT_THAT(fake_.invocations(), IsEmpty());
  EXPECT_THAT(runtimeMessages(), IsEmpty());

  // With no stored value the switch is on again.
  defaults_->removeObject(SettingsKeys::kTailscaleServeEnabled);
  // The false selects plain http for the backend, which becomes part of the key.
  proxy.enableIfNeeded(4280, false, HostNetworkBinding::tailscaleOnly);
  EXPECT_EQ(proxy.configurationKey()->text(), "443-http-4280");
  // Tailnet peers would reach the server through the proxy past a LAN-only filter.
  proxy.enableIfNeeded(4280, false, HostNetworkBinding::lanOnly);
  EXPECT_EQ(proxy.configurationKey(), std::nullopt);
  proxy.enableIfNeeded(4280, false, HostNetworkBinding::lanOnly);
  // The second LAN-only call adds no command, because the first one already removed the key.
  EXPECT_EQ(fake_.invocations(), (Runs{serveRun(443, 4280, "http"), kStatus, offRun(443)}));
}

TEST_F(TailscaleServeProxyRuns, ChangedPortRemovesTheOldMappingAndKeepsTheKeyUntilServingWorks) {
  auto proxy = makeProxy();
  proxy.enableIfNeeded(4280, true, HostNetworkBinding::all);
  // The key still names 443, so the next enable must take that mapping back before it serves on
  // 8443.
  defaults_->set(DefaultsValue(std::int64_t{8443}), SettingsKeys::kTailscaleServePort);
  fake_.setExitStatus(0);
  proxy.enableIfNeeded(4280, true, HostNetworkBinding::all);
  EXPECT_EQ(proxy.configurationKey()->text(), "8443-https+insecure-4280");
  EXPECT_EQ(fake_.invocations(), (Runs{serveRun(443, 4280), kStatus, offRun(443), serveRun(8443, 4280)}));

  fake_.setExitStatus(1, "serve config denied\n");
  // Now every command exits with 1. The status check fails and so does the serve for port 5000, so
  // the key keeps naming the last mapping that was served, 8443 to 4280.
  proxy.enableIfNeeded(5000, true, HostNetworkBinding::all);
  EXPECT_EQ(proxy.configurationKey()->text(), "8443-https+insecure-4280");
  // The question mark is the newline that ended the tool's error output.
  EXPECT_THAT(runtimeMessages(), ::testing::Contains("tailscale serve status check failed: serve config denied?"));
  EXPECT_THAT(runtimeMessages(), ::testing::Contains("tailscale serve failed: serve config denied?"));
  // A mapping the status cannot show as ours is left alone; the key goes all the same.
  proxy.disableIfNeeded();
  EXPECT_EQ(proxy.configurationKey(), std::nullopt);
  // The last run is the status check: no off command followed it.
  EXPECT_EQ(fake_.invocations().back(), kStatus);
}

TEST_F(TailscaleServeProxyRuns, FailuresAreLoggedAndTheKeyFollowsTheRules) {
  // An empty tool root and a PATH that leads nowhere leave no tool to find, so the attempt ends in
  // one log message.
  testing::TempFolder emptyRoot;
  TailscaleServeProxy missing({.defaults = defaults_,
                               .toolRoot = ToolRoot(emptyRoot.path().string()),
                               .environment = [] { return std::map<std::string, std::string>{{"PATH", "/nonexistent"}}; }});
  missing.enableIfNeeded(4280, true, HostNetworkBinding::all);
  EXPECT_THAT(runtimeMessages(), ElementsAre("tailscale serve skipped: tailscale CLI not found on PATH"));

  bool failOff = true;
  // Turning off fails with two bytes that are not UTF-8, and serving port 5000 throws as if the
  // tool could not be started. Other commands reach the fake tool and must carry the 5 second
  // timeout.
  auto proxy = makeProxy([&](const HostProcessRunner& runner) -> HostProcessResult {
    if (runner.arguments.back() == "off" && failOff) return {.stderr = "\xff\xfe", .status = 1};
    if (runner.arguments.front() == "serve" && runner.arguments[1] == "--bg" && runner.arguments[4].ends_with("5000")) {
      throw std::system_error(ENOEXEC, std::generic_category());
    }
    EXPECT_EQ(runner.timeout, 5.0);
    return runner.run();
  });
  proxy.enableIfNeeded(4280, true, HostNetworkBinding::all);
  // The old mapping cannot be turned off and the new one cannot be launched, so the key stays with
  // 4280. The disable below fails to turn it off too, but drops the key.
  proxy.enableIfNeeded(5000, true, HostNetworkBinding::all);
  EXPECT_EQ(proxy.configurationKey()->text(), "443-https+insecure-4280");
  proxy.disableIfNeeded();
  EXPECT_EQ(proxy.configurationKey(), std::nullopt);
  auto messages = runtimeMessages();
  // In order: the skip from the proxy without a tool, the first serve, the failed off, the failed
  // launch, and the failed off from the disable.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[2], "tailscale serve reset failed: <non-utf8 2B>");
  EXPECT_TRUE(messages[3].starts_with("tailscale serve launch failed: ")) << messages[3];
  EXPECT_EQ(messages[4], "tailscale serve reset failed: <non-utf8 2B>");
  // A plain serve reset would clear the owner's other mappings as well.
  for (const auto& run : fake_.invocations()) EXPECT_NE(run, (std::vector<std::string>{"serve", "reset"}));
}

// The runtime asks from its strand and the commands run on a pool of
// threads: a take-back asked for after a serve (a stop after a network
// refresh) runs after it, even when the serve has not reached the proxy's
// lock yet. Here the refresh is held before it does, until the stop has been
// asked for; the owner's tailnet must not keep a mapping to a stopped host.
TEST_F(TailscaleServeProxyRuns, ATakeBackAskedForAfterAServeRunsAfterIt) {
  // Several threads, so the pool itself would let the stop run beside the held refresh; the order
  // has to come from the proxy.
  asio::thread_pool blocking(4);
  auto hold = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  TailscaleServeProxy proxy({.defaults = defaults_,
                             .toolRoot = ToolRoot(fake_.root().string()),
                             .environment =
                                 [this, hold, entered, release] {
                                   // The exchange clears the flag, so one call is held and later
                                   // ones pass. The first enable runs before the flag is set and
                                   // is not held.
                                   if (hold->exchange(false)) {
                                     entered->count_down();
                                     release->wait();
                                   }
                                   return fake_.environment();
                                 },
                             .blockingExecutor = blocking.get_executor()});
  asio::io_context io;
  auto started = testing::spawn(io, proxy.enable(4280, true, HostNetworkBinding::all));
  testing::runUntilDone(io, started, std::chrono::seconds(60));
  started->get();

  hold->store(true);
  auto refresh = testing::spawn(io, proxy.enable(4280, true, HostNetworkBinding::all));
  // Returns once the refresh is inside the environment function, so the stop is asked for while
  // the refresh is still held.
  entered->wait();
  auto stop = testing::spawn(io, proxy.disable());
  release->count_down();
  testing::runUntilDone(io, stop, std::chrono::seconds(60));
  stop->get();
  // The loop above waited for the stop alone, so a finished refresh here shows that it came first.
  EXPECT_TRUE(refresh->done());
  refresh->get();

  // The first serve, the refresh's check, then the stop's check and off. In the opposite order the
  // refresh would find no key and serve again, leaving 443 mapped.
  EXPECT_EQ(fake_.invocations(), (Runs{serveRun(443, 4280), kStatus, kStatus, offRun(443)}));
  EXPECT_FALSE(fake_.serveState()["TCP"].contains("443"));
  EXPECT_EQ(proxy.configurationKey(), std::nullopt);
  blocking.join();
}

}  // namespace
}  // namespace tessaran
