/*
 * Tests how the host's network addresses are found and combined. TailscaleCLI locates the tool and
 * builds its environment, HostNetworkInspector runs "status --json" and parses the answer, and
 * TailscaleStatusThrottle decides whether the next fetch uses the cache, waits or runs the tool
 * again. merge() then joins the answer with the addresses of the interfaces. Most tests use a fake
 * tool and a clock moved by hand; the last two run the real interface walk inside a private
 * network namespace, one test starting the other as a child process.
 */
#include "host_core/host_network_inspector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstdlib>
#include <fstream>

#include "host_core/tailscale_cli.h"
#include "support/fake_tailscale.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Runs = std::vector<std::vector<std::string>>;

// The name ends in a dot and the IPv4 address appears twice; the summary the tests expect has the
// dot removed and each address once.
constexpr const char* kRunningStatus = R"({"BackendState":"Running","Self":{"DNSName":"mac-mini.example-tailnet.ts.net.",
  "TailscaleIPs":["100.101.102.103","fd7a:115c:a1e0::1234","100.101.102.103"]},"Peer":{}})";

// The stream is a temporary, closed at the end of its statement, so the script is written out
// before its mode is changed.
void makeExecutable(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n";
  ::chmod(file.c_str(), 0755);
}

TEST(TailscaleCLI, FixedPlacesFirstThenAbsolutePathParts) {
  testing::TempFolder folder;
  const ToolRoot root((folder.path() / "root").string());
  const auto user = folder.path() / "user";
  std::filesystem::create_directories(user / "bin");
  // The folder is on the path but holds no tool yet, so nothing is found.
  EXPECT_EQ(TailscaleCLI::executablePath({{"PATH", (user / "bin").string()}}, root), std::nullopt);

  // A relative part would find a tool relative to the working folder: it is never searched.
  auto relative = std::filesystem::relative(user / "bin", std::filesystem::current_path()).string();
  makeExecutable(user / "bin" / "tailscale");
  // This relative part does lead to the tool from the working folder, so nullopt shows that it was
  // skipped and not that it missed.
  EXPECT_EQ(TailscaleCLI::executablePath({{"PATH", relative + ":.:bin"}}, root), std::nullopt);
  // Empty parts, here between the two colons and at the end, are passed over and do not stop the
  // search.
  EXPECT_EQ(TailscaleCLI::executablePath({{"PATH", "/usr/bin::" + (user / "bin").string() + ":"}}, root),
            (user / "bin" / "tailscale").string());

  // A file that is not executable does not count.
  std::filesystem::create_directories(folder.path() / "root/usr/bin");
  std::ofstream(folder.path() / "root/usr/bin/tailscale") << "data";
  // The plain file in a fixed place does not end the search; it goes on to the parts of PATH.
  EXPECT_EQ(TailscaleCLI::executablePath({{"PATH", (user / "bin").string()}}, root), (user / "bin" / "tailscale").string());

  makeExecutable(folder.path() / "root/Applications/Tailscale.app/Contents/MacOS/Tailscale");
  // With no PATH at all, the fixed places are still searched, the application bundle among them.
  EXPECT_EQ(TailscaleCLI::executablePath({}, root),
            (folder.path() / "root/Applications/Tailscale.app/Contents/MacOS/Tailscale").string());
  makeExecutable(folder.path() / "root/usr/local/bin/tailscale");
  // The bundle is still there, so this also shows that usr/local/bin comes before it.
  EXPECT_EQ(TailscaleCLI::executableURL({}, root), "file://" + (folder.path() / "root/usr/local/bin/tailscale").string());
}

