// tessaran-host with its network services, end to end: the Tailscale serve
// proxy through the stand-in tool inside a network namespace that has a
// tailnet link, and the sessions' TURN credentials from the stand-in
// Cloudflare API on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cloudflare_mock.h"
#include "host_app/host_ice_preferences_store.h"
#include "host_app/settings_defaults.h"
#include "host_core/process_runner.h"
#include "support/build_paths.h"
#include "support/host_process.h"
#include "platform/defaults/user_defaults.h"
#include "platform/secrets/file_secret_store.h"
#include "support/fake_tailscale.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::HostProcess;
using Argv = std::vector<std::string>;

// One marker serves three checks: it is stored as the token, expected in the Authorization header
// and searched for in what the host wrote.
constexpr const char* kAPIToken = "e2e-api-token-SECRET-41d7";

// A user and network namespace in which a veth link can be made (some kernels and containers refuse either).
bool canMakeNetworkNamespaces() {
  // Without the tool there is nothing to probe, and the caller skips its test instead of failing
  // it.
  if (::access("/usr/bin/unshare", X_OK) != 0) return false;
  // The probe does what the test will need: it enters new user and network namespaces as their
  // root and makes a veth pair. The pair vanishes with the namespace when bash exits, so there is
  // nothing to clean up.
  auto probe = HostProcessRunner{.executablePath = "/usr/bin/unshare",
                                 .arguments = {"-rn", "/bin/bash", "-c",
                                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin ip link add probe0 type veth peer name probe1"},
                                 .timeout = 30.0,
                                 .toolRoot = ToolRoot()}
                   .run();
  return probe.status == 0;
}

// Joins the bytes of all regular files below the folder into one string for substring searches. A
// folder that does not exist makes the iterator throw, which fails the test rather than passing on
// an empty text.
std::string everythingWrittenUnder(const std::filesystem::path& folder) {
  std::string text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    text += contents.str();
  }
  return text;
}

// Each test gets fresh folders. `temp` must stay declared before `folders`, whose paths are built
// from it.
class NetworkEndToEnd : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  HostProcess::Folders folders{temp.path() / "home", temp.path() / "data", temp.path() / "secrets"};
};

TEST_F(NetworkEndToEnd, ServesOnTheTailnetAndTakesBackOnlyItsOwnMapping) {
  if (!canMakeNetworkNamespaces()) GTEST_SKIP() << "cannot create a user and network namespace";
  testing::FakeTailscale tailscale;
  // The stand-in simulator toolchain beside the tool: one tool root for both.
  for (const char* entry : {"Applications", "etc", "home", "usr/bin"}) {
    std::filesystem::create_directory_symlink(testing::standInToolRoot() / entry, tailscale.root() / entry);
  }
  // The address here must equal the one the setup script gives to tailscale0. The DNS name ends
  // with a dot, while the key in the owner's mapping below has none.
  tailscale.setStatus(R"({"BackendState":"Running","Self":{"DNSName":"e2e-host.example-tailnet.ts.net.",
    "HostName":"e2e-host","TailscaleIPs":["100.101.102.103"]},"MagicDNSSuffix":"example-tailnet.ts.net"})");
  // A mapping the user made on port 8443, apart from the host's own on 443. It must come through
  // the host's start and stop unchanged.
  const std::string ownerMapping =
      R"({"TCP":{"8443":{"HTTPS":true}},"Web":{"e2e-host.example-tailnet.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://localhost:3000"}}}}})";
  tailscale.setServeState(ownerMapping);
  // The setting has to be in the file before the host starts, since the serve call is expected as
  // part of the start.
  FileUserDefaults(folders.home / ".config" / "Tessaran" / "defaults.json")
      .set(DefaultsValue(true), SettingsKeys::kTailscaleServeEnabled);

  // A new network namespace begins with its loopback down, so that comes up first. The parentheses
  // keep the changed PATH out of the host's environment, and exec replaces bash with the host, so
  // the exit status seen later is the host's own.
  const std::string setup =
      "(export PATH=/usr/sbin:/usr/bin:/sbin:/bin; set -e; ip link set lo up;"
      " ip link add tailscale0 type veth peer name tailscale-peer; ip link set tailscale0 addrgenmode none;"
      " ip link set tailscale0 up; ip addr add 100.101.102.103/32 dev tailscale0) && exec \"$@\"";
  // bash -c takes the word after the script as $0, so the last wrapper entry only fills that place
  // and the host's command line becomes "$@".
  HostProcess::Launch launch{
      .environment = {{"TESSARAN_TOOL_ROOT", tailscale.root().string()},
                      {"TESSARAN_FAKE_TAILSCALE_DIR", tailscale.stateFolder().string()}},
      .wrapper = {"/usr/bin/unshare", "-rn", "/bin/bash", "-c", setup, "tessaran-host-in-namespace"}};
  HostProcess host = HostProcess::start(folders, {"--no-bonjour"}, launch);
  // The port is known only once the host runs. The https+insecure scheme makes the proxy speak TLS
  // to the host without verifying its certificate.
  const Argv serve{"serve", "--bg", "--https", "443", "https+insecure://localhost:" + std::to_string(host.port())};
  auto started = tailscale.invocations();
  EXPECT_THAT(started, Contains(Argv{"status", "--json"}));
  // Served once; the runtime's later refreshes only check that the proxy is still its own.
  EXPECT_EQ(std::count(started.begin(), started.end(), serve), 1);
  for (auto call = std::find(started.begin(), started.end(), serve) + 1; call != started.end(); ++call) {
    EXPECT_TRUE(*call == (Argv{"serve", "status", "--json"}) || *call == (Argv{"status", "--json"}));
  }
  // The owner's 8443 and the host's 443.
  EXPECT_EQ(tailscale.serveState()["TCP"].size(), 2u);

  EXPECT_EQ(host.stop(), 0) << host.standardError();
  auto all = tailscale.invocations();
  // Stopping must add at least two calls, the check and the removal. This is an ASSERT because the
  // next lines index from the end of the list.
  ASSERT_GE(all.size(), started.size() + 2);
  // The order matters: the host first looks whether the mapping on 443 is still its own, and only
  // then turns off that one port.
  EXPECT_EQ(all[all.size() - 2], (Argv{"serve", "status", "--json"}));
  EXPECT_EQ(all.back(), (Argv{"serve", "--https", "443", "off"}));
  // A reset would clear the whole serve configuration, the owner's mapping included.
  EXPECT_THAT(all, Not(Contains(Argv{"serve", "reset"})));
  // Both sides are parsed JSON, so key order and spacing do not count.
  EXPECT_EQ(tailscale.serveState(), nlohmann::json::parse(ownerMapping));
}

