#include "host_core/host_environment_validator.h"

#include <gmock/gmock.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "host_core/simctl_test_support.h"

namespace tessaran::testing {
namespace {

using ::testing::ElementsAre;
using Environment = HostEnvironmentValidator::Environment;
using Outcome = HostXcodeResolution::Outcome;
using Success = HostXcodeResolution::Success;

PropertyListDictionary xcodeInfo(std::optional<std::string> version,
                                 std::optional<std::string> identifier = "com.apple.dt.Xcode") {
  PropertyListDictionary info;
  if (version) info["CFBundleShortVersionString"] = PropertyListValue{*version};
  if (identifier) info["CFBundleIdentifier"] = PropertyListValue{*identifier};
  return info;
}

// A file system and tools made of sets and maps; counts the tool runs.
struct FakeSystem {
  // Files and directories share one flat set of exact strings, and no parent is implied by its
  // children. A case can therefore erase a bundle and keep the developer directory inside it.
  std::set<std::string> paths;
  std::map<std::string, PropertyListDictionary> plists;
  std::vector<std::string> applications;
  std::optional<std::string> selected;
  // Plain ints do although the two tools run side by side: each callback raises only its own
  // counter, and the tests read them once resolveXcode has returned.
  int xcodeSelectRuns = 0;
  int listRuns = 0;

  // An application with its Info.plist and, unless told otherwise, a complete developer directory.
  std::string addXcode(const std::string& app, std::optional<std::string> version,
                       std::optional<std::string> identifier = "com.apple.dt.Xcode",
                       std::vector<std::string> leaveOut = {}) {
    paths.insert(app);
    paths.insert(app + "/Contents/Developer");
    for (auto required : requiredDeveloperFiles) {
      if (std::find(leaveOut.begin(), leaveOut.end(), required) == leaveOut.end()) {
        paths.insert(app + "/Contents/Developer/" + std::string(required));
      }
    }
    plists[app + "/Contents/Info.plist"] = xcodeInfo(std::move(version), std::move(identifier));
    return app + "/Contents/Developer";
  }

  // The callbacks hold this, so the FakeSystem must outlive the validator. They read the sets at
  // the time of the call, so a change made after validator() still shows.
  HostEnvironmentValidator validator() {
    return HostEnvironmentValidator{
        .fileExists = [this](const std::string& path) { return paths.contains(path); },
        .readInfoPlist = [this](const std::string& path) -> std::optional<PropertyListDictionary> {
          auto found = plists.find(path);
          // Nullopt means no plist at all; an empty dictionary is a plist that was read but has no
          // keys. The validation cases stage both.
          if (found == plists.end()) return std::nullopt;
          return found->second;
        },
        .listApplications =
            [this] {
              ++listRuns;
              return applications;
            },
        .xcodeSelectPath =
            [this] {
              ++xcodeSelectRuns;
              return selected;
            },
    };
  }
};

TEST(XcodeDiscovery, TrimmedDeveloperDirIsTriedFirstAndBothToolsStillRun) {
  FakeSystem system;
  auto chosen = system.addXcode("/Apps/Xcode-beta.app", "16.3");
  auto other = system.addXcode("/Applications/Xcode.app", "16.2");
  system.applications = {"/Applications/Xcode.app"};
  system.selected = other;
  auto resolution = system.validator().resolveXcode(Environment{{"DEVELOPER_DIR", "  " + chosen + "\n"}});
  EXPECT_EQ(resolution.info, (HostXcodeInfo{chosen, "16.3"}));
  // The other Xcode is valid, selected and listed, yet it is not attempted: validation stops at
  // the first success.
  ASSERT_EQ(resolution.attempts.size(), 1u);
  EXPECT_EQ(resolution.attempts[0], (HostXcodeResolution::Attempt{chosen, Success{"16.3"}}));
  // The candidate list is complete before validation starts.
  EXPECT_EQ(system.xcodeSelectRuns, 1);
  EXPECT_EQ(system.listRuns, 1);
}

// xcode-select and the application search are two child processes: they
// run side by side, so a launch waits for the slower one only. Each fake
// tool here waits for the other to have begun; one after the other, the
// first would wait in vain (the bound only guards against a hang).
TEST(XcodeDiscovery, BothToolsRunSideBySide) {
  FakeSystem system;
  auto chosen = system.addXcode("/Applications/Xcode.app", "16.2");
  system.applications = {"/Applications/Xcode.app"};
  system.selected = chosen;
  std::mutex mutex;
  std::condition_variable changed;
  int begun = 0;
  // The first tool to arrive counts 1 and waits, giving up the mutex; the second counts 2, wakes
  // it and finds the condition already true, so both calls return true. Run in turn, the first
  // would time out at count 1 and return false.
  auto meetTheOther = [&] {
    std::unique_lock lock(mutex);
    ++begun;
    changed.notify_all();
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return begun == 2; });
  };
  bool selectMet = false;
  bool listMet = false;
  auto validator = system.validator();
  validator.xcodeSelectPath = [&]() -> std::optional<std::string> {
    selectMet = meetTheOther();
    return system.selected;
  };
  validator.listApplications = [&] {
    listMet = meetTheOther();
    return system.applications;
  };
  auto resolution = validator.resolveXcode(Environment{});
  EXPECT_TRUE(selectMet);
  EXPECT_TRUE(listMet);
  EXPECT_EQ(resolution.info, (HostXcodeInfo{chosen, "16.2"}));

