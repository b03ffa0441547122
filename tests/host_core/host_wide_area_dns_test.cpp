/*
 * Checks how host settings become a DNS zone file and when that file is replaced. Inputs are
 * validated and turned into labels, records and escaped TXT strings, and a hash of the text that
 * ignores the serial goes in the first line. Writing compares that hash with the one in the
 * existing file and leaves the file alone if they match; otherwise the next serial is derived from
 * the old one and the date. Tests pass the time and computer name in, and those that write use a
 * temporary folder, so results don't depend on the machine.
 */
#include "host_core/host_wide_area_dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "platform/files/private_files.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::system_clock;

// Builds the time from local calendar fields, because the serial carries the local date. tm counts
// years from 1900 and months from 0, and a tm_isdst of -1 lets mktime work out daylight saving.
// Noon keeps the date well clear of midnight.
Clock::time_point localDate(int year, int month, int day, int hour = 12) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&parts));
}

HostWideAreaDNS::Inputs sampleInputs() {
  return {
      .displayName = "Studio Mac",
      .port = 4280,
      .tailnetIPv4 = "100.64.0.1",
      .tlsEnabled = true,
      .fingerprint = "ab12",
      .bindMode = "all",
  };
}

// A missing file reads as empty text, so a search for an expected record then fails instead of
// throwing.
std::string fileText(const std::filesystem::path& path) {
  auto bytes = files::readFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// Pins the full text, since the order of records and TXT strings feeds the hash: moving one would
// make existing files look changed.
TEST(HostWideAreaDNS, ZoneTextHasEveryRecordInOrder) {
  auto inputs = sampleInputs();
  inputs.tailnetIPv6 = "fd7a:115c:a1e0::1";
  inputs.publicScheme = "https";
  inputs.publicPort = 443;
  const std::string text = HostWideAreaDNS::zoneText(inputs, 2025030401, "My Mac (2)");
  const std::string body =
      "$ORIGIN tessaran.internal.\n"
      "$TTL 60\n"
      "@ IN SOA ns1 hostmaster 2025030401 7200 3600 1209600 60\n"
      "@ IN NS ns1\n"
      "ns1 IN A 100.64.0.1\n"
      "my-mac-2 IN A 100.64.0.1\n"
      "my-mac-2 IN AAAA fd7a:115c:a1e0::1\n"
      "_tessaran._tcp IN PTR my-mac-2-host._tessaran._tcp\n"
      "my-mac-2-host._tessaran._tcp IN SRV 0 0 4280 my-mac-2\n"
      "my-mac-2-host._tessaran._tcp IN TXT \"displayName=Studio Mac\" \"port=4280\" \"tls=1\" \"bind=all\" "
      "\"tailnetIPv4=100.64.0.1\" \"tailnetIPv6=fd7a:115c:a1e0::1\" \"fp=ab12\" \"publicScheme=https\" \"publicPort=443\"\n";
  // The hash covers the body with the serial swapped for the word SERIAL. Hashing the real serial
  // would make each rewrite look like new content and cause another one.
  std::string hashed = body;
  hashed.replace(hashed.find("2025030401"), 10, "SERIAL");
  EXPECT_EQ(text, "; tessaran-content-hash: " + HostWideAreaDNS::contentHash(hashed) + "\n" + body);
  // The serial never changes the hash.
  EXPECT_EQ(text.substr(0, text.find('\n')), HostWideAreaDNS::zoneText(inputs, 7, "My Mac (2)").substr(0, text.find('\n')));
}

// An empty string or a zero port counts as absent, so no record or TXT key with an empty value
// appears. A blank display name is the exception: it gets a default.
TEST(HostWideAreaDNS, OptionalValuesAreLeftOutWhenEmpty) {
  auto inputs = sampleInputs();
  inputs.displayName = "   ";
  inputs.tailnetIPv6 = "";
  inputs.fingerprint = "";
  inputs.publicPort = 0;
  const std::string text = HostWideAreaDNS::zoneText(inputs, 1, "host");
  EXPECT_THAT(text, HasSubstr("\"displayName=Tessaran Host\""));
  EXPECT_THAT(text, Not(HasSubstr("AAAA")));
  EXPECT_THAT(text, Not(HasSubstr("tailnetIPv6=")));
  EXPECT_THAT(text, Not(HasSubstr("fp=")));
  EXPECT_THAT(text, Not(HasSubstr("publicPort=")));
}

TEST(HostWideAreaDNS, LabelsFollowTheComputerName) {
  struct Case {
    const char* name;
    std::string computer;
    std::string host;
  };
  // 63 bytes is the longest label DNS allows.
  const std::string sixtyThree(63, 'a');
  // Runs of other characters become one hyphen, and hyphens at the ends are dropped before the
  // cut. That is why the last case can end in one: 62 letters plus "-x" make 64 characters, and
  // the cut to 63 removes only the x.
  for (const auto& c : std::vector<Case>{
           {"punctuation", "My Mac (2)", "my-mac-2"},
           {"symbols only", "!!!", "tessaran"},
           {"long name cut at 63", std::string(70, 'a'), sixtyThree},
           {"cut may end in a hyphen", std::string(62, 'b') + " x", std::string(62, 'b') + "-"},
       }) {
    EXPECT_EQ(HostWideAreaDNS::dnsLabel(c.computer, "tessaran"), c.host) << c.name;
  }
  // The fallback is used only when nothing is left; here the leading symbols go and "host"
  // remains.
  EXPECT_EQ(HostWideAreaDNS::dnsLabel("!!!-host", "tessaran-host"), "host");
  // A 63-character host label leaves no room for "-host": the instance label is the host label.
  EXPECT_EQ(HostWideAreaDNS::dnsLabel(sixtyThree + "-host", "tessaran-host"), sixtyThree);
  // The instance label is built from the finished host label. Built from the raw name, "%%%-host"
  // would have shrunk to "host", as above.
  const std::string symbols = HostWideAreaDNS::zoneText(sampleInputs(), 1, "%%%");
  EXPECT_THAT(symbols, HasSubstr("tessaran-host._tessaran._tcp IN SRV 0 0 4280 tessaran\n"));
}

TEST(HostWideAreaDNS, TXTValuesCannotAddRecordsOrLines) {
  auto inputs = sampleInputs();
  // An unescaped quote would end the TXT string, and a raw line break would let the rest stand as
  // a record of its own.
  inputs.displayName = "a\"b\\c\nd IN A 6.6.6.6";
  // Escapes in zone files are decimal, not octal or hex: the bytes C3 A9 01 become \195\169\001,
  // and the line break above becomes \010.
  inputs.lanHost = "caf\xc3\xa9\x01";
  const std::string text = HostWideAreaDNS::zoneText(inputs, 1, "host");
  EXPECT_THAT(text, HasSubstr(R"("displayName=a\"b\\c\010d IN A 6.6.6.6")"));
  EXPECT_THAT(text, HasSubstr(R"("lanHost=caf\195\169\001")"));
  // The ten are the hash line, $ORIGIN, $TTL, SOA, NS, two A records, PTR, SRV and TXT.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);  // one line per record, nothing added
}

TEST(HostWideAreaDNS, BadInputsAreRefusedBeforeAnythingIsWritten) {
  tessaran::testing::TempFolder temp;
  struct Case {
    const char* name;
    HostWideAreaDNS::Inputs inputs;
    HostWideAreaDNSError::Case expected;
  };
  auto base = sampleInputs();
  auto badV4 = base, emptyV4 = base, badV6 = base, zonedV6 = base, longTXT = base;
  badV4.tailnetIPv4 = "100.64.0.1\nevil IN A 1.2.3.4";
  emptyV4.tailnetIPv4 = "";
  badV6.tailnetIPv6 = "not-an-address";
  zonedV6.tailnetIPv6 = "fe80::1%eth0";
  // With its 12-byte key prefix the string has 312 bytes; one TXT string holds at most 255, as its
  // length is a single byte.
  longTXT.displayName = std::string(300, 'x');
  for (const auto& c : std::vector<Case>{
           {"IPv4 with a record", badV4, HostWideAreaDNSError::Case::invalidAddress},
           {"empty IPv4", emptyV4, HostWideAreaDNSError::Case::invalidAddress},
           {"bad IPv6", badV6, HostWideAreaDNSError::Case::invalidAddress},
           {"IPv6 with zone", zonedV6, HostWideAreaDNSError::Case::invalidAddress},
           {"TXT over 255 bytes", longTXT, HostWideAreaDNSError::Case::txtStringTooLong},
       }) {
    try {
      HostWideAreaDNS::writeZoneIfChanged(c.inputs, temp.path(), "host", Clock::now());
      ADD_FAILURE() << c.name;
    } catch (const HostWideAreaDNSError& error) {
      EXPECT_EQ(error.errorCase(), c.expected) << c.name;
    }
  }
  // All cases share one folder, so a file left by any of them would show here.
  EXPECT_FALSE(files::pathExists(HostWideAreaDNS::zoneFilePath(temp.path())));
}

TEST(HostWideAreaDNS, RewritesOnlyOnChangeWithAGrowingSerial) {
  tessaran::testing::TempFolder temp;
  const auto path = HostWideAreaDNS::zoneFilePath(temp.path());
  auto inputs = sampleInputs();
  // Passing the day in fixes the expected serials: date, then a two-digit counter.
  const auto day = localDate(2025, 3, 4);

  auto first = HostWideAreaDNS::writeZoneIfChanged(inputs, temp.path(), "host", day);
  EXPECT_EQ(first, (HostWideAreaDNS::Result{path.string(), true}));
  EXPECT_THAT(fileText(path), HasSubstr("SOA ns1 hostmaster 2025030401 "));

  struct stat before {};
  ::stat(path.c_str(), &before);
  // An hour later on the same day with the same inputs: the time alone is no reason to write.
  auto second = HostWideAreaDNS::writeZoneIfChanged(inputs, temp.path(), "host", day + std::chrono::hours(1));
  EXPECT_FALSE(second.changed);
  struct stat after {};
  ::stat(path.c_str(), &after);
  // A replacement by rename would bring a new inode and a write in place a new modification time,
  // so the two checks together rule out both.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  inputs.tailnetIPv6 = "fd7a:115c:a1e0::1";
  EXPECT_TRUE(HostWideAreaDNS::writeZoneIfChanged(inputs, temp.path(), "host", day).changed);
  EXPECT_THAT(fileText(path), HasSubstr("SOA ns1 hostmaster 2025030402 "));

  // These inputs equal the very first ones, but the comparison is with the file as it stands,
  // which has the IPv6 address. The new day restarts the counter at 01.
  inputs.tailnetIPv6.reset();
  HostWideAreaDNS::writeZoneIfChanged(inputs, temp.path(), "host", localDate(2025, 3, 5));
  EXPECT_THAT(fileText(path), HasSubstr("SOA ns1 hostmaster 2025030501 "));
}

TEST(HostWideAreaDNS, APreviousFileWithoutHashLineKeepsItsSerialCounting) {
  tessaran::testing::TempFolder temp;
  const auto path = HostWideAreaDNS::zoneFilePath(temp.path());
  files::makeDirectories(path.parent_path());
  // Without a hash line there is nothing to compare, so the file is rewritten, but its serial 07
  // is still read and followed by 08.
  files::writeFileAtomically(path, std::string_view("$ORIGIN tessaran.internal.\n@ IN SOA ns1 hostmaster 2025030407 7200 3600 1209600 60\n"));
  EXPECT_TRUE(HostWideAreaDNS::writeZoneIfChanged(sampleInputs(), temp.path(), "host", localDate(2025, 3, 4)).changed);
  EXPECT_THAT(fileText(path), HasSubstr("SOA ns1 hostmaster 2025030408 "));
}

// Only the stored hash line is compared, not the rest of the file, so an edit below it goes
// unnoticed and survives until the inputs change.
TEST(HostWideAreaDNS, AHandEditedFileWhoseHashLineStayedIsLeftAlone) {
  tessaran::testing::TempFolder temp;
  const auto path = HostWideAreaDNS::zoneFilePath(temp.path());
  HostWideAreaDNS::writeZoneIfChanged(sampleInputs(), temp.path(), "host", localDate(2025, 3, 4));
  files::writeFileAtomically(path, fileText(path) + "; edited by hand\n", 0644);
  EXPECT_FALSE(HostWideAreaDNS::writeZoneIfChanged(sampleInputs(), temp.path(), "host", localDate(2025, 3, 4)).changed);
  EXPECT_THAT(fileText(path), HasSubstr("edited by hand"));
}

// Each case equals the larger of the previous serial plus one and today's date with 01. Secondary
// servers take a zone as newer only when its serial has grown, so it must not fall back.
TEST(HostWideAreaDNS, SerialNeverGoesBackAfterTheHundredthRewriteOfADay) {
  const auto day = localDate(2025, 3, 4);
  EXPECT_EQ(HostWideAreaDNS::nextSerial(std::nullopt, day), 2025030401);
  EXPECT_EQ(HostWideAreaDNS::nextSerial(2025030401, day), 2025030402);
  EXPECT_EQ(HostWideAreaDNS::nextSerial(2025030499, day), 2025030500);
  // 2025030500 no longer starts with today's date; today+01 would be lower.
  EXPECT_EQ(HostWideAreaDNS::nextSerial(2025030500, day), 2025030501);
  EXPECT_EQ(HostWideAreaDNS::nextSerial(2025030307, day), 2025030401);
  // A serial from a clock that ran ahead is still followed by a larger one.
  EXPECT_EQ(HostWideAreaDNS::nextSerial(2026010101, day), 2026010102);
}

TEST(HostWideAreaDNS, ContentHashIsFnv1aOfTheBytes) {
  EXPECT_EQ(HostWideAreaDNS::contentHash(""), "811c9dc5");
  // FNV-1a mixes the byte in before multiplying; the reverse order of plain FNV-1 would give
  // another value here. A changed hash function would make every existing file look outdated.
  EXPECT_EQ(HostWideAreaDNS::contentHash("a"), "e40c292c");
}

}  // namespace
}  // namespace tessaran
