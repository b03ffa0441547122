// The real host recovers its listener by itself: inside a network namespace
// of its own (loopback plus one address the test adds and removes), the
// listener's address goes away and its socket is killed; the host retries
// with growing delays and runs again once the address is back, and a device
// paired before still gets in.
//
// The test runs itself again inside `unshare -rn` (a user and network
// namespace, no privileges needed), so nothing it does touches the machine's
// own network.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/json/json_reader.h"
#include "host_core/process_runner.h"
#include "models/pairing_messages.h"
#include "pinned_https_client.h"
#include "support/host_process.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::HostProcess;
using testing::PinnedHTTPSClient;
using testing::TempFolder;

constexpr const char* kInsideVariable = "TESSARAN_TEST_INSIDE_NETNS";
constexpr const char* kAddress = "10.77.0.1";

HostProcessResult system(std::string tool, std::vector<std::string> arguments) {
  return HostProcessRunner{.executablePath = std::move(tool),
                           .arguments = std::move(arguments),
                           .timeout = 30,
                           .toolRoot = ToolRoot()}
      .run();
}

void ip(std::vector<std::string> arguments) {
  auto result = system("/usr/sbin/ip", std::move(arguments));
  ASSERT_EQ(result.status, 0) << result.stderr;
}

TEST(HostAppRecovery, TheListenerComesBackWhenItsAddressDoes) {
  if (std::getenv(kInsideVariable) == nullptr) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    auto environment = currentEnvironment();
    environment[kInsideVariable] = "1";
    auto result = HostProcessRunner{.executablePath = "/usr/bin/unshare",
                                    .arguments = {"-rn", self, "--gtest_filter=HostAppRecovery.*"},
                                    .environment = std::move(environment),
                                    .timeout = 240,
                                    .toolRoot = ToolRoot()}
                      .run();
    if (result.stdout.empty() && result.status != 0) {
      GTEST_SKIP() << "no user and network namespace here: " << result.stderr;
    }
    EXPECT_EQ(result.status, 0) << result.stdout << result.stderr;
    EXPECT_NE(result.stdout.find("[  PASSED  ] 1 test"), std::string::npos) << result.stdout;
    return;
  }

  ip({"link", "set", "lo", "up"});
  ip({"addr", "add", std::string(kAddress) + "/32", "dev", "lo"});
  TempFolder temp;
  HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  HostProcess host = HostProcess::start(folders, {"--listen", kAddress, "--no-bonjour"});
  PinnedHTTPSClient client(kAddress, host.port(), host.fingerprint());
  auto paired = client.exchange("POST", "/v1/pair", std::nullopt,
                                R"({"deviceName":"Ana's phone","model":"iPhone","pairingCode":")" +
                                    host.pairingCode() + R"("})");
  ASSERT_EQ(paired.statusLine, "HTTP/1.1 200 OK") << paired.body;
  const std::string token = json::decodeText<PairResponse>(paired.body).deviceToken;

  // The address goes, then the listening socket is killed under the host.
  ip({"addr", "del", std::string(kAddress) + "/32", "dev", "lo"});
  auto killed = system("/usr/bin/ss", {"-K", "-t", "-l", "src", kAddress});
  ASSERT_EQ(killed.status, 0) << killed.stderr;
  auto failed = host.waitForLine([](const std::string& line) { return line.starts_with("Server: failed "); },
                                 std::chrono::seconds(30));
  ASSERT_TRUE(failed) << host.standardOutput() << host.standardError();

  // Attempts 1 and 2 (after 1 s and 2 s more) find no address; attempt 3
  // (4 s after that) finds it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  ip({"addr", "add", std::string(kAddress) + "/32", "dev", "lo"});
  host.awaitStartup(std::chrono::seconds(60));

  PinnedHTTPSClient again(kAddress, host.port(), host.fingerprint());
  EXPECT_EQ(again.exchange("GET", "/v1/host", token).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(host.stop(), 0) << host.standardError();
}

}  // namespace
}  // namespace tessaran
