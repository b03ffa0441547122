/*
 * Tests how the host is kept alive as a systemd user unit: the text of the unit file, the
 * systemctl calls that load and unload it, the marker of an expected exit, and the copy made of a
 * program that lies in a temporary folder. The fixture runs HostLaunchAgentManager against a fake
 * world whose clock, environment, executable path and command answers the tests set before they
 * call the manager, and whose journal keeps the commands in order. The HostLaunchAgentUnit tests
 * instead hand the generated text to the real systemd-analyze where it is installed, so the
 * quoting is judged by systemd's own parser.
 */
#include "host_app/host_launch_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // The body runs after the member initializers, so manager already exists when root is set. The
  // fake therefore has to look root up when it is used, not when the manager is built.
  HostLaunchAgentTest() : world(std::make_shared<FakeLaunchAgentWorld>()) { world->root = folder.path(); }

  void writeMarker(std::filesystem::file_time_type date) {
    auto marker = HostLaunchAgentManager::expectedExitMarkerPath(world->spec());
    std::filesystem::create_directories(marker.parent_path());
    std::ofstream(marker).close();
    // The date goes on last, because creating or truncating the file stamps it with the real time.
    // The file stays empty; only its age matters to these tests.
    std::filesystem::last_write_time(marker, date);
  }
  bool markerExists() const {
    return std::filesystem::exists(HostLaunchAgentManager::expectedExitMarkerPath(world->spec()));
  }
  // Reads the installed unit back whole. A missing file gives an empty string, so a substring
  // check on it fails instead of throwing.
  std::string unitFile() const {
    std::ifstream file(world->spec().unitPath);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  TempFolder folder;
  std::shared_ptr<FakeLaunchAgentWorld> world;
  // Has to stay below world: members are initialized in the order of declaration, and this
  // initializer uses world.
  HostLaunchAgentManager manager = testing::fakeLaunchAgentManager(world);
};

TEST_F(HostLaunchAgentTest, MarkerIsConsumedOnlyByAUnitLaunchWithinThirtySeconds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    bool byAgent;
    bool consumed;
  };
  // The limit is inclusive: 30000 ms is still consumed, 30100 ms is not. A marker dated 5 s ahead
  // of the clock counts as fresh, and a fresh one is still left alone when the variable is
  // missing.
  const Case cases[] = {
      {"exactly 30.0 s", 30000ms, true, true},
      {"30.1 s", 30100ms, true, false},
      {"10 s", 10000ms, true, true},
      {"in the future", -5000ms, true, true},
      {"fresh, but started by hand", 1000ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the last row would inherit the "1" of the row before it and its marker would be
    // consumed.
    world->environment.clear();
    if (c.byAgent) world->environment["TESSARAN_LAUNCHED_BY_KEEPALIVE"] = "1";
    // The 30.1 s row leaves its marker behind; the next row writes over it and gives it a date of
    // its own.
    writeMarker(world->now - c.age);
    EXPECT_EQ(manager.consumeExpectedExitMarker(), c.consumed);
    // A consumed marker is gone; one that was not consumed stays for a later look.
    EXPECT_EQ(markerExists(), !c.consumed);
  }
}

TEST_F(HostLaunchAgentTest, AgentVariableMustBeExactlyOne) {
  writeMarker(world->now);
  // The marker is fresh throughout, so the variable alone decides. "1 " shows that the value is
  // compared without trimming.
  for (const char* value : {"", "0", "true", "1 "}) {
    world->environment["TESSARAN_LAUNCHED_BY_KEEPALIVE"] = value;
    EXPECT_FALSE(manager.consumeExpectedExitMarker()) << "'" << value << "'";
  }
  EXPECT_TRUE(markerExists());
  world->environment["TESSARAN_LAUNCHED_BY_KEEPALIVE"] = "1";
  // The variable is right by now, which leaves the absent file as the only reason for the false
  // below.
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
    // Both paths name the program itself; the expected working directory is the folder that holds
    // it.
    spec.executablePath = spec.bundlePath = c.executable;
    const std::string text = HostLaunchAgentManager::unitFileText(spec);
    // The line breaks on both sides make each match cover a whole line, so anything extra before
    // or after the value fails. WorkingDirectory= takes the rest of its line as the value, which
    // is why a path with a blank stands there without quotes.
    EXPECT_THAT(text, HasSubstr("\n" + c.execStart + "\n"));
    EXPECT_THAT(text, HasSubstr("\n" + c.workingDirectory + "\n"));
  }
}

