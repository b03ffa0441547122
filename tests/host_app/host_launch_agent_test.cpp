#include "host_app/host_launch_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "host_app/launch_agent_fakes.h"
#include "host_core/process_runner.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeLaunchAgentWorld;
using testing::TempFolder;

class HostLaunchAgentTest : public ::testing::Test {
 protected:
  HostLaunchAgentTest() : world(std::make_shared<FakeLaunchAgentWorld>()) { world->root = folder.path(); }

  void writeMarker(std::filesystem::file_time_type date) {
    auto marker = HostLaunchAgentManager::expectedExitMarkerPath(world->spec());
    std::filesystem::create_directories(marker.parent_path());
    std::ofstream(marker).close();
    std::filesystem::last_write_time(marker, date);
  }
  bool markerExists() const {
    return std::filesystem::exists(HostLaunchAgentManager::expectedExitMarkerPath(world->spec()));
  }
  std::string unitFile() const {
    std::ifstream file(world->spec().unitPath);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  TempFolder folder;
  std::shared_ptr<FakeLaunchAgentWorld> world;
  HostLaunchAgentManager manager = testing::fakeLaunchAgentManager(world);
};

TEST_F(HostLaunchAgentTest, MarkerIsConsumedOnlyByAUnitLaunchWithinThirtySeconds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    bool byAgent;
    bool consumed;
  };
  const Case cases[] = {
      {"exactly 30.0 s", 30000ms, true, true},
      {"30.1 s", 30100ms, true, false},
      {"10 s", 10000ms, true, true},
      {"in the future", -5000ms, true, true},
      {"fresh, but started by hand", 1000ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->environment.clear();
    if (c.byAgent) world->environment["TESSARAN_LAUNCHED_BY_KEEPALIVE"] = "1";
    writeMarker(world->now - c.age);
    EXPECT_EQ(manager.consumeExpectedExitMarker(), c.consumed);
    // A consumed marker is gone; one that was not consumed stays for a later look.
    EXPECT_EQ(markerExists(), !c.consumed);
  }
}

TEST_F(HostLaunchAgentTest, AgentVariableMustBeExactlyOne) {
  writeMarker(world->now);
  for (const char* value : {"", "0", "true", "1 "}) {
    world->environment["TESSARAN_LAUNCHED_BY_KEEPALIVE"] = value;
    EXPECT_FALSE(manager.consumeExpectedExitMarker()) << "'" << value << "'";
  }
  EXPECT_TRUE(markerExists());
  world->environment["TESSARAN_LAUNCHED_BY_KEEPALIVE"] = "1";
  std::filesystem::remove(HostLaunchAgentManager::expectedExitMarkerPath(world->spec()));
  EXPECT_FALSE(manager.consumeExpectedExitMarker()) << "no marker";
}

TEST_F(HostLaunchAgentTest, UnitFileQuotesWhatSystemdWouldOtherwiseReadAsSyntax) {
  struct Case {
    std::string executable;
    std::string execStart;
    std::string workingDirectory;
  };
  const Case cases[] = {
      {"/opt/tessaran/bin/tessaran-host", "ExecStart=\"/opt/tessaran/bin/tessaran-host\"",
       "WorkingDirectory=/opt/tessaran/bin"},
      // A blank would split the command into two words.
      {"/home/a b/tessaran-host", "ExecStart=\"/home/a b/tessaran-host\"", "WorkingDirectory=/home/a b"},
      // "%" is a specifier; "$" is expanded in arguments only, never in the program's path.
      {"/srv/100%/$HOME/host", "ExecStart=\"/srv/100%%/$HOME/host\"", "WorkingDirectory=/srv/100%%/$HOME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    auto spec = world->spec();
    spec.executablePath = spec.bundlePath = c.executable;
    const std::string text = HostLaunchAgentManager::unitFileText(spec);
    EXPECT_THAT(text, HasSubstr("\n" + c.execStart + "\n"));
    EXPECT_THAT(text, HasSubstr("\n" + c.workingDirectory + "\n"));
  }
}

TEST_F(HostLaunchAgentTest, PathsSystemdCannotCarryAreRefusedBeforeAnythingIsWritten) {
  for (std::string executable : {std::string("/opt/a\"b/host"), std::string("/opt/a\\b/host"),
                                 std::string("/opt/a\nExecStartPre=/bin/rm/host"), std::string("/opt/a\tb/host"),
                                 std::string("relative/host")}) {
    SCOPED_TRACE(executable);
    world->executable = executable;
    try {
      manager.installUnitFile(world->spec());
      ADD_FAILURE() << "installed";
    } catch (const HostLaunchAgentError& error) {
      EXPECT_EQ(error.errorCase(), HostLaunchAgentError::Case::unrepresentablePath);
    }
    EXPECT_FALSE(std::filesystem::exists(world->spec().unitPath));
    EXPECT_TRUE(world->journal.empty()) << "nothing unloaded for a unit that is never written";
  }
}

TEST_F(HostLaunchAgentTest, InstallingWritesOnlyChangesAndUnloadsTheOldUnitFirst) {
  manager.installUnitFile(world->spec());
  EXPECT_THAT(world->journal, ElementsAre("/usr/bin/systemctl --user disable --now " +
                                          std::string(HostLaunchAgentManager::kUnitFileName)));
  EXPECT_THAT(unitFile(), HasSubstr("Environment=TESSARAN_LAUNCHED_BY_KEEPALIVE=1\nRestart=on-failure\n"));

  world->journal.clear();
  manager.installUnitFile(world->spec());
  EXPECT_TRUE(world->journal.empty()) << "the same unit neither unloads nor writes";

  // The unit's own process rewrites its unit without stopping itself.
  world->executable = "/opt/tessaran/2/tessaran-host";
  world->environment["TESSARAN_LAUNCHED_BY_KEEPALIVE"] = "1";
  manager.installUnitFile(world->spec());
  EXPECT_TRUE(world->journal.empty());
  EXPECT_THAT(unitFile(), HasSubstr("/opt/tessaran/2/tessaran-host"));
}

TEST_F(HostLaunchAgentTest, BootoutOfTheUnitsOwnProcessDisablesWithoutStopping) {
  manager.bootoutAgent(world->spec());
  world->environment["TESSARAN_LAUNCHED_BY_KEEPALIVE"] = "1";
  manager.bootoutAgent(world->spec());
  const std::string unit(HostLaunchAgentManager::kUnitFileName);
  EXPECT_THAT(world->journal, ElementsAre("/usr/bin/systemctl --user disable --now " + unit,
                                          "/usr/bin/systemctl --user disable " + unit));
}

TEST_F(HostLaunchAgentTest, FailedRunsCountAsDoneOnlyWithAToleratedText) {
  struct Case {
    const char* verb;
    HostLaunchAgentCommandResult result;
    bool succeeds;
    std::string message;
  };
  const Case cases[] = {
      {"disable", {"", "Failed to disable unit: Unit file x.service does not exist.\n", 1, false}, true, ""},
      {"disable", {"", "Unit x.service NOT LOADED.", 5, false}, true, ""},
      // Standard output is judged when standard error is empty.
      {"disable", {"Unit file x.service does not exist.", "", 1, false}, true, ""},
      {"disable", {"", "Access denied", 4, false}, false, "Access denied"},
      {"disable", {"", "", 1, false}, false, "unknown error"},
      {"disable", {"", "Unit x.service not loaded.", 0, true}, true, ""},
      {"disable", {"", "", 0, true}, false, "unknown error"},
      {"enable", {"", "Failed to enable unit: Unit file x.service does not exist.", 1, false}, false,
       "Failed to enable unit: Unit file x.service does not exist."},
      {"enable", {"", "Unit x.service is already enabled", 1, false}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + ": " + c.result.stderr + c.result.stdout);
    world->answers.clear();
    world->answers[c.verb] = c.result;
    try {
      if (std::string(c.verb) == "enable") {
        manager.bootstrapAgent(world->spec());
      } else {
        manager.bootoutAgent(world->spec());
      }
      EXPECT_TRUE(c.succeeds);
    } catch (const HostLaunchAgentError& error) {
      EXPECT_FALSE(c.succeeds);
      EXPECT_EQ(error.errorCase(), HostLaunchAgentError::Case::command);
      EXPECT_EQ(error.code(), c.result.status);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST_F(HostLaunchAgentTest, BootstrapReloadsThenEnablesAndStarts) {
  manager.bootstrapAgent(world->spec());
  const std::string unit(HostLaunchAgentManager::kUnitFileName);
  EXPECT_THAT(world->journal, ElementsAre("/usr/bin/systemctl --user daemon-reload",
                                          "/usr/bin/systemctl --user enable --now " + unit));
}

TEST(HostLaunchAgentPaths, TemporaryPaths) {
  const std::pair<const char*, bool> cases[] = {
      {"/tmp/host", true},          {"  /tmp/host\n", true},   {"/var/tmp/x/host", true}, {"/dev/shm/host", true},
      {"/tmp2/host", false},        {"/opt/tmp/host", false},  {"/tmp", false},           {"", true},
      {"/home/me/tmp/host", false},
  };
  for (const auto& [path, temporary] : cases) {
    EXPECT_EQ(HostLaunchAgentManager::isTemporaryPath(path), temporary) << "'" << path << "'";
  }
}

TEST_F(HostLaunchAgentTest, ExecutableInATemporaryFolderIsCopiedIntoTheDataFolder) {
  TempFolder temporary;  // under /tmp
  ASSERT_TRUE(HostLaunchAgentManager::isTemporaryPath(temporary.path().string() + "/"));
  world->executable = (temporary / "tessaran-host").string();
  std::ofstream(world->executable) << "#!/bin/sh\n";
  auto spec = manager.resolvedSpec();
  const auto copy = world->root / "data" / "KeepAlive" / "io.tessaran.TessaranHost.keepalive";
  EXPECT_EQ(spec.executablePath, copy.string());
  EXPECT_EQ(spec.bundlePath, copy.string());
  EXPECT_EQ(spec.unitPath, world->spec().unitPath);
  EXPECT_TRUE(std::filesystem::exists(copy));
}

// The unit as the real tool reads it: a blank, "%" and "$" in the path.
TEST(HostLaunchAgentUnit, PassesSystemdAnalyzeVerify) {
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  TempFolder folder;
  const auto programFolder = folder.path() / "Host Apps 100%$x";
  std::filesystem::create_directories(programFolder);
  std::filesystem::copy_file("/bin/true", programFolder / "tessaran-host");
  HostLaunchAgentSpec spec{.label = "io.tessaran.TessaranHost.keepalive",
                           .executablePath = (programFolder / "tessaran-host").string(),
                           .bundlePath = (programFolder / "tessaran-host").string(),
                           .unitPath = folder.path() / "io.tessaran.TessaranHost.keepalive.service",
                           .dataDirectory = folder.path()};
  std::ofstream(spec.unitPath) << HostLaunchAgentManager::unitFileText(spec);
  HostProcessRunner runner{.executablePath = "/usr/bin/systemd-analyze",
                           .arguments = {"verify", "--man=no", spec.unitPath.string()},
                           .timeout = 60.0,
                           .toolRoot = ToolRoot()};
  auto result = runner.run();
  EXPECT_EQ(result.status, 0) << result.stderr << result.stdout;
  EXPECT_THAT(result.stderr, ::testing::Not(HasSubstr("tessaran")));
}

}  // namespace
}  // namespace tessaran