TEST(TailscaleCLI, CommandPathStartsWithTheSystemFolders) {
  const ToolRoot root("/r");
  // The tool root is put in front of each system folder, but not in front of the parts taken from
  // the caller's PATH.
  const std::string system = "/r/opt/homebrew/bin:/r/usr/local/bin:/r/usr/bin:/r/bin:/r/usr/sbin:/r/sbin";
  EXPECT_EQ(TailscaleCLI::commandEnvironment({{"HOME", "/h"}}, root),
            (TailscaleCLI::Environment{{"HOME", "/h"}, {"PATH", system}}));
  // An empty PATH counts like a missing one and leaves no trailing colon.
  EXPECT_EQ(TailscaleCLI::commandEnvironment({{"PATH", ""}}, root).at("PATH"), system);
  // Of "/a::bin:.:/b" the empty part, "bin" and "." are dropped, and the absolute parts keep their
  // order.
  EXPECT_EQ(TailscaleCLI::commandEnvironment({{"PATH", "/a::bin:.:/b"}}, root).at("PATH"), system + ":/a:/b");
  EXPECT_EQ(TailscaleCLI::commandEnvironment({}, ToolRoot()).at("PATH"),
            "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

// Shared set-up for fetches: a throttle, a clock moved by hand and a log capture. Inspectors made
// by inspector() share the throttle, so a cached answer or a waiting time carries over from one to
// the next within a test.
class TailscaleStatusFetch : public ::testing::Test {
 protected:
  HostNetworkInspector inspector(const testing::FakeTailscale& fake, std::string path = "/usr/bin:/bin") {
    // The interface list is empty unless a test replaces it, so results do not depend on the
    // machine running the tests.
    return HostNetworkInspector{.toolRoot = ToolRoot(fake.root().string()),
                                .throttle = throttle_,
                                .now = clock_.source(),
                                .environment = fake.environment(std::move(path)),
                                .interfaceAddresses = [] { return std::vector<HostNetworkAddress>{}; }};
  }

  std::shared_ptr<TailscaleStatusThrottle> throttle_ = std::make_shared<TailscaleStatusThrottle>();
  ManualClock clock_;
  testing::LogCapture capture_;
};

TEST_F(TailscaleStatusFetch, GoodAnswerIsServedFromTheCacheForThirtySeconds) {
  testing::FakeTailscale fake;
  fake.setStatus(kRunningStatus);
  auto subject = inspector(fake);
  const TailscaleStatusSummary expected{"mac-mini.example-tailnet.ts.net", {"100.101.102.103", "fd7a:115c:a1e0::1234"}};
  EXPECT_EQ(subject.fetchTailscaleStatus(), expected);
  EXPECT_EQ(fake.invocations(), (Runs{{"status", "--json"}}));
  // The tool would fail from now on, so a good answer can come only from the cache.
  fake.setExitStatus(1, "gone");
  clock_.advance(std::chrono::seconds(29));
  EXPECT_EQ(subject.fetchTailscaleStatus(), expected);
  EXPECT_EQ(fake.invocations().size(), 1u);
  // This makes 30 s exactly: the cached answer is good for less than 30 seconds, and at 30 the
  // tool runs again.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(subject.fetchTailscaleStatus(), std::nullopt);
  EXPECT_EQ(fake.invocations().size(), 2u);
  EXPECT_THAT(capture_.messages("host-network"), ElementsAre("tailscale status failed: gone"));
}

TEST_F(TailscaleStatusFetch, BackendNeedingLoginBacksOffUntilAGoodAnswer) {
  testing::FakeTailscale fake;
  fake.setStatus(R"({"BackendState":"NeedsLogin","AuthURL":"https://login.tailscale.com/a/0123abcd"})");
  auto subject = inspector(fake);
  std::size_t runs = 0;
  // The wait doubles from 5 s and stops growing at 120: the step after 80 would be 160. Each pass
  // runs the tool once, checks one second before the end that nothing runs, then moves to the end,
  // where the next pass runs it again.
  for (int waited : {5, 10, 20, 40, 80, 120, 120}) {
    EXPECT_EQ(subject.fetchTailscaleStatus(), std::nullopt);
    EXPECT_EQ(fake.invocations().size(), ++runs);
    clock_.advance(std::chrono::seconds(waited - 1));
    EXPECT_EQ(subject.fetchTailscaleStatus(), std::nullopt);
    EXPECT_EQ(fake.invocations().size(), runs) << "no command while backing off " << waited << " s";
    clock_.advance(std::chrono::seconds(1));
  }
  // The last pass left the clock at the end of its wait, so this fetch does run the tool, and its
  // good answer clears the failure count.
  fake.setStatus(kRunningStatus);
  EXPECT_TRUE(subject.fetchTailscaleStatus());
  EXPECT_EQ(throttle_->failureCount(), 0);
  // The login URL carries a token, so no log line may repeat it; the log gives a command to run
  // instead.
  for (const auto& message : capture_.messages()) EXPECT_THAT(message, ::testing::Not(HasSubstr("0123abcd")));
  EXPECT_THAT(capture_.messages("host-network"), Contains("tailscale needs login; run `tailscale up`"));
}

TEST_F(TailscaleStatusFetch, MissingToolWaitsFiveMinutes) {
  testing::TempFolder emptyRoot;
  HostNetworkInspector subject{.toolRoot = ToolRoot(emptyRoot.path().string()),
                               .throttle = throttle_,
                               .now = clock_.source(),
                               .environment = std::map<std::string, std::string>{{"PATH", emptyRoot.path().string()}}};
  EXPECT_EQ(subject.fetchTailscaleStatus(), std::nullopt);
  EXPECT_THAT(capture_.messages("host-network"), ElementsAre("tailscale cli not found; skipping MagicDNS lookup"));
  // A missing tool gets a fixed wait of 300 s, over exactly at the 300th second.
  EXPECT_TRUE(throttle_->isBackingOff(clock_.now() + std::chrono::seconds(299)));
  EXPECT_FALSE(throttle_->isBackingOff(clock_.now() + std::chrono::seconds(300)));
  // It does not count as a failure, so it does not lengthen the doubling waits that follow real
  // ones.
  EXPECT_EQ(throttle_->failureCount(), 0);
}

// A `tailscale` on the path that cannot be run is no missing tool: the
// line says it was found and why it cannot run, and the fetch backs off as
// after any failure.
TEST_F(TailscaleStatusFetch, AToolThatCannotBeRunIsNamedSo) {
  testing::TempFolder folder;
  const auto bin = folder.path() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "tailscale") << "#!/bin/sh\necho '{}'\n";
  ::chmod((bin / "tailscale").c_str(), 0644);
  HostNetworkInspector subject{.toolRoot = ToolRoot((folder.path() / "root").string()),
                               .throttle = throttle_,
                               .now = clock_.source(),
                               .environment = std::map<std::string, std::string>{{"PATH", bin.string()}}};
  EXPECT_EQ(subject.fetchTailscaleStatus(), std::nullopt);
  EXPECT_THAT(capture_.messages("host-network"),
              ElementsAre("tailscale cli found but cannot be run (Permission denied); skipping MagicDNS lookup"));
  // Unlike a missing tool, this takes the first step of the doubling wait: 5 s, with the failure
  // counted.
  EXPECT_TRUE(throttle_->isBackingOff(clock_.now() + std::chrono::seconds(4)));
  EXPECT_FALSE(throttle_->isBackingOff(clock_.now() + std::chrono::seconds(5)));
  EXPECT_EQ(throttle_->failureCount(), 1);

  // What env says of it, whatever the reason; any other failure is no such tool.
  EXPECT_EQ((TailscaleStatusCommandResult{.stderr = "/usr/bin/env: 'tailscale': Exec format error\n", .status = 126})
                .toolThatCannotRun(),
            "Exec format error");
  // Status 126 is how env reports a command it found but could not run. Without a text the reason
  // is empty but still present, which differs from nullopt.
  EXPECT_EQ((TailscaleStatusCommandResult{.status = 126}).toolThatCannotRun(), "");
  // The words match, but the status decides: 1 is an ordinary failure of the tool itself.
  EXPECT_EQ((TailscaleStatusCommandResult{.stderr = "Permission denied", .status = 1}).toolThatCannotRun(),
            std::nullopt);
}

TEST_F(TailscaleStatusFetch, ToolOnlyInTheApplicationBundleIsRunDirectly) {
  testing::FakeTailscale fake("/Applications/Tailscale.app/Contents/MacOS/Tailscale");
  fake.setStatus(kRunningStatus);
  auto subject = inspector(fake);
  // The bundle's folder is not among the system folders that commandEnvironment() puts on PATH, so
  // the tool must be started by its full path.
  auto first = subject.fetchTailscaleStatusCommandResult(TailscaleCLI::commandEnvironment(
      fake.environment(), ToolRoot(fake.root().string())));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(fake.invocations(), (Runs{{"status", "--json"}}));
}

// Out of file descriptors the system cannot list the interfaces: that is a
// failure of its own, never "no addresses", and the info says why.
TEST_F(TailscaleStatusFetch, InterfacesThatCannotBeReadAreAnErrorNotNoAddresses) {
  {
    // The lowest free descriptor becomes the limit: the walk's netlink socket gets none.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open() returns the lowest free number, so the descriptors below it are all in use. With that
    // number as the limit, the next descriptor asked for fails with EMFILE.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit narrowed = saved;
    narrowed.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &narrowed), 0);
    // The error is kept and compared after the limit is restored. An assertion that failed while
    // the limit was low could leave the test with the whole process short of descriptors.
    std::optional<std::error_code> failure;
    try {
      enumerateInterfaceAddresses();
    } catch (const std::system_error& error) {
      failure = error.code();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(failure, std::make_error_code(std::errc::too_many_files_open));
  }
  testing::FakeTailscale fake;
  fake.setStatus(kRunningStatus);
  auto subject = inspector(fake);
  // From here on the failure is simulated, so fetchInfoNow() can be tested with a tool that still
  // works.
  subject.interfaceAddresses = []() -> std::vector<HostNetworkAddress> {
    throw std::system_error(EMFILE, std::generic_category(), "getifaddrs");
  };
  const HostNetworkInfo info = subject.fetchInfoNow();
  EXPECT_EQ(info.interfaceError, "Too many open files");
  EXPECT_THAT(info.all, IsEmpty());
  // What the tool knows is still known.
  EXPECT_EQ(info.tailscale, (std::vector<HostNetworkAddress>{{"tailscale", "100.101.102.103", HostIPFamily::ipv4},
                                                             {"tailscale", "fd7a:115c:a1e0::1234", HostIPFamily::ipv6}}));
  // An empty list that was read properly is not an error; interfaceError is set only when the
  // reading failed.
  EXPECT_EQ(inspector(fake).fetchInfoNow().interfaceError, std::nullopt);
}

TEST_F(TailscaleStatusFetch, HangingToolEndsAtItsTimeOut) {
  testing::FakeTailscale fake;
  fake.setStatus(kRunningStatus);
  // The tool would wait 600 s, ten times the bound checked below, so a fetch that waited for it
  // could not pass.
  fake.setDelay(600);
  auto subject = inspector(fake);
  // The time-out runs in real time, so the real clock is needed here; the manual one drives the
  // throttle.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(subject.fetchTailscaleStatus(), std::nullopt);
  // The 3 s time-out and the runner's grace; far below the tool's wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_THAT(capture_.messages("host-network"), ElementsAre("tailscale status command timed out"));
  EXPECT_TRUE(throttle_->isBackingOff(clock_.now() + std::chrono::seconds(4)));
}

// Feeds made-up process results to the inspector, one row at a time, and checks the log line, the
// result and the throttle for each.
TEST_F(TailscaleStatusFetch, FailedRunsAreClassified) {
  struct Case {
    const char* name;
    HostProcessResult result;
    // When set, the run callback throws in place of returning the result, as when a process cannot
    // be started.
    bool launchFails;
    // The number of lines must match, but each text needs only to be contained in its line. The
    // output "oops\n" is expected as "oops?", its line break replaced so that it cannot split the
    // log line.
    std::vector<std::string> messages;
    // Zero marks the row whose run counts as a success and is cached.
    std::chrono::seconds backoff;
  } cases[] = {
      {"time-out", {.status = 15, .timedOut = true}, false, {"tailscale status command timed out"}, std::chrono::seconds(5)},
      {"stdout reported when stderr is empty", {.stdout = "oops\n", .status = 1}, false, {"tailscale status failed: oops?"},
       std::chrono::seconds(5)},
      {"non-UTF-8 output reads as empty", {.stdout = "\xff\xfe{}", .status = 0}, false,
       {"tailscale status decode failed: "}, std::chrono::seconds(5)},
      {"launch failure", {}, true, {"tailscale status failed: "}, std::chrono::seconds(5)},
      {"running without name or address", {.stdout = R"({"Self":{"TailscaleIPs":["10.0.0.1"]}})", .status = 0}, false,
       {"tailscale backend running but no dns/ips detected"}, std::chrono::seconds(0)},
  };
  for (const auto& item : cases) {
    testing::LogCapture capture;
    // A fresh throttle for each row, since the waiting time after one failure would keep the next
    // row from running at all.
    auto throttle = std::make_shared<TailscaleStatusThrottle>();
    HostNetworkInspector subject{.run = [&](const HostProcessRunner& runner) -> HostProcessResult {
                                   // Checked inside the callback: the command goes through env and
                                   // is given 3 seconds.
                                   EXPECT_EQ(runner.executablePath, "/usr/bin/env");
                                   EXPECT_EQ(runner.timeout, 3.0);
                                   if (item.launchFails) throw std::system_error(EACCES, std::generic_category());
                                   return item.result;
                                 },
                                 .throttle = throttle,
                                 .now = clock_.source(),
                                 .environment = std::map<std::string, std::string>{}};
    auto summary = subject.fetchTailscaleStatus();
    auto messages = capture.messages("host-network");
    ASSERT_EQ(messages.size(), item.messages.size()) << item.name;
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_THAT(messages[i], HasSubstr(item.messages[i])) << item.name;
    if (item.backoff.count() == 0) {
      EXPECT_EQ(summary, TailscaleStatusSummary{}) << item.name;
      EXPECT_TRUE(throttle->cachedSummary(clock_.now()));
    } else {
      EXPECT_EQ(summary, std::nullopt) << item.name;
      EXPECT_TRUE(throttle->isBackingOff(clock_.now() + item.backoff - std::chrono::seconds(1))) << item.name;
    }
  }
}

TEST(HostNetworkInspectorMerge, AddsTailnetAddressesOnlyTheToolKnows) {
  const std::vector<HostNetworkAddress> interfaces{
      {"eth0", "192.168.1.20", HostIPFamily::ipv4},
      {"eth0", "fe80::1c2a:3b4c:5d6e:7f80%eth0", HostIPFamily::ipv6},
      {"lo", "127.0.0.1", HostIPFamily::ipv4},
      {"lo", "::1", HostIPFamily::ipv6},
      {"tailscale0", "fd7a:115c:a1e0::5", HostIPFamily::ipv6},
  };
  {
    testing::LogCapture capture;
    // The second address is one tailscale0 already has, written in capitals. It must be recognised
    // as the same and not added again.
    auto info = HostNetworkInspector::merge(
        interfaces, TailscaleStatusSummary{"mac.t.ts.net", {"100.101.102.103", "FD7A:115C:A1E0::5"}});
    // The list of all addresses holds what the interfaces reported; an address known only from the
    // tool is added to the tailscale list alone.
    EXPECT_EQ(info.all, interfaces);
    // Tailnet IPv6 addresses lie inside fc00::/7, so they are LAN addresses too.
    EXPECT_EQ(info.lan, (std::vector<HostNetworkAddress>{interfaces[0], interfaces[2], interfaces[3], interfaces[4]}));
    EXPECT_EQ(info.tailscale, (std::vector<HostNetworkAddress>{interfaces[4], {"tailscale", "100.101.102.103", HostIPFamily::ipv4}}));
    EXPECT_EQ(info.tailscaleDNSName, "mac.t.ts.net");
    EXPECT_THAT(capture.messages("host-network"), ElementsAre("tailscale addresses recovered from CLI: 100.101.102.103"));
  }
  {
    testing::LogCapture capture;
    // "100.64.x" is no valid address, so it is left out of the result, but the log line quotes it
    // as the tool gave it.
    auto info = HostNetworkInspector::merge({interfaces[0]}, TailscaleStatusSummary{std::nullopt, {"100.64.x"}});
    EXPECT_THAT(info.tailscale, IsEmpty());
    EXPECT_THAT(capture.messages("host-network"), ElementsAre("tailscale addresses empty after merge; cli=100.64.x"));
  }
  auto none = HostNetworkInspector::merge(interfaces, std::nullopt);
  EXPECT_EQ(none.tailscaleDNSName, std::nullopt);
  // Without an answer from the tool, tailnet addresses are still recognised among those of the
  // interfaces.
  EXPECT_EQ(none.tailscale, (std::vector<HostNetworkAddress>{interfaces[4]}));
}

// Runs inside a network namespace of its own (started by the next test): lo,
// and a link "tailscale0" with a tailnet IPv4 address twice (two prefixes), a
// tailnet IPv6 address and a zoned link-local one; the stand-in tool reports
// one more tailnet address.
TEST(HostNetworkInspectorInNamespace, ReadsTheInterfacesAndTheTool) {
  // The expected addresses exist only in the prepared namespace, so an ordinary run of the suite
  // skips this test.
  if (std::getenv("TESSARAN_IN_TEST_NAMESPACE") == nullptr) GTEST_SKIP() << "started by FetchInfoInPrivateNamespace";
  testing::FakeTailscale fake;
  fake.setStatus(R"({"BackendState":"Running","Self":{"DNSName":"ns-host.example.ts.net.",
    "TailscaleIPs":["100.101.102.103","100.90.1.2"]}})");
  HostNetworkInspector subject{.toolRoot = ToolRoot(fake.root().string()),
                               .throttle = std::make_shared<TailscaleStatusThrottle>(),
                               .environment = fake.environment()};
  // The blocking work gets a thread of its own while the coroutine runs on io.
  asio::thread_pool blocking(1);
  asio::io_context io;
  std::optional<HostNetworkInfo> fetched;
  asio::co_spawn(io, subject.fetchInfo(blocking.get_executor()),
                 [&](std::exception_ptr, HostNetworkInfo info) { fetched = std::move(info); });
  // Returns once the coroutine has finished. Its handler runs in here on this thread, so fetched
  // can be read afterwards without a lock.
  io.run();
  ASSERT_TRUE(fetched);
  // The address with two prefixes appears once, and the link-local one carries its zone after the
  // percent sign.
  const std::vector<HostNetworkAddress> all{
      {"lo", "127.0.0.1", HostIPFamily::ipv4},
      {"lo", "::1", HostIPFamily::ipv6},
      {"tailscale0", "100.101.102.103", HostIPFamily::ipv4},
      {"tailscale0", "fd7a:115c:a1e0::1234", HostIPFamily::ipv6},
      {"tailscale0", "fe80::1234%tailscale0", HostIPFamily::ipv6},
  };
  EXPECT_EQ(fetched->all, all);
  // Neither the tailnet IPv4 address nor the link-local one counts as LAN; the tailnet IPv6
  // address does, as in the merge test.
  EXPECT_EQ(fetched->lan, (std::vector<HostNetworkAddress>{all[0], all[1], all[3]}));
  EXPECT_EQ(fetched->tailscale,
            (std::vector<HostNetworkAddress>{all[2], all[3], {"tailscale", "100.90.1.2", HostIPFamily::ipv4}}));
  EXPECT_EQ(fetched->tailscaleDNSName, "ns-host.example.ts.net");
  blocking.join();
}