// What a start without the owner repeats of the host's own command line.
TEST(HostLaunchAgentCommand, TheFoldersOfTheCommandLineArePassedOnAndNothingElse) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::vector<std::string> folders;
  };
  // An option and its value come out as two words even when they went in as one:
  // "--secrets-dir=/s/./k" is split at the equals sign and its path is normalized to "/s/k". The
  // order of the command line is kept.
  const Case cases[] = {
      {{}, {}},
      {{"--port", "0", "--data-dir", "/d", "--name", "Lab", "--secrets-dir", "/s", "--no-bonjour"},
       {"--data-dir", "/d", "--secrets-dir", "/s"}},
      {{"--secrets-dir=/s/./k"}, {"--secrets-dir", "/s/k"}},
      {{"--data-dir", "/a b/100%/$HOME"}, {"--data-dir", "/a b/100%/$HOME"}},
      // Not the host's command line (a test program's): nothing.
      {{"--gtest_filter=*"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostFolderArguments(c.arguments), c.folders) << ::testing::PrintToString(c.arguments);
  }
}

TEST_F(HostLaunchAgentTest, UnitPassesEachArgumentOnAsOneWord) {
  // Arguments follow other rules than the program's path. Quotes and backslashes are allowed here
  // and get a backslash, and "$" is doubled because systemd expands variables in arguments:
  // "/srv/100%/$HOME/${X}" is written as "/srv/100%%/$$HOME/$${X}".
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me/Data", R"("/home/me/Data")"},
      {"/home/a b/Data", R"("/home/a b/Data")"},
      // Escapes inside quotes, specifiers, and variables expanded at start.
      {R"(/srv/"q"\x)", R"("/srv/\"q\"\\x")"},
      {"/srv/100%/$HOME/${X}", R"("/srv/100%%/$$HOME/$${X}")"},
  };
  for (const auto& [folder, word] : cases) {
    SCOPED_TRACE(folder);
    auto spec = world->spec();
    spec.arguments = {"--data-dir", folder};
    EXPECT_THAT(HostLaunchAgentManager::unitFileText(spec),
                HasSubstr("\nExecStart=\"/opt/tessaran/bin/tessaran-host\" \"--data-dir\" " + word + "\n"));
  }
  // A raw line break would end ExecStart= and let the rest of the folder name be read as a
  // directive. A tab and a byte that is not valid UTF-8 are refused as well, not escaped.
  for (std::string folder : {std::string("/a\nExecStartPre=/bin/rm"), std::string("/a\tb"), std::string("/bad\xff")}) {
    SCOPED_TRACE(::testing::PrintToString(folder));
    auto spec = world->spec();
    spec.arguments = {"--data-dir", folder};
    try {
      HostLaunchAgentManager::unitFileText(spec);
      // Reached only when nothing was thrown; without it a path that is wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << "a unit was made";
    } catch (const HostLaunchAgentError& error) {
      EXPECT_EQ(error.errorCase(), HostLaunchAgentError::Case::unrepresentablePath);
    }
  }
}

