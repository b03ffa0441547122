/*
 * Checks the desktop entry that starts the host at login, from the escaping of single words up to
 * the file on disk. The text functions are tested on literal paths, while the clients are driven
 * through setEnabled and status with entries in temporary folders. One test holds the entry
 * against the keep-alive unit's text, as both have to start the same command. The last one gives
 * whole entries to desktop-file-validate, if that is installed.
 */
#include "host_app/host_login_item.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "host_app/host_launch_agent.h"
#include "host_app/launch_agent_fakes.h"
#include "host_core/process_runner.h"
#include "support/file_inspection.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::HasSubstr;
using testing::ScopedEnvironment;
using testing::TempFolder;

TEST(HostLoginItem, ExecValueQuotesAndEscapesAsDesktopEntriesRequire) {
  // Two layers of escaping meet here: inside quotes a backslash goes before $, " and \, then the
  // entry's string syntax doubles each backslash. So the single backslash of /srv/a\b/host becomes
  // two, then four in the file, which this C++ literal writes as eight.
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
  // A raw newline would end the Exec line and turn the rest into a key of its own, so the path is
  // refused, not escaped.
  EXPECT_THROW(desktopExecValue("/srv/a\nX-Evil=1/host"), HostLaunchAgentError);
}

TEST(HostLoginItem, EveryWordOfTheCommandIsQuotedOnItsOwn) {
  // Only words that need quotes get them. The empty argument has to appear as "", or --data-dir
  // would be left without its value.
  const std::pair<LoginItemCommand, std::string> cases[] = {
      {{"/usr/bin/tessaran-host", {"--data-dir", "/home/me/Data", "--secrets-dir", "/home/me/Keys"}},
       "/usr/bin/tessaran-host --data-dir /home/me/Data --secrets-dir /home/me/Keys"},
      {{"/usr/bin/tessaran-host", {"--data-dir", "/home/a b/100%/$HOME"}},
       R"(/usr/bin/tessaran-host --data-dir "/home/a b/100%%/\\$HOME")"},
      {{"/usr/bin/tessaran-host", {"--data-dir", ""}}, R"(/usr/bin/tessaran-host --data-dir "")"},
  };
  for (const auto& [command, exec] : cases) EXPECT_EQ(desktopExecValue(command), exec) << exec;
  EXPECT_THROW(desktopExecValue(LoginItemCommand{"/usr/bin/tessaran-host", {"--data-dir", "/a\nX-Evil=1"}}),
               HostLaunchAgentError);
  // The byte 0xff never occurs in UTF-8, the encoding of desktop entries.
  EXPECT_THROW(desktopExecValue(LoginItemCommand{"/usr/bin/tessaran-host", {"--data-dir", "/bad\xff"}}),
               HostLaunchAgentError);
}

// At login the entry starts what the keep-alive unit starts: the program's
// copy when it lies in a temporary folder, with the same folders.
TEST(HostLoginItem, TheLiveEntryStartsWhatTheKeepAliveUnitStarts) {
  TempFolder folder;
  TempFolder temporary;  // under /tmp: the program is copied
  ScopedEnvironment config("XDG_CONFIG_HOME", (folder / "config").string());
  auto world = std::make_shared<testing::FakeLaunchAgentWorld>();
  world->root = folder.path();
  world->executable = (temporary / "tessaran-host").string();
  world->arguments = {"--data-dir", (folder / "data").string(), "--secrets-dir", (folder / "keys").string()};
  std::ofstream(world->executable) << "#!/bin/sh\n";
  auto manager = testing::fakeLaunchAgentManager(world);
  auto client = liveLoginItemClient(manager);
  EXPECT_EQ(client.setEnabled(true), LoginItemStatus::enabled);

  const std::string text = testing::fileText(liveLoginItemEntryPath());
  const auto spec = manager.resolvedSpec();
  // Without a copy at another path, the checks below would hold for the original program and prove
  // nothing about the copy.
  ASSERT_NE(spec.executablePath, world->executable);
  EXPECT_THAT(text, HasSubstr("\nExec=" + spec.executablePath + " --data-dir " + (folder / "data").string() +
                              " --secrets-dir " + (folder / "keys").string() + "\n"));
  // The unit quotes every word and the entry only where needed, so the same command is compared in
  // two spellings.
  EXPECT_THAT(HostLaunchAgentManager::unitFileText(spec),
              HasSubstr("\nExecStart=\"" + spec.executablePath + "\" \"--data-dir\" \"" + (folder / "data").string() +
                        "\" \"--secrets-dir\" \"" + (folder / "keys").string() + "\"\n"));
  EXPECT_EQ(client.setEnabled(false), LoginItemStatus::disabled);
}

TEST(HostLoginItem, EntryPresentMeansEnabled) {
  TempFolder folder;
  // The autostart folder does not exist yet, so enabling has to create it.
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
  // The refused path leaves no entry behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// The entry as the reference validator reads it, for a path that needs every escape.
TEST(HostLoginItem, EntryPassesDesktopFileValidate) {
  if (!std::filesystem::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils missing";
  TempFolder folder;
  const auto entry = folder / "io.tessaran.TessaranHost.desktop";
  for (const char* path : {"/usr/bin/tessaran-host", "/home/a b/100%/$x/\"q\"/\\/tessaran-host"}) {
    SCOPED_TRACE(path);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // validator reads it.
    std::ofstream(entry) << loginItemEntryText(LoginItemCommand{path, {"--data-dir", path, "--secrets-dir", ""}});
    HostProcessRunner runner{.executablePath = "/usr/bin/desktop-file-validate",
                             .arguments = {entry.string()},
                             .timeout = 60.0,
                             .toolRoot = ToolRoot()};
    auto result = runner.run();
    EXPECT_EQ(result.status, 0) << result.stdout << result.stderr;
    // The validator can print warnings and still exit with 0, so its output has to be empty too.
    EXPECT_EQ(result.stdout, "");
  }
}

}  // namespace
}  // namespace tessaran
