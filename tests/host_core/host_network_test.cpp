#include "host_core/host_network.h"

#include <gtest/gtest.h>

#include "models/json/json_reader.h"
#include "models/json/json_writer.h"

namespace tessaran {
namespace {

TEST(HostNetworkBinding, RawTextsLabelsAndOrder) {
  EXPECT_EQ(allCases<HostNetworkBinding>(), (std::array{HostNetworkBinding::all, HostNetworkBinding::lanOnly,
                                                        HostNetworkBinding::tailscaleOnly}));
  EXPECT_EQ(label(HostNetworkBinding::all), "All");
  EXPECT_EQ(label(HostNetworkBinding::lanOnly), "LAN");
  EXPECT_EQ(label(HostNetworkBinding::tailscaleOnly), "Tailscale");
  EXPECT_EQ(id(HostNetworkBinding::tailscaleOnly), "tailscaleOnly");
}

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
  EXPECT_EQ(lan.id(), "eth0-192.168.1.5");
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
    SCOPED_TRACE(std::string(c.host) + " under " + std::string(rawValue(c.binding)));
    EXPECT_EQ(HostNetworkFilter::allows(std::string_view(c.host), c.binding), c.admitted);
  }
  for (auto binding : allCases<HostNetworkBinding>()) {
    EXPECT_TRUE(HostNetworkFilter::allows(std::nullopt, binding));  // not a host-and-port peer
  }
}

}  // namespace
}  // namespace tessaran