  // A tool that throws still leaves the other joined, and its error comes out.
  validator.xcodeSelectPath = []() -> std::optional<std::string> { throw std::runtime_error("no tool"); };
  // The earlier callback cannot serve again: begun is already 2 and would become 3, so waiting for
  // exactly 2 would last the full 30 s.
  validator.listApplications = [&] { return system.applications; };
  EXPECT_THROW(validator.resolveXcode(Environment{}), std::runtime_error);
}

TEST(XcodeDiscovery, BlankDeveloperDirAndDuplicatesAddNoCandidate) {
  FakeSystem system;
  // This path is never added to the system, so it fails validation. With a valid path the first
  // success would end the search and hide a duplicate.
  auto broken = "/Broken.app/Contents/Developer";
  system.selected = broken;
  system.applications = {};
  auto resolution = system.validator().resolveXcode(Environment{{"DEVELOPER_DIR", broken}});
  ASSERT_EQ(resolution.attempts.size(), 1u);
  EXPECT_FALSE(resolution.info);

  auto blank = system.validator().resolveXcode(Environment{{"DEVELOPER_DIR", " \t\n"}});
  ASSERT_EQ(blank.attempts.size(), 1u);
  EXPECT_EQ(blank.attempts[0].developerDir, broken);
}

TEST(XcodeDiscovery, MissingDeveloperDirFailsAndTheSelectedOneWins) {
  FakeSystem system;
  auto selected = system.addXcode("/Applications/Xcode.app", "16.2");
  system.addXcode("/Applications/Xcode-16.3.app", "16.3");
  system.applications = {"/Applications/Xcode-16.3.app"};
  system.selected = selected;
  // The missing directory fails and the search goes on. xcode-select's 16.2 comes before the
  // discovered 16.3, since the newest-first order applies to discovered applications only.
  auto resolution = system.validator().resolveXcode(Environment{{"DEVELOPER_DIR", "/nowhere/Developer"}});
  EXPECT_EQ(resolution.info, (HostXcodeInfo{selected, "16.2"}));
  EXPECT_THAT(resolution.attempts,
              ElementsAre(HostXcodeResolution::Attempt{"/nowhere/Developer",
                                                       HostEnvironmentError::xcodeNotFound("/nowhere/Developer")},
                          HostXcodeResolution::Attempt{selected, Success{"16.2"}}));
}

