/*
 * Pins how a host's addresses are classified, filtered and advertised. Bind modes and address
 * families convert to and from exact raw texts. The classifiers judge a peer's host text,
 * admission decides by bind mode whether that peer gets in, and a separate check tells whether a
 * listener bound to one address would take traffic for another. The last test puts a detected set
 * of addresses through advertisedNetworkInfo to get what a phone is told. The larger tests are
 * tables whose rows do not depend on each other, so a row can be added or removed alone.
 */
#include "host_core/host_network.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {
namespace {

// Three texts are kept apart: the label is for display ("LAN"), while the id is the enumerator's
// own spelling ("tailscaleOnly"). The array compare pins the order of the modes as well as their
// presence.
TEST(HostNetworkBinding, RawTextsLabelsAndOrder) {
  EXPECT_EQ(allCases<HostNetworkBinding>(), (std::array{HostNetworkBinding::all, HostNetworkBinding::lanOnly,
                                                        HostNetworkBinding::tailscaleOnly}));
  EXPECT_EQ(label(HostNetworkBinding::all), "All");
  EXPECT_EQ(label(HostNetworkBinding::lanOnly), "LAN");
  EXPECT_EQ(label(HostNetworkBinding::tailscaleOnly), "Tailscale");
  EXPECT_EQ(id(HostNetworkBinding::tailscaleOnly), "tailscaleOnly");
}

// Matching is exact and case-sensitive, so the display label "LAN" does not decode. The two routes
// fail differently: JSON decoding throws DecodingError, while fromRaw returns nullopt for an
// unknown text.
TEST(HostNetworkBinding, DecodesOnlyItsRawTexts) {
  EXPECT_EQ(json::decodeText<HostNetworkBinding>(R"("lanOnly")"), HostNetworkBinding::lanOnly);
  EXPECT_EQ(json::encodeText(HostNetworkBinding::tailscaleOnly), R"("tailscaleOnly")");
  EXPECT_THROW(json::decodeText<HostNetworkBinding>(R"("LAN")"), json::DecodingError);
  EXPECT_EQ(fromRaw<HostIPFamily>("ipv6"), HostIPFamily::ipv6);
  EXPECT_EQ(fromRaw<HostIPFamily>("IPv6"), std::nullopt);
}

TEST(HostNetworkInfo, AddressListOfEachModeAndEmptyValue) {
  const HostNetworkAddress lan{"eth0", "192.168.1.5", HostIPFamily::ipv4};
  const HostNetworkAddress tailnet{"tailscale0", "100.101.1.2", HostIPFamily::ipv4};
  const HostNetworkInfo info{.all = {lan, tailnet}, .lan = {lan}, .tailscale = {tailnet}};
  EXPECT_EQ(info.addresses(HostNetworkBinding::all).size(), 2u);
  EXPECT_EQ(info.addresses(HostNetworkBinding::lanOnly), std::vector{lan});
  EXPECT_EQ(info.addresses(HostNetworkBinding::tailscaleOnly), std::vector{tailnet});
  // The id joins interface and address with a dash, so one address seen on two interfaces gives
  // two ids.
  EXPECT_EQ(lan.id(), "eth0-192.168.1.5");
  // Comparing addresses checks that empty() hands out one shared object by reference, not a new
  // value at each call.
  EXPECT_EQ(&HostNetworkInfo::empty(), &HostNetworkInfo::empty());
  EXPECT_TRUE(HostNetworkInfo::empty().all.empty());
  EXPECT_FALSE(HostNetworkInfo::empty().tailscaleDNSName);
  EXPECT_NE(info, HostNetworkInfo::empty());
}

struct ClassifierCase {
  const char* host;
  bool lan;
  bool loopback;
  bool tailnet;
};

TEST(HostNetworkFilter, Classifiers) {
  const ClassifierCase cases[] = {
      {"127.0.0.1", true, true, false},
      {"127.0.0.5", true, true, false},
      {"::1", true, true, false},
      {"0:0:0:0:0:0:0:1", false, true, false},  // loopback in another spelling is not the LAN text "::1"
      {"10.0.0.7", true, false, false},
      {"172.16.0.1", true, false, false},
      {"172.31.255.255", true, false, false},
      {"172.32.0.1", false, false, false},
      {"192.168.1.5", true, false, false},
      {"169.254.10.20", true, false, false},
      {"100.64.0.1", false, false, true},
      {"100.127.255.255", false, false, true},
      {"100.128.0.1", false, false, false},
      {"8.8.8.8", false, false, false},
      {"fe80::1c2a:3b4c:5d6e:7f80", true, false, false},
      {"fe80::1c2a:3b4c:5d6e:7f80%en0", false, false, false},  // a zone makes it no LAN address
      {"fd00::1", true, false, false},
      {"fd7a:115c:a1e0::9", true, false, true},  // unique-local and tailnet both
      {"::ffff:10.0.0.7", false, false, false},  // mapped IPv4 is judged as IPv6
      {"2001:db8::1", false, false, false},
      {"mac.local", false, false, false},
      {"[::1]", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostNetworkFilter::isLANAddress(c.host), c.lan);
    EXPECT_EQ(HostNetworkFilter::isLoopbackAddress(c.host), c.loopback);
    EXPECT_EQ(HostNetworkFilter::isTailnetAddress(c.host), c.tailnet);
  }
}

struct AdmissionCase {
  const char* host;
  HostNetworkBinding binding;
  bool admitted;
};

TEST(HostNetworkFilter, AdmissionByBindMode) {
  using enum HostNetworkBinding;
  const AdmissionCase cases[] = {
      {"10.0.0.7", lanOnly, true},
      {"100.100.1.1", lanOnly, false},
      {"127.0.0.1", lanOnly, true},
      {"::1", lanOnly, true},
      {"::ffff:10.0.0.7", lanOnly, false},
      {"8.8.8.8", lanOnly, false},
      {"100.100.1.1", tailscaleOnly, true},
      {"fd7a:115c:a1e0::9", tailscaleOnly, true},
      {"mac.tail1234.ts.net", tailscaleOnly, true},
      {"192.168.1.5", tailscaleOnly, false},
      {"127.0.0.5", tailscaleOnly, true},
      {"0:0:0:0:0:0:0:1", tailscaleOnly, true},
      {"8.8.8.8", all, true},
      {"2001:db8::1", all, true},
  };
  for (const auto& c : cases) {
    // Both conversions are needed: two C strings cannot be joined with +, and the raw value is
    // turned into a std::string before it is appended.
    SCOPED_TRACE(std::string(c.host) + " under " + std::string(rawValue(c.binding)));
    EXPECT_EQ(HostNetworkFilter::allows(std::string_view(c.host), c.binding), c.admitted);
  }
  for (auto binding : allCases<HostNetworkBinding>()) {
    EXPECT_TRUE(HostNetworkFilter::allows(std::nullopt, binding));  // not a host-and-port peer
  }
}

// Addresses are compared by value, not by text: "0:0::0" counts as "::", letter case and zero
// groups do not matter, a zone on the listener is ignored, and a mapped IPv4 address equals its
// plain form in both directions. Text that does not parse, on either side, gives false.
TEST(HostNetworkFilter, WhatAListenerAccepts) {
  struct Case {
    const char* listen;
    const char* address;
    bool accepted;
  };
  const Case cases[] = {
      // "::" is dual stack: every address, IPv4 too.
      {"::", "192.168.1.20", true},
      {"::", "fd00::2", true},
      {"::", "127.0.0.1", true},
      {"0:0::0", "10.0.0.7", true},
      // 0.0.0.0: IPv4 only.
      {"0.0.0.0", "192.168.1.20", true},
      {"0.0.0.0", "::ffff:192.168.1.20", true},
      {"0.0.0.0", "fd00::2", false},
      {"0.0.0.0", "::1", false},
      // One address: only itself, in any spelling.
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "fd00::2", false},
      {"127.0.0.1", "192.168.1.20", false},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "::1", false},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"::1", "127.0.0.1", false},
      {"fd00::2", "FD00:0::2", true},
      {"fe80::1%eth0", "fe80::1", true},
      {"::ffff:10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "::ffff:10.0.0.5", true},
      {"10.0.0.5", "not an address", false},
      {"not an address", "10.0.0.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " on a listener at " + c.listen);
    EXPECT_EQ(HostNetworkFilter::listenerAccepts(c.listen, c.address), c.accepted);
  }
  EXPECT_TRUE(HostNetworkFilter::listenerAcceptsLoopback("::"));
  EXPECT_TRUE(HostNetworkFilter::listenerAcceptsLoopback("0.0.0.0"));
  EXPECT_TRUE(HostNetworkFilter::listenerAcceptsLoopback("::1"));
  EXPECT_FALSE(HostNetworkFilter::listenerAcceptsLoopback("192.168.1.20"));
}

