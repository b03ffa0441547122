#include <gmock/gmock.h>

#include "standin_fixture.h"

namespace tessaran::testing {
namespace {

using ::testing::HasSubstr;

class SystemTools : public StandInToolchain {};

TEST_F(SystemTools, DeveloperDirectoryHoldsWhatDiscoveryRequires) {
  for (const char* required : {"usr/bin/xcodebuild", "usr/bin/simctl", "Platforms/iPhoneSimulator.platform/Info.plist"}) {
    EXPECT_TRUE(std::filesystem::exists(developerDir() / required)) << required;
  }
  auto plist = readFile(toolRoot() / "Applications/Xcode.app/Contents/Info.plist");
  // The newline and tab are matched literally, so reformatting the plist breaks this check; the
  // version below allows any whitespace.
  EXPECT_THAT(plist, HasSubstr("<key>CFBundleIdentifier</key>\n\t<string>com.apple.dt.Xcode</string>"));
  EXPECT_THAT(plist, ::testing::ContainsRegex("<key>CFBundleShortVersionString</key>\\s*<string>[0-9.]+</string>"));
  auto version = run("/Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild", {"-version"});
  EXPECT_THAT(version.stdout, ::testing::StartsWith("Xcode "));
}

TEST_F(SystemTools, XcrunRunsTheToolOfDeveloperDir) {
  auto found = run("/usr/bin/xcrun", {"-f", "simctl"});
  EXPECT_EQ(found.stdout, (developerDir() / "usr/bin/simctl").string() + "\n");

  // The local variable hides the method of the same name, hence this->. It is a copy: changes to
  // it reach only the runs it is passed to.
  auto environment = this->environment();
  environment.erase("DEVELOPER_DIR");
  auto missing = run("/usr/bin/xcrun", {"simctl", "list"}, environment);
  EXPECT_NE(missing.status, 0);
  EXPECT_THAT(missing.stderr, HasSubstr("DEVELOPER_DIR is not set"));

  // This folder exists but holds no simctl, so the lookup has to fail, not the check for an unset
  // variable.
  environment["DEVELOPER_DIR"] = folder_.string();
  auto wrong = run("/usr/bin/xcrun", {"simctl", "list"}, environment);
  EXPECT_NE(wrong.status, 0);
  EXPECT_THAT(wrong.stderr, HasSubstr("unable to find utility \"simctl\""));

  auto traversal = run("/usr/bin/xcrun", {"../../../bin/sh", "-c", "echo no"});
  EXPECT_NE(traversal.status, 0);
  // Empty output shows that no shell ran the echo, which the status alone would not.
  EXPECT_EQ(traversal.stdout, "");
}

TEST_F(SystemTools, XcodeSelectPrintsTheConfiguredDirectory) {
  auto selected = run("/usr/bin/xcode-select", {"-p"});
  EXPECT_EQ(selected.status, 0);
  EXPECT_EQ(selected.stdout, developerDir().string() + "\n");

  auto environment = this->environment();
  environment["TESSARAN_XCODE_SELECT_PATH"] = "";
  auto unset = run("/usr/bin/xcode-select", {"-p"}, environment);
  EXPECT_EQ(unset.status, 2);
  EXPECT_THAT(unset.stderr, HasSubstr("unable to get active developer directory"));
}

TEST_F(SystemTools, MdfindAnswersTheXcodeQueryOnly) {
  auto xcode = run("/usr/bin/mdfind", {"kMDItemCFBundleIdentifier == 'com.apple.dt.Xcode'"});
  EXPECT_EQ(xcode.status, 0);
  EXPECT_EQ(xcode.stdout, (toolRoot() / "Applications/Xcode.app").string() + "\n");
  // No match is not an error: a caller has to look at the output, not the status.
  auto other = run("/usr/bin/mdfind", {"kMDItemCFBundleIdentifier == 'com.example'"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.stdout, "");
}

}  // namespace
}  // namespace tessaran::testing
