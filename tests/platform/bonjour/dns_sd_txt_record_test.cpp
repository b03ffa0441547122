/*
 * Pins the byte form of DNS-SD TXT records and the bookkeeping of the fake advertiser. Encoding is
 * compared with exact bytes, and decoding is tested on encoded maps as well as hand-made data. The
 * fake is then taken through two publications and a withdrawal.
 */
#include "platform/bonjour/dns_sd_txt_record.h"

#include <gtest/gtest.h>

#include "platform/bonjour/fake_bonjour_advertiser.h"

namespace tessaran {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(DNSSDTXTRecord, EncodesLengthPrefixedEntries) {
  const std::vector<std::uint8_t> expected{
      5, 't', 'l', 's', '=', '1',  // "tls=1"
      3, 'v', '=', '1',            // "v=1"
  };
  EXPECT_EQ(DNSSDTXTRecord::encode({{"v", "1"}, {"tls", "1"}}), expected);
  EXPECT_EQ(DNSSDTXTRecord::encode({}), std::vector<std::uint8_t>{0});  // RFC 6763 §6.1: never empty
}

TEST(DNSSDTXTRecord, LeavesOutEntriesThatDoNotFitAString) {
  const std::string fits(253, 'x');  // "k=" + 253 = 255 bytes
  // With "l=" this makes 256 bytes, one more than a length byte can state.
  const std::string tooLong(254, 'x');
  auto data = DNSSDTXTRecord::encode({{"k", fits}, {"l", tooLong}, {"", "empty key"}, {"a=b", "c"}});
  // One length byte plus the 255 bytes of "k"; the other three entries add nothing.
  ASSERT_EQ(data.size(), 256u);
  EXPECT_EQ(data[0], 255);
  EXPECT_EQ(DNSSDTXTRecord::decode(data), (std::map<std::string, std::string>{{"k", fits}}));
}

TEST(DNSSDTXTRecord, DecodesWhatItEncodesAndRefusesTruncation) {
  const std::map<std::string, std::string> entries{{"displayName", "Studio Mac ☕"}, {"port", "4280"}, {"v", "1"}};
  EXPECT_EQ(DNSSDTXTRecord::decode(DNSSDTXTRecord::encode(entries)), entries);

  // Read in order: "flag" without a value, an empty string that is skipped, "a=1", a second "a"
  // that loses to the first, and "=x", dropped for want of a key.
  std::vector<std::uint8_t> data{4, 'f', 'l', 'a', 'g', 0, 3, 'a', '=', '1', 3, 'a', '=', '2', 2, '=', 'x'};
  EXPECT_EQ(DNSSDTXTRecord::decode(data), (std::map<std::string, std::string>{{"flag", ""}, {"a", "1"}}));

  // The prefix promises five bytes but three follow.
  auto truncated = bytes("\x05v=1");
  EXPECT_EQ(DNSSDTXTRecord::decode(truncated), std::nullopt);
}

TEST(FakeBonjourAdvertiser, RecordsPublicationsAndWithdrawals) {
  FakeBonjourAdvertiser advertiser;
  advertiser.publish({.name = "Mac", .type = "_tessaran._tcp", .port = 1});
  advertiser.publish({.name = "Mac", .type = "_tessaran._tcp", .port = 2});
  EXPECT_EQ(advertiser.publications().size(), 2u);
  EXPECT_EQ(advertiser.registeredName(), "Mac");
  advertiser.withdraw();
  EXPECT_EQ(advertiser.current(), std::nullopt);
  EXPECT_EQ(advertiser.registeredName(), std::nullopt);
  EXPECT_EQ(advertiser.withdrawals(), 1);
}

}  // namespace
}  // namespace tessaran