TEST(XcodeDiscovery, DiscoveredApplicationsNewestFirst) {
  FakeSystem system;
  auto older = system.addXcode("/Applications/Xcode-15.app", "15.4");
  auto newer = system.addXcode("/Applications/Xcode-16.app", "16.2");
  auto sixteen = system.addXcode("/Applications/Xcode-16-a.app", "16");
  auto sixteenZero = system.addXcode("/Applications/Xcode-16-b.app", "16.0");
  auto beta = system.addXcode("/Applications/Xcode-beta.app", "16.beta");  // 16.0 as well
  // Version 99.0 would put a wrongly accepted application at the head of the result, where it
  // could not be missed.
  system.addXcode("/Applications/NotXcode.app", "99.0", "com.example.editor");
  system.addXcode("/Applications/NoIdentifier.app", "99.0", std::nullopt);
  system.addXcode("/Applications/NoVersion.app", std::nullopt);
  system.plists["/Applications/Empty.app/Contents/Info.plist"] = {};
  system.paths.insert("/Applications/NoDeveloper.app");
  system.plists["/Applications/NoDeveloper.app/Contents/Info.plist"] = xcodeInfo("98.0");
  system.applications = {"/Applications/Xcode-15.app",     "/Applications/Xcode-16-a.app", "/Applications/NotXcode.app",
                         "/Applications/Xcode-16.app",     "/Applications/NoIdentifier.app", "/Applications/Xcode-16-b.app",
                         "/Applications/NoVersion.app",    "/Applications/Empty.app",     "/Applications/Xcode-beta.app",
                         "/Applications/NoDeveloper.app",  "/Applications/Unreadable.app"};
  // Versions compare component by component, and a longer list beats its own prefix: 16.2 gives
  // [16, 2], 16.0 and 16.beta both give [16, 0], 16 gives [16] and 15.4 gives [15, 4]. The two
  // equal ones come out in the order in which they were listed.
  EXPECT_THAT(system.validator().discoveredDeveloperDirectories(),
              ElementsAre(newer, sixteenZero, beta, sixteen, older));
}

TEST(XcodeDiscovery, VersionComponents) {
  EXPECT_THAT(xcodeVersionComponents("16.2"), ElementsAre(16, 2));
  // Empty parts between or after dots are dropped, not counted as 0.
  EXPECT_THAT(xcodeVersionComponents("16..2."), ElementsAre(16, 2));
  // A part that is not a number becomes 0 and keeps its place, so the 3 remains the third
  // component.
  EXPECT_THAT(xcodeVersionComponents("16.beta.3"), ElementsAre(16, 0, 3));
  // A number too large for the integer type becomes 0 as well, and the parts after it are still
  // read.
  EXPECT_THAT(xcodeVersionComponents("99999999999999999999.1"), ElementsAre(0, 1));
  EXPECT_THAT(xcodeVersionComponents(""), ElementsAre());
}

TEST(XcodeDiscovery, ApplicationWithoutIdentifierValidatesThroughDeveloperDir) {
  FakeSystem system;
  auto developerDir = system.addXcode("/Opt/Xcode.app", "16.1", std::nullopt);
  system.applications = {"/Opt/Xcode.app"};
  // Discovery insists on the identifier, while validation of a named directory accepts a plist
  // without one. A different identifier is still refused, as the AnotherApplication case below
  // shows.
  EXPECT_TRUE(system.validator().discoveredDeveloperDirectories().empty());
  EXPECT_EQ(system.validator().resolveDeveloperDirectory(Environment{{"DEVELOPER_DIR", developerDir}}),
            (HostXcodeInfo{developerDir, "16.1"}));
}

// One row of the table: arrange changes a new FakeSystem and returns the directory to put in
// DEVELOPER_DIR, and expected is either a Success or the exact error.
struct ValidationCase {
  const char* name;
  std::function<std::string(FakeSystem&)> arrange;  // gives the candidate
  Outcome expected;
};

