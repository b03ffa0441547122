// The application's lifecycle with the real program, in temporary XDG
// folders and against the stand-in systemctl: open at login, the hand-over
// of a second launch (also one with another runtime folder on the same data
// folder), the expected-exit marker, and the factory reset of a host that
// the keep-alive unit started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "host_app/host_factory_reset.h"
#include "host_app/host_launch_agent.h"
#include "platform/defaults/user_defaults.h"
#include "platform/secrets/file_secret_store.h"
#include "support/build_paths.h"
#include "support/file_inspection.h"
#include "support/host_process.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::HostProcess;
using testing::fileText;
using testing::TempFolder;

constexpr std::string_view kUnit = "io.tessaran.TessaranHost.keepalive.service";

std::vector<std::string> journal(const std::filesystem::path& home) {
  std::ifstream file(home / "run" / "fake-systemd" / "journal");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

auto containsLine(std::string_view text) {
  return [text = std::string(text)](const std::string& line) { return line.find(text) != std::string::npos; };
}

TEST(HostLifecycleEndToEnd, OpenAtLoginHandOverMarkerAndFactoryReset) {
  TempFolder temp;
  HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  const auto config = folders.home / ".config";
  FileUserDefaults(config / "Tessaran" / "defaults.json").set(DefaultsValue(true), "tessaran.host.launchAtLogin");
  const HostProcess::Launch byUnit{.environment = {{"TESSARAN_LAUNCHED_BY_KEEPALIVE", "1"}}};

  // 1. Open at login on: host A writes the unit and the entry, loads the unit, then serves.
  HostProcess a = HostProcess::start(folders);
  EXPECT_TRUE(std::filesystem::exists(config / "systemd" / "user" / std::string(kUnit)));
  EXPECT_TRUE(std::filesystem::exists(config / "autostart" / "io.tessaran.TessaranHost.desktop"));
  EXPECT_THAT(journal(folders.home), ElementsAre("--user disable --now " + std::string(kUnit), "--user daemon-reload",
                                                 "--user enable --now " + std::string(kUnit)));
  // Both start this program with the folders it was started with, and nothing else of its command line.
  // A build in a temporary folder (a fresh clone under /tmp) is started from its copy in the data folder.
  std::string program = testing::hostExecutable().string();
  if (HostLaunchAgentManager::isTemporaryPath(program)) {
    HostLaunchAgentSpec spec = HostLaunchAgentManager::defaultSpec(folders.dataDirectory);
    program = HostLaunchAgentManager::keepAliveCopyPath(spec).string();
  }
  const std::string data = folders.dataDirectory.string();
  const std::string keys = folders.secretsDirectory.string();
  EXPECT_THAT(fileText(config / "systemd" / "user" / std::string(kUnit)),
              HasSubstr("\nExecStart=\"" + program + "\" \"--data-dir\" \"" + data + "\" \"--secrets-dir\" \"" + keys + "\"\n"));
  EXPECT_THAT(fileText(config / "autostart" / "io.tessaran.TessaranHost.desktop"),
              HasSubstr("\nExec=" + program + " --data-dir " + data + " --secrets-dir " + keys + "\n"));

  // 2. A second launch by hand hands over to A and ends with 0, never listening.
  HostProcess b = HostProcess::launch(folders);
  EXPECT_EQ(b.waitForExit(), 0) << b.standardOutput() << b.standardError();
  EXPECT_THAT(b.standardOutput(), HasSubstr("another host of this user runs"));
  EXPECT_THAT(b.standardOutput(), ::testing::Not(HasSubstr("Port:")));
  EXPECT_TRUE(a.waitForLine(containsLine("handed over to this one"), std::chrono::seconds(30)));

  // 3. The owner's quit (SIGINT) leaves the marker; the unit's restart within 30 s exits 0 at once.
  a.signal(SIGINT);
  EXPECT_EQ(a.waitForExit(), 0) << a.standardError();
  const auto marker = folders.dataDirectory / "host-expected-exit.marker";
  EXPECT_TRUE(std::filesystem::exists(marker));
  HostProcess restarted = HostProcess::launch(folders, {}, byUnit);
  EXPECT_EQ(restarted.waitForExit(), 0) << restarted.standardError();
  EXPECT_THAT(restarted.standardOutput(), HasSubstr("suppressing keepalive relaunch after expected termination"));
  EXPECT_THAT(restarted.standardOutput(), ::testing::Not(HasSubstr("Port:")));
  EXPECT_FALSE(std::filesystem::exists(marker));

  // 4. A factory reset against a host the unit started: everything of the host goes.
  HostProcess c = HostProcess::start(folders, {}, byUnit);
  HostProcess reset = HostProcess::launch(folders, {"--factory-reset", "--yes"});
  EXPECT_EQ(reset.waitForExit(), 0) << reset.standardOutput() << reset.standardError();
  EXPECT_EQ(c.waitForExit(), 0) << "the reset ends the host";
  EXPECT_FALSE(std::filesystem::exists(folders.dataDirectory));
  EXPECT_FALSE(std::filesystem::exists(config / "systemd" / "user" / std::string(kUnit)));
  EXPECT_FALSE(std::filesystem::exists(config / "autostart" / "io.tessaran.TessaranHost.desktop"));
  secrets::FileSecretStore secretFiles(folders.secretsDirectory);
  for (auto service : kFactoryResetSecretServices) {
    EXPECT_FALSE(secretFiles.hasMarksOf(service));
  }
  EXPECT_TRUE(!std::filesystem::exists(folders.secretsDirectory) ||
              std::filesystem::is_empty(folders.secretsDirectory));
  EXPECT_THAT(FileUserDefaults(config / "Tessaran" / "defaults.json").storedKeys(),
              UnorderedElementsAre("tessaran.host.iceProvider", "tessaran.host.cloudflare.ttlSeconds"));
  // The unit's own process disables its unit without stopping itself mid-reset.
  EXPECT_EQ(journal(folders.home).back(), "--user disable " + std::string(kUnit));
}

// Launches from ssh (a runtime folder of their own), from cron (none) and by
// the unit with another runtime folder all find the host of their data
// folder: they hand over to it and never serve, and requests reach it.
TEST(HostLifecycleEndToEnd, LaunchesWithAnotherRuntimeFolderHandOverToTheHostOfTheirDataFolder) {
  TempFolder temp;
  HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  HostProcess a = HostProcess::start(folders);
  const std::string otherRuntime = (folders.home / "run-ssh").string();
  const std::vector<HostProcess::Launch> launches{
      {.environment = {{"XDG_RUNTIME_DIR", otherRuntime}}},
      {.environment = {{"XDG_RUNTIME_DIR", ""}}},
      {.environment = {{"XDG_RUNTIME_DIR", otherRuntime}, {"TESSARAN_LAUNCHED_BY_KEEPALIVE", "1"}}},
  };
  for (const auto& launch : launches) {
    HostProcess b = HostProcess::launch(folders, {}, launch);
    EXPECT_EQ(b.waitForExit(), 0) << b.standardOutput() << b.standardError();
    EXPECT_THAT(b.standardOutput(), HasSubstr("another host of this user runs on the data folder " +
                                              folders.dataDirectory.string() + " (pid "));
    EXPECT_THAT(b.standardOutput(), HasSubstr("; it was brought forward."));
    EXPECT_THAT(b.standardOutput(), ::testing::Not(HasSubstr("Port:")));
    EXPECT_TRUE(a.waitForLine(containsLine("handed over to this one"), std::chrono::seconds(30)))
        << b.standardOutput();
  }
  HostProcess quit = HostProcess::launch(folders, {"--quit"}, launches[1]);
  EXPECT_EQ(quit.waitForExit(), 0) << quit.standardError();
  EXPECT_EQ(a.waitForExit(), 0) << a.standardError();
}

// --diagnostics as the owner reads it: loopback is among the LAN addresses
// and in the network check's count, and with capture switched off the
// screen-recording line says what window capture meets.
TEST(HostLifecycleEndToEnd, DiagnosticsCountLoopbackAndTellCaptureSwitchedOff) {
  TempFolder temp;
  HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  HostProcess host = HostProcess::start(folders, {}, {.environment = {{"TESSARAN_SCREEN_CAPTURE_DENY", "1"}}});
  HostProcess request = HostProcess::launch(folders, {"--diagnostics"});
  ASSERT_EQ(request.waitForExit(), 0) << request.standardError();
  const std::string report = request.standardOutput();
  EXPECT_THAT(report, HasSubstr("\nScreen Recording: notAllowed\n"));
  const auto lan = report.find("\nLAN addresses: ");
  ASSERT_NE(lan, std::string::npos) << report;
  const std::string line = report.substr(lan + 1, report.find('\n', lan + 1) - lan - 1);
  EXPECT_THAT(line, HasSubstr("127.0.0.1")) << report;
  EXPECT_THAT(report, HasSubstr("- ok: Network Reachability - LAN: ")) << report;
  EXPECT_THAT(report, ::testing::Not(HasSubstr("LAN: 0,"))) << report;
  EXPECT_EQ(host.stop(), 0) << host.standardError();
}

}  // namespace
}  // namespace tessaran
