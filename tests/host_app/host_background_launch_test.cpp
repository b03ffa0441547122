#include "host_app/host_background_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "host_app/launch_agent_fakes.h"
#include "platform/defaults/user_defaults.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeLaunchAgentWorld;
using testing::TempFolder;

class HostBackgroundLaunchTest : public ::testing::Test {
 protected:
  HostBackgroundLaunchTest() : world(std::make_shared<FakeLaunchAgentWorld>()) { world->root = folder.path(); }

  HostBackgroundLaunchManager manager() {
    LoginItemClient loginItem{.status = [] { return LoginItemStatus::disabled; },
                              .setEnabled = [this](bool enabled) {
                                loginItemCalls.push_back(enabled);
                                if (loginItemFails) throw std::runtime_error("autostart folder is read-only");
                                return enabled ? LoginItemStatus::enabled : LoginItemStatus::disabled;
                              }};
    return HostBackgroundLaunchManager(loginItem, testing::fakeLaunchAgentManager(world), defaults);
  }
  bool markerExists() const {
    return std::filesystem::exists(HostLaunchAgentManager::expectedExitMarkerPath(world->spec()));
  }
  std::string unit() const { return std::string(HostLaunchAgentManager::kUnitFileName); }

  TempFolder folder;
  std::shared_ptr<FakeLaunchAgentWorld> world;
  std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::vector<bool> loginItemCalls;
  bool loginItemFails = false;
};

TEST_F(HostBackgroundLaunchTest, PreferenceIsOffUntilStored) {
  EXPECT_FALSE(manager().launchAtLoginPreference());
  defaults->set(DefaultsValue(true), HostBackgroundLaunchManager::kLaunchAtLoginKey);
  EXPECT_TRUE(manager().launchAtLoginPreference());
}

TEST_F(HostBackgroundLaunchTest, EnablingInstallsAndLoadsTheUnitAndClearsTheMarker) {
  manager().prepareForExpectedTermination();
  ASSERT_TRUE(markerExists());
  manager().apply(true);
  EXPECT_FALSE(markerExists());
  EXPECT_THAT(loginItemCalls, ElementsAre(true));
  EXPECT_TRUE(std::filesystem::exists(world->spec().unitPath));
  EXPECT_THAT(world->journal, ElementsAre("/usr/bin/systemctl --user disable --now " + unit(),
                                          "/usr/bin/systemctl --user daemon-reload",
                                          "/usr/bin/systemctl --user enable --now " + unit()));
  // Again: the unit is current, so only the load runs again.
  world->journal.clear();
  manager().apply(true);
  EXPECT_THAT(world->journal, ElementsAre("/usr/bin/systemctl --user daemon-reload",
                                          "/usr/bin/systemctl --user enable --now " + unit()));
}

TEST_F(HostBackgroundLaunchTest, DisablingUnloadsAndDeletesEvenWhenNothingIsLoaded) {
  manager().apply(true);
  world->journal.clear();
  world->answers["disable"] = {"", "Failed to disable unit: Unit file " + unit() + " does not exist.", 1, false};
  manager().prepareForExpectedTermination();
  testing::LogCapture capture;
  manager().apply(false);
  EXPECT_THAT(world->journal, ElementsAre("/usr/bin/systemctl --user disable --now " + unit()));
  EXPECT_FALSE(std::filesystem::exists(world->spec().unitPath));
  EXPECT_FALSE(markerExists());
  EXPECT_TRUE(capture.messages("background-launch").empty());
}

