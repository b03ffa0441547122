// host-startup.log: its line format, emptying, recreation, and the Xcode
// discovery report and tooling probe written into it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "host_app/host_startup_log.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// A file that can't be opened also reads as empty text, so comparing with "" does not prove that
// the file exists; the stat calls in the first test do that.
std::string contents(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The log's clock reads the fixture's own date through the captured pointer, so a test moves time
// by changing that field. The fixture must therefore stay where it was built, and the folder has
// to come before the log whose path uses it.
struct LogFixture {
  TempFolder temp;
  // The 700 ms are there to show that stamps drop the fraction: 04:05:06.7 is written as
  // 04:05:06Z, not rounded up to 07.
  Date now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 13) + 4h + 5min + 6s + 700ms;
  HostStartupLog log{temp / "Tessaran" / "host-startup.log", [this] { return now; }};
};

TEST(HostStartupLog, EachStartBeginsAnEmptyPrivateFile) {
  LogFixture f;
  f.log.truncate();
  EXPECT_EQ(contents(f.log.url()), "");
  struct stat info {};
  // The log sits one folder below the temporary one, so truncate has to make that folder as well,
  // open to its owner only. The mask leaves just the permission bits of the mode.
  ASSERT_EQ(::stat(f.log.url().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(f.log.url().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  f.log.append("starting host runtime");
  f.now += 1s;
  // Each element gets one stamp, whatever it contains: the line feed inside the first is written
  // as it is, so "lines" starts a row without a stamp. The indentation of the second follows the
  // separating space unchanged.
  f.log.append(std::vector<std::string>{"two\nlines", "  indented"});
  EXPECT_EQ(contents(f.log.url()),
            "2026-12-13T04:05:06Z starting host runtime\n"
            "2026-12-13T04:05:07Z two\nlines\n"
            "2026-12-13T04:05:07Z   indented\n");
  f.log.truncate();
  EXPECT_EQ(contents(f.log.url()), "");
}

TEST(HostStartupLog, AFileDeletedMidwayHoldsOnlyTheLaterLines) {
  LogFixture f;
  f.log.truncate();
  f.log.append("first");
  // The next append has to open the path afresh and create the file. A handle kept open since the
  // first line would go on writing to the removed file, and nothing would appear at the path.
  std::filesystem::remove(f.log.url());
  f.log.append("second");
  EXPECT_EQ(contents(f.log.url()), "2026-12-13T04:05:06Z second\n");
}

TEST(HostStartupLog, AnUnwritableLogIsIgnored) {
  LogFixture f;
  // No truncate comes first here: append alone does not create the missing folders, it drops the
  // line.
  HostStartupLog log(f.temp / "missing" / "folder" / "x.log");
  log.append("nothing breaks");
  EXPECT_FALSE(std::filesystem::exists(f.temp / "missing"));
  // A path whose folder is a file: still no failure.
  std::ofstream(f.temp / "file") << "x";
  // The parent is a regular file, so neither making the folder nor opening the log can succeed.
  // The test passes if both calls return without throwing.
  HostStartupLog blocked(f.temp / "file" / "host-startup.log");
  blocked.truncate();
  blocked.append("nothing breaks");
}

TEST(XcodeDiscoveryReport, OneLinePerCandidate) {
  const std::string first = "/Applications/Xcode-beta.app/Contents/Developer";
  const std::string second = "/Applications/Xcode.app/Contents/Developer";
  HostXcodeResolution resolution{
      .info = HostXcodeInfo{second, "16.2"},
      .attempts = {{first, HostEnvironmentError::xcodeInfoMissing("/Applications/Xcode-beta.app/Contents/Info.plist")},
                   {second, HostXcodeResolution::Success{"16.2"}}}};
  // The heading counts the attempts, then each gets a line in the order tried, failures included.
  EXPECT_EQ(xcodeDiscoveryReport(resolution),
            (std::vector<std::string>{
                "xcode discovery attempted 2 candidate(s):",
                "  - " + first + ": Info.plist missing at /Applications/Xcode-beta.app/Contents/Info.plist",
                "  - " + second + ": ok (version 16.2)"}));
  // An earlier failed attempt does not matter once a candidate has been found.
  EXPECT_EQ(resolution.chosen(), (HostXcodeInfo{second, "16.2"}));

  HostXcodeResolution failing{
      .info = std::nullopt,
      .attempts = {{"/a", HostEnvironmentError::xcodeIncomplete("/a", {"usr/bin/xcodebuild", "usr/bin/simctl"})},
                   {"/b", HostEnvironmentError::xcodeNotFound("/b")},
                   {"/c", HostEnvironmentError::simulatorFrameworksUnavailable("no dylib")}}};
  // Each kind of error has its own wording, and several missing tools are joined by commas on one
  // line.
  EXPECT_EQ(xcodeDiscoveryReport(failing),
            (std::vector<std::string>{"xcode discovery attempted 3 candidate(s):",
                                      "  - /a: missing usr/bin/xcodebuild, usr/bin/simctl", "  - /b: not found at /b",
                                      "  - /c: framework load failed: no dylib"}));
  // The first candidate's error is the one that counts.
  try {
    // With no info set, this has to throw; FAIL is reached only if it returns.
    failing.chosen();
    FAIL();
  } catch (const HostEnvironmentError& error) {
    EXPECT_EQ(error.errorCase(), HostEnvironmentError::Case::xcodeIncomplete);
  }

  // No attempts gives a single sentence instead of a heading that counts zero.
  EXPECT_EQ(xcodeDiscoveryReport({}), std::vector<std::string>{"xcode discovery: no candidate paths found"});
  try {
    HostXcodeResolution{}.chosen();
    FAIL();
  } catch (const HostEnvironmentError& error) {
    // With no attempt there is no first error to pass on, so the error thrown names the usual
    // Xcode folder.
    EXPECT_EQ(error.detail(), "/Applications/Xcode.app/Contents/Developer");
  }
}

TEST(XcodeToolingProbe, ListsEveryRequiredFileLineByLine) {
  std::vector<std::string> probed;
  // The callback stands in for listing a file, so the layout can be checked without Xcode. Its
  // answer is split at line feeds and each piece is indented by four spaces; the empty piece
  // between the two line feeds stays as a row of four spaces.
  auto lines = xcodeToolingProbeReport("/x/Developer", [&](const std::string& path) {
    probed.push_back(path);
    return path.ends_with("xcodebuild") ? std::string("-rwx xcodebuild\n\nsecond") : std::string("missing");
  });
  EXPECT_EQ(probed, (std::vector<std::string>{"/x/Developer/usr/bin/xcodebuild", "/x/Developer/usr/bin/simctl",
                                              "/x/Developer/Platforms/iPhoneSimulator.platform/Info.plist"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"xcode tooling probe (developer dir = /x/Developer):",
                                             "  $ ls -la /x/Developer/usr/bin/xcodebuild", "    -rwx xcodebuild", "    ",
                                             "    second", "  $ ls -la /x/Developer/usr/bin/simctl", "    missing",
                                             "  $ ls -la /x/Developer/Platforms/iPhoneSimulator.platform/Info.plist",
                                             "    missing"}));
}

TEST(XcodeToolingProbe, TheSystemsLsSaysWhatIsMissing) {
  TempFolder temp;
  std::ofstream(temp / "present") << "x";
  EXPECT_NE(listPath((temp / "present").string()).find("present"), std::string::npos);
  // The real ls reports an absent path on standard error, so listPath has to return that stream's
  // text as well.
  const std::string missing = listPath((temp / "absent").string());
  EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
}

}  // namespace
}  // namespace tessaran
