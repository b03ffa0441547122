#include "host_app/host_login_item.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "host_app/host_launch_agent.h"
#include "host_core/process_runner.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::HasSubstr;
using testing::TempFolder;

TEST(HostLoginItem, ExecValueQuotesAndEscapesAsDesktopEntriesRequire) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/tessaran-host", "/usr/bin/tessaran-host"},
      {"/home/a b/tessaran-host", "\"/home/a b/tessaran-host\""},
      // "%" starts a field code; "$" would be expanded by a shell-like reader.
      {"/srv/100%/host", "/srv/100%%/host"},
      {"/srv/$HOME/host", "\"/srv/\\\\$HOME/host\""},
      {"/srv/a\"b/host", "\"/srv/a\\\\\"b/host\""},
      {"/srv/a\\b/host", "\"/srv/a\\\\\\\\b/host\""},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(desktopExecValue(path), exec) << path;
  EXPECT_THROW(desktopExecValue("/srv/a\nX-Evil=1/host"), HostLaunchAgentError);
}

TEST(HostLoginItem, EntryPresentMeansEnabled) {
  TempFolder folder;
  const auto entry = folder / "autostart/io.tessaran.TessaranHost.desktop";
  auto client = fileLoginItemClient(entry, "/opt/t/tessaran-host");
  EXPECT_EQ(client.status(), LoginItemStatus::disabled);
  EXPECT_EQ(client.setEnabled(true), LoginItemStatus::enabled);
  EXPECT_EQ(client.setEnabled(true), LoginItemStatus::enabled);
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(client.setEnabled(false), LoginItemStatus::disabled);
  EXPECT_EQ(client.setEnabled(false), LoginItemStatus::disabled) << "disabling what is off is no error";
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_THROW(fileLoginItemClient(entry, "/opt/a\x01/host").setEnabled(true), HostLaunchAgentError);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// The entry as the reference validator reads it, for a path that needs every escape.
TEST(HostLoginItem, EntryPassesDesktopFileValidate) {
  if (!std::filesystem::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils missing";
  TempFolder folder;
  const auto entry = folder / "io.tessaran.TessaranHost.desktop";
  for (const char* path : {"/usr/bin/tessaran-host", "/home/a b/100%/$x/\"q\"/\\/tessaran-host"}) {
    SCOPED_TRACE(path);
    std::ofstream(entry) << loginItemEntryText(path);
    HostProcessRunner runner{.executablePath = "/usr/bin/desktop-file-validate",
                             .arguments = {entry.string()},
                             .timeout = 60.0,
                             .toolRoot = ToolRoot()};
    auto result = runner.run();
    EXPECT_EQ(result.status, 0) << result.stdout << result.stderr;
    EXPECT_EQ(result.stdout, "");
  }
}

}  // namespace
}  // namespace tessaran