TEST_F(HostLaunchAgentTest, PathsSystemdCannotCarryAreRefusedBeforeAnythingIsWritten) {
  // The quote and the backslash, which an argument may contain, are refused in the program's path,
  // and so is a path that is not absolute.
  for (std::string executable : {std::string("/opt/a\"b/host"), std::string("/opt/a\\b/host"),
                                 std::string("/opt/a\nExecStartPre=/bin/rm/host"), std::string("/opt/a\tb/host"),
                                 std::string("relative/host")}) {
    SCOPED_TRACE(executable);
    world->executable = executable;
    try {
      // The check has to come before the unload. Otherwise a bad path would stop a working unit
      // and put nothing in its place.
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
  // The unload runs on a first install too, when there is no unit file yet, so the manager must
  // not take a missing file as a reason to leave it out.
  manager.installUnitFile(world->spec());
  EXPECT_THAT(world->journal, ElementsAre("/usr/bin/systemctl --user disable --now " +
                                          std::string(HostLaunchAgentManager::kUnitFileName)));
  // The unit sets the variable for the process it starts, and that is how the manager later tells
  // a start by systemd from one by hand. Restart=on-failure leaves the host down after a clean
  // exit.
  EXPECT_THAT(unitFile(), HasSubstr("Environment=TESSARAN_LAUNCHED_BY_KEEPALIVE=1\nRestart=on-failure\n"));

  world->journal.clear();
  manager.installUnitFile(world->spec());
  EXPECT_TRUE(world->journal.empty()) << "the same unit neither unloads nor writes";

  // The unit's own process rewrites its unit without stopping itself.
  world->executable = "/opt/tessaran/2/tessaran-host";
  world->environment["TESSARAN_LAUNCHED_BY_KEEPALIVE"] = "1";
  // The journal stays empty as it did for the unchanged unit, but this time the program path
  // differs. Only the look at the file afterwards tells a silent rewrite from no write at all.
  manager.installUnitFile(world->spec());
  EXPECT_TRUE(world->journal.empty());
  EXPECT_THAT(unitFile(), HasSubstr("/opt/tessaran/2/tessaran-host"));
}

TEST_F(HostLaunchAgentTest, BootoutOfTheUnitsOwnProcessDisablesWithoutStopping) {
  manager.bootoutAgent(world->spec());
  world->environment["TESSARAN_LAUNCHED_BY_KEEPALIVE"] = "1";
  // The option --now also stops the unit, and with the variable set the caller is that unit's own
  // process. The journal is not cleared between the two calls, so it shows both forms in order.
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
  // Which text excuses a failure depends on the verb: "does not exist" is fine for disable, where
  // the goal is reached anyway, but not for enable. Case is ignored, as "NOT LOADED" shows. A
  // result whose last field is true counts as failed even with status 0, so without a tolerated
  // text it throws "unknown error" with code 0.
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
    // Only the verb under test gets an answer of its own. The daemon-reload that bootstrapAgent
    // runs before enable has none, so the row's outcome hangs on the enable call.
    world->answers[c.verb] = c.result;
    try {
      if (std::string(c.verb) == "enable") {
        manager.bootstrapAgent(world->spec());
      } else {
        manager.bootoutAgent(world->spec());
      }
      // Runs only if nothing was thrown, while the catch branch expects the opposite, so a row
      // fails whichever way the outcome is wrong.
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
  // The order matters: systemd goes on using the unit text it has loaded until a reload, so
  // enabling first could start the previous version of the unit.
  EXPECT_THAT(world->journal, ElementsAre("/usr/bin/systemctl --user daemon-reload",
                                          "/usr/bin/systemctl --user enable --now " + unit));
}

TEST(HostLaunchAgentPaths, TemporaryPaths) {
  // Blanks around the path are trimmed, and the folder has to match as a whole and from the root:
  // "/tmp2/host" and "/opt/tmp/host" do not count. "/tmp" alone is not below the folder, while an
  // empty path is taken as temporary.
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
  // Checks the premise: if the test's folder lay elsewhere, no copy would be made and the failures
  // below would mislead.
  ASSERT_TRUE(HostLaunchAgentManager::isTemporaryPath(temporary.path().string() + "/"));
  world->executable = (temporary / "tessaran-host").string();
  world->arguments = {"--data-dir", "/home/me/Data"};
  std::ofstream(world->executable) << "#!/bin/sh\n";
  std::ofstream(temporary / "tessaran-webrtc-gst.so") << "module";
  // This call makes the copy itself, before any install. A unit that named the original would have
  // nothing to start once the temporary folder is cleared.
  auto spec = manager.resolvedSpec();
  const auto copy = world->root / "data" / "KeepAlive" / "io.tessaran.TessaranHost.keepalive";
  // Both program paths move to the copy, while the arguments and the unit's own path stay as they
  // were.
  EXPECT_EQ(spec.executablePath, copy.string());
  EXPECT_EQ(spec.bundlePath, copy.string());
  EXPECT_EQ(spec.arguments, world->arguments);
  EXPECT_EQ(spec.unitPath, world->spec().unitPath);
  EXPECT_TRUE(std::filesystem::exists(copy));
  // The copy streams as the program does: its peer layer lies beside it.
  auto text = [](const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  EXPECT_EQ(text(copy.parent_path() / "tessaran-webrtc-gst.so"), "module");
  // A program changed since is copied again.
  std::ofstream(world->executable) << "#!/bin/sh\nexit 0\n";
  // Called for its side effect only: an existing copy must not keep the older text.
  manager.resolvedSpec();
  EXPECT_EQ(text(copy), "#!/bin/sh\nexit 0\n");
  // Private like the rest of the data folder, also where an earlier host left it open.
  auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode(copy.parent_path()), 0700u);
  // The program has not changed since the last call, so the folder's mode has to be put right even
  // when the copy is already up to date.
  std::filesystem::permissions(copy.parent_path(), std::filesystem::perms(0755));
  manager.resolvedSpec();
  EXPECT_EQ(mode(copy.parent_path()), 0700u);
}

// `systemd-analyze --user verify` of the unit, with a debug dump of what it
// read, by a user manager of the test's own: runtime and configuration
// folders in `folder`.
HostProcessResult verifyUnit(const std::filesystem::path& folder, const std::filesystem::path& unit) {
  std::filesystem::create_directories(folder / "run");
  // The XDG rules ask for a runtime folder that only its owner can enter, hence mode 0700.
  std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
  // HOME and both XDG folders point into the test's folder, to keep out the units of whoever runs
  // the test. The debug level makes the tool print the dump that the callers search, and colour is
  // off because escape codes inside a line would break their substring matches.
  HostProcessRunner runner{.executablePath = "/usr/bin/systemd-analyze",
                           .arguments = {"--user", "verify", "--man=no", unit.string()},
                           .environment = std::map<std::string, std::string>{
                               {"PATH", "/usr/bin:/bin"},
                               {"HOME", folder.string()},
                               {"XDG_RUNTIME_DIR", (folder / "run").string()},
                               {"XDG_CONFIG_HOME", (folder / "config").string()},
                               {"SYSTEMD_LOG_LEVEL", "debug"},
                               {"SYSTEMD_LOG_COLOR", "0"}},
                           .timeout = 60.0,
                           .toolRoot = ToolRoot()};
  return runner.run();
}

// The unit as systemd itself reads it, for a table of program folders: each
// one either gives a unit that `systemd-analyze --user verify` accepts,
// running that very program in that very folder, or is refused before
// anything is written. The tool's debug dump shows the working directory as
// it read it; "is not executable" would show a program path read wrongly.
TEST(HostLaunchAgentUnit, EveryPathIsCarriedExactlyOrRefused) {
  struct Case {
    // One folder name, placed between the test's temporary folder and the program, not a whole
    // path.
    std::string folder;
    bool representable;
  };
  const Case cases[] = {
      {"Host Apps", true},                // a blank splits no word
      {"100%", true},                     // "%" is a specifier
      {"%h%%n", true},
      {"$HOME", true},                    // "$" is expanded in arguments only
      {"${HOME} and $$", true},
      {"Programme \u00e9t\u00e9 \u6771\u4eac", true},  // UTF-8
      {"a;b -x @y +z !w", true},          // a lone ";" and the prefixes mean something only as words
      {"a'q", false},                     // systemd refuses quotes in a program's path,
      {"a\"q", false},                    // whatever the quoting and escaping
      {"a\\q", false},
      {"a\nExecStartPre=x", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"bad\xff utf-8", false},
      {"ends in a blank ", false},        // WorkingDirectory= drops it
      {"..", false},
  };
  // Without the tool the loop still checks every refusal and that each representable path gives a
  // text. The skip is therefore raised after the loop, not here.
  const bool haveTool = std::filesystem::exists("/usr/bin/systemd-analyze");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.folder));
    TempFolder temp;
    const auto programFolder = temp.path() / c.folder;
    const auto program = programFolder / "tessaran-host";
    HostLaunchAgentSpec spec{.label = "io.tessaran.TessaranHost.keepalive",
                             .executablePath = program.string(),
                             .bundlePath = program.string(),
                             .unitPath = temp.path() / "io.tessaran.TessaranHost.keepalive.service",
                             .dataDirectory = temp.path()};
    if (!c.representable) {
      try {
        HostLaunchAgentManager::unitFileText(spec);
        ADD_FAILURE() << "a unit was made";
      } catch (const HostLaunchAgentError& error) {
        EXPECT_EQ(error.errorCase(), HostLaunchAgentError::Case::unrepresentablePath);
        EXPECT_THAT(error.what(), HasSubstr("the keep-alive unit cannot start a program at "));
      }
      // A refused row ends before any folder or file is made for it, so names that would be
      // awkward on disk are never created.
      continue;
    }
    const std::string text = HostLaunchAgentManager::unitFileText(spec);
    if (!haveTool) continue;
    std::filesystem::create_directories(programFolder);
    // Any executable file will do: verify checks that the program is there and can be executed,
    // but does not run it.
    std::filesystem::copy_file("/bin/true", program);
    std::ofstream(spec.unitPath) << text;
    auto result = verifyUnit(temp.path(), spec.unitPath);
    EXPECT_EQ(result.status, 0) << text << result.stderr << result.stdout;
    // Joined so that the checks below do not depend on which stream the tool writes its log to.
    const std::string output = result.stdout + result.stderr;
    // The status alone is not enough, since a line the parser merely warns about need not make the
    // run fail. The output is searched for such remarks as well.
    EXPECT_THAT(output, ::testing::Not(HasSubstr("is not executable"))) << text;
    // What the parser says about a line of the file starts "<file>:<line>:".
    EXPECT_THAT(output, ::testing::Not(HasSubstr(spec.unitPath.string() + ":"))) << text;
    // The dump shows the value after specifiers are resolved: the folder "100%" is written "100%%"
    // in the unit and has to read "100%" again here.
    EXPECT_THAT(output, HasSubstr("\tWorkingDirectory: " + programFolder.string() + "\n")) << text;
  }
  if (!haveTool) GTEST_SKIP() << "systemd-analyze is not installed: the texts were made, not verified";
}

