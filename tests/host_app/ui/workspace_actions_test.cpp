// The main window's actions on the desktop: "Open Simulator" (the path the
// host names is moved under the tool root and must stay there; anything else
// never reaches the desktop), and the screen-recording status the Connect
// pane shows, which is the permission client's.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "host_app/ui/runtime_workspace_actions.h"
#include "host_app/ui/scene_manager.h"
#include "offscreen_application.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

namespace fs = std::filesystem;

class RecordingOpener final : public DesktopOpener {
 public:
  bool openURL(const QUrl& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<QUrl> opened;
};

class OpenSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path() / "root";
    outside_ = folder_.path() / "outside";
    fs::create_directories(root_ / "Applications/Simulator.app");
    fs::create_directories(root_ / "opt/devroot/Applications/Simulator.app");
    fs::create_directories(outside_ / "Simulator.app");
    // A link inside the root that points out of it.
    fs::create_directory_symlink(outside_, root_ / "Applications/escape");
    // A link that stays inside.
    fs::create_directory_symlink(root_ / "opt/devroot", root_ / "Applications/devroot-link");
  }

  testing::TempFolder folder_;
  fs::path root_;
  fs::path outside_;
};

TEST_F(OpenSimulatorTest, PathsResolveOnlyUnderTheToolRoot) {
  const ToolRoot root(root_.string());
  const auto inside = fs::canonical(root_).string();
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"/Applications/Simulator.app", inside + "/Applications/Simulator.app"},
      {"/opt/devroot/Applications/Simulator.app", inside + "/opt/devroot/Applications/Simulator.app"},
      {"/opt/devroot/../devroot/Applications/Simulator.app", inside + "/opt/devroot/Applications/Simulator.app"},
      {"/Applications/devroot-link/Applications/Simulator.app", inside + "/opt/devroot/Applications/Simulator.app"},
      {"/../outside/Simulator.app", std::nullopt},                   // ".." climbs out of the root
      {"/Applications/../../outside/Simulator.app", std::nullopt},
      {"/Applications/escape/Simulator.app", std::nullopt},          // a link points out
      {"/Applications/Missing.app", std::nullopt},
      {"Applications/Simulator.app", std::nullopt},                  // not absolute
      {"", std::nullopt},
      {"/", std::nullopt},                                            // the root itself is no application
  };
  for (const auto& test : cases) {
    EXPECT_EQ(resolveApplicationPath(root, test.path), test.expected) << test.path;
  }
  // Without a root the paths stand as they are; missing ones still fail.
  EXPECT_EQ(resolveApplicationPath(ToolRoot(), (outside_ / "Simulator.app").string()),
            fs::canonical(outside_ / "Simulator.app").string());
  EXPECT_EQ(resolveApplicationPath(ToolRoot(), (outside_ / "None.app").string()), std::nullopt);
}

TEST_F(OpenSimulatorTest, OnlyResolvedPathsReachTheDesktopAsFileURLs) {
  const ToolRoot root(root_.string());
  RecordingOpener opener;
  EXPECT_FALSE(openApplicationUnderRoot(opener, root, "/Applications/escape/Simulator.app"));
  EXPECT_FALSE(openApplicationUnderRoot(opener, root, "/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app"));
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_TRUE(openApplicationUnderRoot(opener, root, "/Applications/Simulator.app"));
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0],
            QUrl::fromLocalFile(QString::fromStdString(fs::canonical(root_ / "Applications/Simulator.app").string())));
}

// With capture switched off the readiness row and the copied report say so;
// they no longer say "allowed" whatever window capture meets.
TEST(RuntimeWorkspaceActions, TheReadinessRowShowsWhatWindowCaptureMeets) {
  testing::useOffscreenApplication();
  QQmlEngine engine;
  SceneManager scenes(engine);
  QObject context;
  asio::io_context io;
  HostPermissionStatus status = HostPermissionStatus::notAllowed;
  HostPermissionsClient permissions = HostPermissionsClient::preview();
  permissions.screenRecordingStatus = [&status] { return status; };
  auto actions = makeRuntimeWorkspaceActions(nullptr, io.get_executor(), scenes, context, permissions);
  WorkspaceImages images;
  ConnectPaneModel pane(*actions, images);
  HostRuntimeValues::Snapshot snapshot;
  snapshot.serverState = HostRuntimeValues::Running{4280, HostRuntimeValues::ServerTransport::https};
  pane.setSnapshot(snapshot);
  auto recordingRow = [&pane] {
    for (const auto& row : pane.readinessRows()) {
      if (row.title == "Screen Recording") return row;
    }
    return ReadinessRowValue();
  };
  EXPECT_EQ(recordingRow().tone, "danger");
  EXPECT_NE(recordingRow().detail, "Allowed for simulator thumbnails and streams.");
  status = HostPermissionStatus::allowed;
  EXPECT_EQ(recordingRow().detail, "Allowed for simulator thumbnails and streams.");
  EXPECT_EQ(recordingRow().tone, "positive");
}

}  // namespace
}  // namespace tessaran