TEST(XcodeDiscovery, ValidationNamesThePlaceThatFailed) {
  const std::string app = "/X/Xcode.app";
  const std::string developer = app + "/Contents/Developer";
  // In the failing rows the error must name the broken link: the developer directory, the bundle,
  // its Info.plist or the missing files. In NoDeveloperDir the bundle is absent too, yet the error
  // names the developer directory, so that check comes first.
  for (const auto& c : std::vector<ValidationCase>{
           {"Valid", [&](FakeSystem& s) { return s.addXcode(app, "16.2"); }, Success{"16.2"}},
           {"NoDeveloperDir", [&](FakeSystem&) { return developer; }, HostEnvironmentError::xcodeNotFound(developer)},
           {"NoBundle",
            [&](FakeSystem& s) {
              s.addXcode(app, "16.2");
              s.paths.erase(app);
              return developer;
            },
            HostEnvironmentError::xcodeNotFound(app)},
           {"NoInfoPlist",
            [&](FakeSystem& s) {
              s.addXcode(app, "16.2");
              s.plists.clear();
              return developer;
            },
            HostEnvironmentError::xcodeInfoMissing(app + "/Contents/Info.plist")},
           {"EmptyInfoPlist",
            [&](FakeSystem& s) {
              s.addXcode(app, "16.2");
              // A plist without keys is reported just like a missing one, and so is one that lacks
              // only the version.
              s.plists[app + "/Contents/Info.plist"] = {};
              return developer;
            },
            HostEnvironmentError::xcodeInfoMissing(app + "/Contents/Info.plist")},
           {"NoVersion", [&](FakeSystem& s) { return s.addXcode(app, std::nullopt); },
            HostEnvironmentError::xcodeInfoMissing(app + "/Contents/Info.plist")},
           {"AnotherApplication", [&](FakeSystem& s) { return s.addXcode(app, "1.0", "com.example.editor"); },
            HostEnvironmentError::xcodeNotFound(app)},
           {"NoSimctl", [&](FakeSystem& s) { return s.addXcode(app, "16.2", "com.apple.dt.Xcode", {"usr/bin/simctl"}); },
            HostEnvironmentError::xcodeIncomplete(developer, {"usr/bin/simctl"})},
           {"NothingRequired",
            [&](FakeSystem& s) {
              return s.addXcode(app, "16.2", "com.apple.dt.Xcode",
                                {"usr/bin/xcodebuild", "usr/bin/simctl", "Platforms/iPhoneSimulator.platform/Info.plist"});
            },
            HostEnvironmentError::xcodeIncomplete(
                developer, {"usr/bin/xcodebuild", "usr/bin/simctl", "Platforms/iPhoneSimulator.platform/Info.plist"})},
           {"TrailingSlashKeptInInfo", [&](FakeSystem& s) { return s.addXcode(app, "16.2") + "/"; }, Success{"16.2"}},
       }) {
    // A new system for each row, because arrange may erase paths or clear plists.
    FakeSystem system;
    auto candidate = c.arrange(system);
    auto resolution = system.validator().resolveXcode(Environment{{"DEVELOPER_DIR", candidate}});
    // Nothing is selected or listed, so DEVELOPER_DIR is the sole candidate. The assertion stops
    // the test before attempts[0] is read from an empty list.
    ASSERT_EQ(resolution.attempts.size(), 1u) << c.name;
    EXPECT_EQ(resolution.attempts[0].outcome, c.expected) << c.name;
    // In TrailingSlashKeptInInfo the fake knows the directory only without the slash, so the
    // lookup needs the cleaned path while the result keeps the slash.
    if (std::holds_alternative<Success>(c.expected)) {
      EXPECT_EQ(resolution.info->path, candidate) << c.name;  // exactly as given, not normalised
    }
  }
}

TEST(XcodeDiscovery, ErrorMessagesNameThePlace) {
  EXPECT_STREQ(HostEnvironmentError::xcodeNotFound("/A").what(),
               "Xcode not found at /A. Set DEVELOPER_DIR or install Xcode.");
  EXPECT_STREQ(HostEnvironmentError::xcodeInfoMissing("/A/Contents/Info.plist").what(),
               "Xcode Info.plist missing at /A/Contents/Info.plist. Check your Xcode installation.");
  EXPECT_STREQ(HostEnvironmentError::xcodeIncomplete("/D", {"usr/bin/simctl", "usr/bin/xcodebuild"}).what(),
               "Xcode at /D is missing required files: usr/bin/simctl, usr/bin/xcodebuild. Reinstall Xcode or run: "
               "xcode-select --switch /path/to/Xcode.app");
  EXPECT_STREQ(HostEnvironmentError::simulatorFrameworksUnavailable("no CoreSimulator").what(),
               "FBSimulatorControl could not load required simulator tooling: no CoreSimulator");
}