// The arguments as systemd itself reads them: its dump of the unit shows the
// command line after unquoting, unescaping and specifiers ("$$" stays until
// the start, when it becomes "$").
TEST(HostLaunchAgentUnit, ArgumentsReachSystemdAsWritten) {
  // Everything expected here comes from the tool's dump, so unlike the table above there is
  // nothing to check without it.
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  TempFolder temp;
  const auto program = temp.path() / "bin" / "tessaran-host";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file("/bin/true", program);
  // Between them the two folders hold a blank, a percent sign, quotes, a backslash and a dollar
  // sign, so one unit covers each kind of escaping.
  HostLaunchAgentSpec spec{.label = "io.tessaran.TessaranHost.keepalive",
                           .executablePath = program.string(),
                           .arguments = {"--data-dir", R"(/home/a b/100%/"q"\x)", "--secrets-dir", "/s/$HOME"},
                           .bundlePath = program.string(),
                           .unitPath = temp.path() / "io.tessaran.TessaranHost.keepalive.service",
                           .dataDirectory = temp.path()};
  std::ofstream(spec.unitPath) << HostLaunchAgentManager::unitFileText(spec);
  auto result = verifyUnit(temp.path(), spec.unitPath);
  EXPECT_EQ(result.status, 0) << result.stderr << result.stdout;
  const std::string output = result.stdout + result.stderr;
  EXPECT_THAT(output, ::testing::Not(HasSubstr(spec.unitPath.string() + ":")));
  // The dump adds quoting of its own, and only to words that need it, so "--data-dir" stands bare.
  // "%%" is already a single "%", the quotes and the backslash are escaped again for display, and
  // "$HOME", written as "$$HOME" in the unit, appears with a backslash before each of its two
  // dollar signs.
  EXPECT_THAT(output, HasSubstr("Command Line: " + program.string() +
                                R"( --data-dir "/home/a b/100%/\"q\"\\x" --secrets-dir "/s/\$\$HOME")" + "\n"));
}

}  // namespace
}  // namespace tessaran