// With the setting off and no unit file (every launch of a host that never
// had the unit), nothing is taken down: systemctl is not run at all. A unit
// file of ours, even one systemd no longer knows, is still taken down.
TEST_F(HostBackgroundLaunchTest, DisablingWithoutAUnitFileRunsNoCommand) {
  manager().prepareForExpectedTermination();
  testing::LogCapture capture;
  auto background = manager();
  background.apply(false);
  EXPECT_TRUE(world->journal.empty());
  EXPECT_FALSE(markerExists());
  EXPECT_EQ(background.keepAliveFailure(), std::nullopt);
  EXPECT_TRUE(capture.messages("background-launch").empty());

  std::filesystem::create_directories(world->spec().unitPath.parent_path());
  std::ofstream(world->spec().unitPath) << "[Unit]\n";
  background.apply(false);
  EXPECT_THAT(world->journal, ElementsAre("/usr/bin/systemctl --user disable --now " + unit()));
  EXPECT_FALSE(std::filesystem::exists(world->spec().unitPath));
}

// A program started from a temporary folder is copied into the data folder
// only for a unit that runs it: taking the unit down, or leaving the marker
// at the owner's quit, copies nothing.
TEST_F(HostBackgroundLaunchTest, AProgramInATemporaryFolderIsCopiedOnlyForAUnitThatRunsIt) {
  TempFolder temporary;
  ASSERT_TRUE(HostLaunchAgentManager::isTemporaryPath(temporary.path().string() + "/"))
      << "the test needs its folder under a temporary path: " << temporary.path();
  world->executable = (temporary.path() / "tessaran-host").string();
  std::ofstream(world->executable) << "program";
  const auto copy = HostLaunchAgentManager::keepAliveCopyPath(world->spec());

  manager().apply(false);
  manager().prepareForExpectedTermination();
  EXPECT_TRUE(markerExists());
  EXPECT_FALSE(std::filesystem::exists(copy.parent_path())) << "nothing copied for a unit taken down";

  manager().apply(true);
  EXPECT_TRUE(std::filesystem::exists(copy)) << "the unit runs the copy";
}

TEST_F(HostBackgroundLaunchTest, FailuresAreLoggedAndTheRestStillHappensWhereItCan) {
  testing::LogCapture capture;
  loginItemFails = true;
  manager().apply(true);
  EXPECT_TRUE(std::filesystem::exists(world->spec().unitPath)) << "the unit does not depend on the login item";
  world->answers["enable"] = {"", "Access denied", 4, false};
  manager().apply(true);
  EXPECT_THAT(capture.messages("background-launch"),
              ElementsAre("login item update failed: autostart folder is read-only",
                          "login item update failed: autostart folder is read-only",
                          "keepalive update failed: Access denied"));
}

// The repro: a program in a folder with a single quote. No unit is written
// (systemd would refuse it); the failure is logged and kept for the health
// checks until an update succeeds.
TEST_F(HostBackgroundLaunchTest, AProgramPathTheUnitCannotCarryIsLoggedAndKept) {
  auto background = manager();
  EXPECT_EQ(background.keepAliveFailure(), std::nullopt);
  world->executable = "/srv/a'q/tessaran-host";
  testing::LogCapture capture;
  background.apply(true);
  const std::string expected =
      "keepalive update failed: the keep-alive unit cannot start a program at /srv/a'q/tessaran-host (systemd "
      "refuses quotes, backslashes and control characters in a program's path)";
  EXPECT_THAT(capture.messages("background-launch"), ElementsAre(expected));
  EXPECT_EQ(background.keepAliveFailure(), expected);
  EXPECT_FALSE(std::filesystem::exists(world->spec().unitPath));
  EXPECT_TRUE(world->journal.empty()) << "nothing unloaded or loaded for a unit that is never written";

  world->executable = "/srv/a q/tessaran-host";
  background.apply(true);
  EXPECT_EQ(background.keepAliveFailure(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(world->spec().unitPath));
}

TEST_F(HostBackgroundLaunchTest, MarkerThatCannotBeWrittenIsLogged) {
  testing::LogCapture capture;
  // The data folder is a file: no marker can go into it.
  std::ofstream(world->root / "data").put('x');
  manager().prepareForExpectedTermination();
  EXPECT_THAT(capture.messages("background-launch"),
              Contains(HasSubstr("keepalive termination prep failed: ")));
}

}  // namespace
}  // namespace tessaran