TEST(XcodeDiscovery, NoCandidateAtAll) {
  FakeSystem system;
  auto resolution = system.validator().resolveXcode({});
  EXPECT_EQ(resolution, HostXcodeResolution{});
  try {
    system.validator().resolveDeveloperDirectory({});
    FAIL() << "resolved without a candidate";
  } catch (const HostEnvironmentError& error) {
    // With no attempt to take an error from, the error names the usual place of an Xcode.
    EXPECT_EQ(error, HostEnvironmentError::xcodeNotFound("/Applications/Xcode.app/Contents/Developer"));
  }
}

TEST(XcodeDiscovery, ResolveDeveloperDirectoryThrowsTheFirstCandidatesError) {
  FakeSystem system;
  // This candidate fails too, but with xcodeIncomplete; the error that comes out must be the
  // earlier one, for /gone/Developer.
  system.selected = system.addXcode("/Y/Xcode.app", "16.2", "com.apple.dt.Xcode", {"usr/bin/xcodebuild"});
  EXPECT_THROW(
      {
        try {
          system.validator().resolveDeveloperDirectory(Environment{{"DEVELOPER_DIR", "/gone/Developer"}});
        } catch (const HostEnvironmentError& error) {
          EXPECT_EQ(error, HostEnvironmentError::xcodeNotFound("/gone/Developer"));
          // Thrown again so that EXPECT_THROW sees it; a call that does not throw then fails the
          // test.
          throw;
        }
      },
      HostEnvironmentError);
}

// ---- The live validator, on this build's stand-in toolchain.

class LiveXcodeDiscovery : public SimctlStandIn {
 protected:
  HostEnvironmentValidator live(std::optional<std::string> home = std::nullopt) const {
    return HostEnvironmentValidator::live({.toolRoot = ToolRoot(toolRoot().string()),
                                           .runProcess = standInRun(),
                                           .homeFolder = home ? home : std::optional<std::string>(folder_.string())});
  }
};

TEST_F(LiveXcodeDiscovery, FindsTheStandInXcodeThroughXcodeSelect) {
  auto resolution = live().resolveXcode({});
  ASSERT_TRUE(resolution.info);
  EXPECT_EQ(resolution.info->path, developerDir().string());
  EXPECT_EQ(resolution.info->version, "16.2");
  ASSERT_EQ(resolution.attempts.size(), 1u);
}

TEST_F(LiveXcodeDiscovery, FindsTheStandInXcodeOnceThroughFolderAndSpotlight) {
  // The tool root's /Applications and Spotlight both report the same Xcode.
  EXPECT_THAT(live().listApplications(), ElementsAre((toolRoot() / "Applications/Xcode.app").string()));
  EXPECT_THAT(live().discoveredDeveloperDirectories(), ElementsAre(developerDir().string()));
}

TEST_F(LiveXcodeDiscovery, ListsBothApplicationsFoldersUnderTheToolRoot) {
  auto root = folder_ / "root";
  std::filesystem::create_directories(root / "Applications/Xcode.app");
  // Neither of the next two may be listed: a hidden bundle, and a folder without the .app ending.
  std::filesystem::create_directories(root / "Applications/.Hidden.app");
  std::filesystem::create_directories(root / "Applications/Notes");
  // The home folder is given below as /home/someone and looked up under the tool root, hence this
  // path.
  std::filesystem::create_directories(root / "home/someone/Applications/Other.app");
  // No mdfind under this root: Spotlight adds nothing.
  auto validator = HostEnvironmentValidator::live({.toolRoot = ToolRoot(root.string()), .homeFolder = "/home/someone"});
  EXPECT_THAT(validator.listApplications(), ElementsAre((root / "Applications/Xcode.app").string(),
                                                        (root / "home/someone/Applications/Other.app").string()));
}