// Starts this same test program in a new user and network namespace, where it may create links and
// addresses without root rights on the host, and has it run the test above.
TEST(HostNetworkInspectorInNamespace, FetchInfoInPrivateNamespace) {
  // The child has this variable set; the check keeps it from starting a further child.
  if (std::getenv("TESSARAN_IN_TEST_NAMESPACE") != nullptr) GTEST_SKIP();
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is missing";
  // A trial run in a throwaway namespace: where the system does not allow such links the test is
  // skipped, so a failure further down points at the code or the set-up.
  HostProcessResult probe = HostProcessRunner{.executablePath = "/usr/bin/unshare",
                                              .arguments = {"-rn", "/bin/bash", "-c",
                                                            "PATH=/usr/sbin:/usr/bin:/sbin:/bin ip link add probe0 type veth peer name probe1"},
                                              .timeout = 30.0,
                                              .toolRoot = ToolRoot()}
                                .run();
  if (probe.status != 0) GTEST_SKIP() << "cannot make a veth link in a user and network namespace";
  // Resolved here because in the child /proc/self/exe would name the shell or the ip tool, not the
  // test program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // With set -e the first failed step ends the script with an error. Address generation is turned
  // off before the link goes up, or the kernel would add a link-local address the test does not
  // expect. The nodad option skips the duplicate check, so the IPv6 addresses are usable at once.
  // As the argument after the script, the test program arrives as $0.
  const std::string setup =
      "set -e; export PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link set lo up;"
      " ip link add tailscale0 type veth peer name tailscale-peer;"
      " ip link set tailscale0 addrgenmode none; ip link set tailscale0 up;"
      " ip addr add 100.101.102.103/32 dev tailscale0; ip addr add 100.101.102.103/24 dev tailscale0;"
      " ip -6 addr add fd7a:115c:a1e0::1234/128 dev tailscale0 nodad;"
      " ip -6 addr add fe80::1234/64 dev tailscale0 nodad;"
      " exec \"$0\" --gtest_filter=HostNetworkInspectorInNamespace.ReadsTheInterfacesAndTheTool";
  auto environment = currentEnvironment();
  // Added to a copy of the current environment, so the child keeps the other settings.
  environment["TESSARAN_IN_TEST_NAMESPACE"] = "1";
  HostProcessResult result = HostProcessRunner{.executablePath = "/usr/bin/unshare",
                                               .arguments = {"-rn", "/bin/bash", "-c", setup, self},
                                               .environment = environment,
                                               .timeout = 60.0,
                                               .toolRoot = ToolRoot()}
                                 .run();
  EXPECT_EQ(result.status, 0) << result.stdout << result.stderr;
  // Status 0 is not enough: a skipped test, or a filter that matches nothing, ends with 0 too. The
  // summary line proves that the test ran and passed.
  EXPECT_THAT(result.stdout, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace tessaran
