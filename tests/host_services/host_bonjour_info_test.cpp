/*
 * Checks the text entries a host advertises over Bonjour, built from its security mode, network
 * binding, optional info and optional port. In each map compared here v, tls and bind are present,
 * and other keys appear only when there is a value to carry. Comparing whole maps also catches a
 * key that should have been left out.
 */
#include "host_services/host_bonjour_info.h"

#include <gtest/gtest.h>

#include "host_services/support/server_fixture.h"

namespace tessaran {
namespace {

using Entries = std::map<std::string, std::string>;

TEST(BonjourTXTRecord, PlainServerWithoutInfo) {
  EXPECT_EQ(bonjourTXTEntries(HostServerSecurity::plaintext(), HostNetworkBinding::all, std::nullopt, std::nullopt),
            (Entries{{"v", "1"}, {"tls", "0"}, {"bind", "all"}}));
  // The port is written as decimal text and has no entry when none is given.
  EXPECT_EQ(bonjourTXTEntries(HostServerSecurity::plaintext(), HostNetworkBinding::lanOnly, std::nullopt, 4280),
            (Entries{{"v", "1"}, {"tls", "0"}, {"bind", "lanOnly"}, {"port", "4280"}}));
}

TEST(BonjourTXTRecord, TLSCarriesTheCertificateFingerprint) {
  const auto security = HostServerSecurity::tls(testing::makeTestIdentity());
  auto entries = bonjourTXTEntries(security, HostNetworkBinding::tailscaleOnly, std::nullopt, std::nullopt);
  EXPECT_EQ(entries.at("tls"), "1");
  EXPECT_EQ(entries.at("bind"), "tailscaleOnly");
  EXPECT_EQ(entries.at("fp"), *certificateFingerprint(security));
  // The line above compares two results of the same code, so the length is pinned separately.
  EXPECT_EQ(entries.at("fp").size(), 64u);
  EXPECT_FALSE(entries.contains("port"));
}

TEST(BonjourTXTRecord, InfoFieldsAreTrimmedAndEmptyOnesLeftOut) {
  const HostBonjourInfo info{.displayName = "  Studio Mac\n",
                             .lanHost = "studio.local",
                             .tailnetDNS = " studio.tail1.ts.net ",
                             .tailnetIPv4 = "100.101.1.2",
                             .tailnetIPv6 = "   ",
                             .publicScheme = "https",
                             .publicPort = 443};
  // Values lose their surrounding whitespace, newline included. tailnetIPv6 is only spaces and
  // disappears. The key is spelled tailnetDns although the field is tailnetDNS.
  EXPECT_EQ(bonjourTXTEntries(HostServerSecurity::plaintext(), HostNetworkBinding::all, info, 4280),
            (Entries{{"v", "1"},
                     {"tls", "0"},
                     {"bind", "all"},
                     {"port", "4280"},
                     {"displayName", "Studio Mac"},
                     {"lanHost", "studio.local"},
                     {"tailnetDns", "studio.tail1.ts.net"},
                     {"tailnetIPv4", "100.101.1.2"},
                     {"publicScheme", "https"},
                     {"publicPort", "443"}}));

  // A public port of 0 counts as absent, and so does the negative one below.
  const HostBonjourInfo blank{.displayName = "   ", .publicPort = 0};
  EXPECT_EQ(bonjourTXTEntries(HostServerSecurity::plaintext(), HostNetworkBinding::all, blank, std::nullopt),
            (Entries{{"v", "1"}, {"tls", "0"}, {"bind", "all"}}));
  const HostBonjourInfo negative{.displayName = "Mac", .publicPort = -1};
  EXPECT_FALSE(bonjourTXTEntries(HostServerSecurity::plaintext(), HostNetworkBinding::all, negative, std::nullopt)
                   .contains("publicPort"));
}

}  // namespace
}  // namespace tessaran