TEST_F(LiveXcodeDiscovery, FailingXcodeSelectLeavesTheDiscoveredXcode) {
  extraEnvironment_["TESSARAN_XCODE_SELECT_PATH"] = "";
  auto validator = live();
  // With neither DEVELOPER_DIR nor a selected directory, the Xcode found below can only come from
  // the application search.
  EXPECT_FALSE(validator.xcodeSelectPath());
  auto resolution = validator.resolveXcode({});
  ASSERT_TRUE(resolution.info);
  EXPECT_EQ(resolution.info->path, developerDir().string());
}

TEST_F(LiveXcodeDiscovery, ToolsRunWithTheirArgumentsAndTimeOuts) {
  FakeRun run({HostProcessResult{.stdout = "  /Selected/Developer \n", .status = 0}});
  auto validator = HostEnvironmentValidator::live({.toolRoot = ToolRoot(folder_.string()), .runProcess = run.function()});
  EXPECT_EQ(validator.xcodeSelectPath(), "/Selected/Developer");
  validator.listApplications();
  auto runners = run.runners();
  ASSERT_EQ(runners.size(), 2u);
  EXPECT_EQ(runners[0].executablePath, "/usr/bin/xcode-select");
  EXPECT_THAT(runners[0].arguments, ElementsAre("-p"));
  EXPECT_EQ(runners[0].timeout, 5.0);
  EXPECT_FALSE(runners[0].environment);  // the host's own environment
  // The executable path above stays the host's absolute path; the tool root travels beside it in
  // its own field.
  EXPECT_EQ(runners[0].toolRoot, ToolRoot(folder_.string()));
  EXPECT_EQ(runners[1].executablePath, "/usr/bin/mdfind");
  EXPECT_THAT(runners[1].arguments, ElementsAre("kMDItemCFBundleIdentifier == 'com.apple.dt.Xcode'"));
  EXPECT_EQ(runners[1].timeout, 3.0);
}

struct ToolOutcome {
  const char* name;
  HostProcessResult result;
};

TEST_F(LiveXcodeDiscovery, ToolsThatFailGiveNothing) {
  // The first two rows print a usable path, so only the time-out or the status can make the tools'
  // answer void. The last exits with 0, but the byte 0xff never occurs in valid UTF-8.
  for (const auto& c : std::vector<ToolOutcome>{
           {"TimedOut", {.stdout = "/Applications/Xcode.app\n", .status = 15, .timedOut = true}},
           {"NonZero", {.stdout = "/Applications/Xcode.app\n", .status = 2}},
           {"Blank", {.stdout = " \n", .status = 0}},
           {"NotUtf8", {.stdout = "\xff/Xcode.app\n", .status = 0}},
       }) {
    FakeRun run({c.result});
    auto validator = HostEnvironmentValidator::live({.toolRoot = ToolRoot(folder_.string()), .runProcess = run.function()});
    EXPECT_FALSE(validator.xcodeSelectPath()) << c.name;
    EXPECT_TRUE(validator.listApplications().empty()) << c.name;
  }
  // No process runner is given here; a tool that cannot be started must give an empty answer, not
  // an exception.
  auto cannotStart = HostEnvironmentValidator::live({.toolRoot = ToolRoot(folder_.string())});
  EXPECT_FALSE(cannotStart.xcodeSelectPath());
  EXPECT_TRUE(cannotStart.listApplications().empty());
}

TEST_F(LiveXcodeDiscovery, SpotlightLinesAreTrimmedAndOnlyApplicationsKept) {
  // Five lines, two results: the first is empty, readme.txt is no application, and /A/./Xcode.app
  // is the first path once normalised. The last line counts although no newline ends it.
  FakeRun run({HostProcessResult{.stdout = "\n  /A/Xcode.app  \n/B/readme.txt\n/A/./Xcode.app\n/C/Xcode-beta.app", .status = 0}});
  auto validator = HostEnvironmentValidator::live({.toolRoot = ToolRoot(folder_.string()), .runProcess = run.function()});
  EXPECT_THAT(validator.listApplications(), ElementsAre("/A/Xcode.app", "/C/Xcode-beta.app"));
}

}  // namespace
}  // namespace tessaran::testing