// The repro: a host listening on 127.0.0.1 with a LAN address fd00::2 must never hand out fd00::2.
TEST(AdvertisedNetworkInfo, NamesOnlyWhatTheListenerServesAndAPhoneCanReach) {
  auto address = [](const char* interface, const char* text, HostIPFamily family) {
    return HostNetworkAddress{interface, text, family};
  };
  const auto eth4 = address("eth0", "192.168.1.20", HostIPFamily::ipv4);
  const auto eth6 = address("eth0", "fd00::2", HostIPFamily::ipv6);
  const auto scoped = address("eth0", "fe80::1%eth0", HostIPFamily::ipv6);
  const auto lo4 = address("lo", "127.0.0.1", HostIPFamily::ipv4);
  const auto lo6 = address("lo", "::1", HostIPFamily::ipv6);
  const auto tail4 = address("tailscale0", "100.101.1.2", HostIPFamily::ipv4);
  const auto tail6 = address("tailscale0", "fd7a:115c:a1e0::9", HostIPFamily::ipv6);
  // The LAN list holds the scoped and loopback entries on purpose, since the result must drop
  // them. Even under "::", fe80::1%eth0 disappears from both lists, while loopback stays in all
  // but leaves lan.
  const HostNetworkInfo detected{.all = {eth4, eth6, scoped, lo4, lo6, tail4, tail6},
                                 .lan = {eth4, eth6, scoped, lo4, lo6},
                                 .tailscale = {tail4, tail6},
                                 .tailscaleDNSName = "box.tail1234.ts.net"};
  // Members left out of an expected value keep their defaults, so a row without tailscaleDNSName
  // demands that no name is advertised.
  struct Case {
    const char* listen;
    bool serveProxy;
    HostNetworkInfo advertised;
  };
  // The DNS name needs a route to the listener. It appears when a tailnet address is served, or
  // when the serve proxy fronts a loopback listener; fd00::2 with the proxy on gets no name.
  const Case cases[] = {
      {"::", false,
       {.all = {eth4, eth6, lo4, lo6, tail4, tail6}, .lan = {eth4, eth6}, .tailscale = {tail4, tail6},
        .tailscaleDNSName = "box.tail1234.ts.net"}},
      {"0.0.0.0", false,
       {.all = {eth4, lo4, tail4}, .lan = {eth4}, .tailscale = {tail4}, .tailscaleDNSName = "box.tail1234.ts.net"}},
      // Loopback only: nothing for a phone; the name only through the serve proxy.
      {"127.0.0.1", false, {.all = {lo4}}},
      {"127.0.0.1", true, {.all = {lo4}, .tailscaleDNSName = "box.tail1234.ts.net"}},
      {"fd00::2", true, {.all = {eth6}, .lan = {eth6}}},
      {"100.101.1.2", false, {.all = {tail4}, .tailscale = {tail4}, .tailscaleDNSName = "box.tail1234.ts.net"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + (c.serveProxy ? " with the serve proxy" : ""));
    EXPECT_EQ(advertisedNetworkInfo(detected, c.listen, c.serveProxy), c.advertised);
  }
}

}  // namespace
}  // namespace tessaran