TEST_F(NetworkEndToEnd, AsksCloudflareForTurnCredentialsWithTheStoredSettings) {
  testing::CloudflareMock cloudflare;
  cloudflare.script({200, R"({"iceServers":{"urls":["turn:turn.example:3478"],"username":"u","credential":"c-SECRET"}})"});
  {
    // This scope closes the stores before the host opens the same folders.
    FileUserDefaults defaults(folders.home / ".config" / "Tessaran" / "defaults.json");
    secrets::FileSecretStore secretFiles(folders.secretsDirectory);
    HostICEPreferencesStore(defaults, HostKeychain(std::string(HostICEPreferencesStore::kKeychainService), secretFiles))
        .save({.provider = HostICEProvider::cloudflare, .cloudflareTokenId = "e2e-key", .cloudflareAPIToken = kAPIToken});
  }
  HostProcess::Launch launch{.environment = {{"TESSARAN_CLOUDFLARE_TURN_BASE_URL", cloudflare.baseURL()},
                                             {"TESSARAN_CLOUDFLARE_TURN_CA_FILE", cloudflare.caFile().string()}}};
  HostProcess host = HostProcess::start(folders, {"--no-bonjour"}, launch);
  // The host is stopped before the checks, so the requests, output and files read below no longer
  // change.
  EXPECT_EQ(host.stop(), 0) << host.standardError();

  auto requests = cloudflare.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, HTTPMethod::post);
  // The token id from the settings is part of the path, while the API token travels in the
  // Authorization header.
  EXPECT_EQ(requests[0].path, "/v1/turn/keys/e2e-key/credentials/generate");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kAPIToken);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // The body is compared byte for byte. The lifetime is in seconds, so 3600 asks for one hour.
  EXPECT_EQ(std::string(requests[0].body.begin(), requests[0].body.end()), R"({"ttl":3600})");
  // Neither the token nor the credentials appear in what the host wrote: its output, its logs, its settings.
  for (const std::string& written : {host.standardOutput(), host.standardError(), everythingWrittenUnder(folders.home),
                                     everythingWrittenUnder(folders.dataDirectory)}) {
    // The secrets folder is left out of the search, because that is where the token is meant to be
    // stored.
    EXPECT_THAT(written, Not(HasSubstr(kAPIToken)));
    EXPECT_THAT(written, Not(HasSubstr("c-SECRET")));
  }
}

}  // namespace
}  // namespace tessaran
