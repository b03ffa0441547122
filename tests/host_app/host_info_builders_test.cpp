/*
 * Pins down how facts about a machine become the two records a host describes itself with,
 * HostInfoV1 and HostBonjourInfo. Nearly every case passes the platform facts, release keys or
 * address lists in as arguments, so results can be compared with fixed values; one takes the
 * defaults and depends on the build and machine it runs on. The os-release handling is tested in
 * two stages: text parsed into a map, then a name and version chosen from such a map.
 */
#include "host_app/host_info_builders.h"

#include <gtest/gtest.h>

#include "host_app/build_info.h"
#include "host_app/network_addresses.h"
#include "host_app/os_release.h"

namespace tessaran {
namespace {

TEST(MakeHostInfo, FillsEveryFieldAndAlwaysOffersAllFeatures) {
  HostPlatformDescription platform{"1.4.2", {"Debian GNU/Linux", "12 (bookworm)"}};
  HostInfoV1 info = makeHostInfo("HOST-ID", "build-box", "/opt/devdir", "16.2", platform);
  EXPECT_EQ(info, (HostInfoV1{"HOST-ID", "build-box", "1.4.2", {"Debian GNU/Linux", "12 (bookworm)"},
                              {"/opt/devdir", "16.2"}, {true, true, true}}));
}

TEST(MakeHostInfo, WithoutABuildVersionReports01) {
  HostPlatformDescription platform{std::nullopt, {"Linux", "6.1"}};
  EXPECT_EQ(makeHostInfo("H", "n", "", "", platform).appVersion, "0.1");
}

TEST(MakeHostInfo, TheRunningProgramReportsItsBuildAndItsMachine) {
  // The optional is dereferenced below, so a build without a version has to stop the test here.
  ASSERT_TRUE(buildAppVersion());
  EXPECT_EQ(makeHostInfo("H", "n", "", "").appVersion, *buildAppVersion());
  HostOSInfo os = currentOSInfo();
  EXPECT_FALSE(os.name.empty());
  EXPECT_FALSE(os.version.empty());
  EXPECT_NE(os.name, "macOS");
}

TEST(OSRelease, ParsesQuotingEscapesAndComments) {
  auto values = parseOSRelease(
      "# a comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "  VERSION='12 (bookworm)'\n"
      "ID=debian\r\n"
      "\n"
      "QUOTED=\"say \\\"hi\\\" \\$HOME \\n\"\n"
      "PLAIN=a\\ b\n"
      "bad key=x\n"
      "=nokey\n"
      "NOEQUALS\n");
  // Comparing the whole map also proves that the three malformed lines left no entry. Inside
  // double quotes a backslash goes away before a quote or a dollar sign but stays before n.
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"NAME", "Debian GNU/Linux"},
                                                        {"VERSION", "12 (bookworm)"},
                                                        {"ID", "debian"},
                                                        {"QUOTED", "say \"hi\" $HOME \\n"},
                                                        {"PLAIN", "a b"}}));
}

TEST(OSRelease, FallsBackFieldByField) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> release;
    HostOSInfo expected;
  };
  // The version comes from VERSION, then VERSION_ID, then the second argument; the name from NAME,
  // then ID, then "Linux". An empty value counts as missing, so VERSION "" ends at 6.9.7-arch1.
  const Case cases[] = {
      {"Full", {{"NAME", "Fedora Linux"}, {"VERSION", "40 (Workstation Edition)"}, {"VERSION_ID", "40"}},
       {"Fedora Linux", "40 (Workstation Edition)"}},
      {"OnlyVersionID", {{"NAME", "Alpine Linux"}, {"VERSION_ID", "3.20.1"}}, {"Alpine Linux", "3.20.1"}},
      {"RollingWithoutVersion", {{"NAME", "Arch Linux"}, {"ID", "arch"}}, {"Arch Linux", "6.9.7-arch1"}},
      {"IDWithoutName", {{"ID", "debian"}, {"VERSION", ""}}, {"debian", "6.9.7-arch1"}},
      {"NoFile", {}, {"Linux", "6.9.7-arch1"}},
      {"ControlsAreMadeSafe", {{"NAME", "Evil\nName"}, {"VERSION", "1\x1b[31m"}}, {"Evil?Name", "1?[31m"}},
  };
  for (const auto& c : cases) EXPECT_EQ(osInfo(c.release, "6.9.7-arch1"), c.expected) << c.name;
}

}  // namespace
}  // namespace tessaran

namespace tessaran {
namespace {

using testing::v4;
using testing::v6;

TEST(MakeBonjourInfo, TakesTheFirstAddressOfEachKind) {
  HostBonjourInfo info = makeBonjourInfo("Lab box", {v6("fd00::1"), v4("192.168.1.20"), v4("10.0.0.2")},
                                         {v6("fd7a:115c:a1e0::1"), v4("100.64.0.7")}, "lab.tail1.ts.net", "https",
                                         443);
  EXPECT_EQ(info, (HostBonjourInfo{"Lab box", "192.168.1.20", "lab.tail1.ts.net", "100.64.0.7", "fd7a:115c:a1e0::1",
                                   "https", 443}));
}

TEST(MakeBonjourInfo, FallsBackToIPv6AndLeavesOutWhatIsMissing) {
  // The zone suffix %eth0 has to survive. Fields left out of the expected value hold their
  // defaults, so the comparison also demands that they stay unset.
  EXPECT_EQ(makeBonjourInfo("h", {v6("fe80::1%eth0"), v6("fd00::2")}, {}, std::nullopt, std::nullopt, std::nullopt),
            (HostBonjourInfo{"h", "fe80::1%eth0"}));
  EXPECT_EQ(makeBonjourInfo("h", {}, {}, std::nullopt, std::nullopt, std::nullopt), (HostBonjourInfo{"h"}));
}

}  // namespace
}  // namespace tessaran
