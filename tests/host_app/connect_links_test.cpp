/*
 * Checks what a HostRuntimeValues snapshot turns into when the host offers itself for pairing: a
 * connect link, a QR payload with its endpoints, the link that carries this payload, and a stream
 * link without the code. The tests start from one running snapshot, change the fields under test
 * and compare whole results. Bind mode, listen address, and public scheme and port together decide
 * which addresses may appear and in which order. Pairing switched off yields nullopt from each
 * link and payload function.
 */
#include "host_app/connect_links.h"

#include <gtest/gtest.h>

#include "base/base64/base64_url.h"
#include "host_app/network_addresses.h"

namespace tessaran {
namespace {

using testing::v4;
using testing::v6;
using Values = HostRuntimeValues;

// A snapshot from which every link can be made: server running, code set, one LAN address. Tests
// change single fields of it, so a nullopt result can be put down to that change.
Values::Snapshot runningSnapshot() {
  Values::Snapshot snapshot;
  snapshot.serverState = Values::Running{4280, Values::ServerTransport::https};
  snapshot.pairingCode = "123456";
  snapshot.hostDisplayName = "Lab box";
  snapshot.hostID = "host-1";
  // The colon shows the two encodings apart: links carry it as ab%3Acd, the JSON payload as ab:cd.
  snapshot.serverFingerprint = "ab:cd";
  snapshot.networkInfo.lan = {v4("192.168.1.20")};
  snapshot.networkInfo.all = snapshot.networkInfo.lan;
  return snapshot;
}

// Undoes the pairing link: checks the prefix, then decodes the rest as base64url. When decoding
// fails it records the failure and returns an empty text, so the caller's comparison fails too
// instead of reading an empty optional.
std::string payloadJSON(const std::string& pairingLink) {
  const std::string prefix = "tessaran://pair?payload=";
  EXPECT_TRUE(pairingLink.starts_with(prefix)) << pairingLink;
  auto bytes = Base64URL::decode(pairingLink.substr(prefix.size()));
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// Each case breaks one precondition of the running snapshot, and all three functions must then
// refuse. A code without a single digit counts as no code, and only the Running state has a port
// to name.
TEST(ConnectLinks, NeedPairingACodeAndARunningServer) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Values::Snapshot&);
  };
  const Case cases[] = {
      {"PairingOff", [](Values::Snapshot& s) { s.pairingEnabled = false; }},
      {"NoCode", [](Values::Snapshot& s) { s.pairingCode.reset(); }},
      {"CodeWithoutDigit", [](Values::Snapshot& s) { s.pairingCode = "abc"; }},
      {"Starting", [](Values::Snapshot& s) { s.serverState = Values::Starting{}; }},
      {"Failed", [](Values::Snapshot& s) { s.serverState = Values::Failed{"x"}; }},
      {"Idle", [](Values::Snapshot& s) { s.serverState = Values::Idle{}; }},
  };
  for (const auto& c : cases) {
    // A fresh snapshot for each case keeps one case's change from hiding the effect of the next.
    auto snapshot = runningSnapshot();
    c.change(snapshot);
    EXPECT_EQ(connectURL(snapshot), std::nullopt) << c.name;
    EXPECT_EQ(pairingQRCodePayload(snapshot), std::nullopt) << c.name;
    EXPECT_EQ(pairingQRCodeURL(snapshot), std::nullopt) << c.name;
  }
}

TEST(ConnectLinks, ConnectLinkChoosesHostSchemeAndPortByBindMode) {
  struct Case {
    const char* name;
    HostNetworkBinding bindMode;
    HostNetworkInfo network;
    // Read without regard to letter case and surrounding white space: " HTTP\n" gives http. An
    // unknown scheme such as ftp is ignored by itself, so the public port 8443 still applies
    // beside the server's https.
    std::optional<std::string> publicScheme;
    std::optional<std::uint16_t> publicPort;
    // When set, the case names the host itself instead of leaving the choice to the bind mode.
    std::optional<std::string> host;
    // The link up to and including the question mark; nullopt means no link may be made.
    std::optional<std::string> expectedPrefix;
  };
  HostNetworkInfo tailnet;
  tailnet.tailscaleDNSName = "mac.tail1.ts.net";
  tailnet.tailscale = {v4("100.100.1.2", "tailscale0")};
  tailnet.lan = {v4("192.168.1.20")};
  tailnet.all = {v4("192.168.1.20"), v4("100.100.1.2", "tailscale0")};
  HostNetworkInfo lanV6;
  lanV6.lan = {v6("fd00::5")};
  HostNetworkInfo onlyAll;
  onlyAll.all = {v4("10.0.0.9")};
  HostNetworkInfo badFirst;
  // The first entry cannot be a host, so the choice must move on to the second rather than give
  // up.
  badFirst.lan = {v4("not a host/"), v4("192.168.1.21")};
  const Case cases[] = {
      {"LanOnlyIPv6InBrackets", HostNetworkBinding::lanOnly, lanV6, {}, {}, {}, "https://[fd00::5]:4280/pair?"},
      {"AllPrefersMagicDNSWithPublicSchemeAndPort",
       HostNetworkBinding::all,
       tailnet,
       " HTTP\n",
       443,
       {},
       "http://mac.tail1.ts.net:443/pair?"},
      {"PublicPortZeroMeansServerPort",
       HostNetworkBinding::all,
       tailnet,
       {},
       0,
       {},
       "https://mac.tail1.ts.net:4280/pair?"},
      {"UnknownPublicSchemeIgnored",
       HostNetworkBinding::all,
       tailnet,
       "ftp",
       8443,
       {},
       "https://mac.tail1.ts.net:8443/pair?"},
      {"LanOnlySkipsTailnet", HostNetworkBinding::lanOnly, tailnet, "http", 443, {}, "https://192.168.1.20:4280/pair?"},
      {"TailscaleOnlyWithoutTailnetHasNoHost", HostNetworkBinding::tailscaleOnly, lanV6, {}, {}, {}, std::nullopt},
      {"AllFallsBackToAnyAddress", HostNetworkBinding::all, onlyAll, {}, {}, {}, "https://10.0.0.9:4280/pair?"},
      {"LanOnlyIgnoresOtherAddresses", HostNetworkBinding::lanOnly, onlyAll, {}, {}, {}, std::nullopt},
      {"InvalidCandidateSkipped", HostNetworkBinding::lanOnly, badFirst, {}, {}, {}, "https://192.168.1.21:4280/pair?"},
      {"GivenAddressKeepsServerPort", HostNetworkBinding::all, tailnet, "http", 443, "100.100.1.2",
       "https://100.100.1.2:4280/pair?"},
      {"GivenMagicDNSNameWithTrailingDot", HostNetworkBinding::all, tailnet, "http", 443, "other.tail9.ts.net.",
       "http://other.tail9.ts.net:443/pair?"},
      {"GivenHostWithPathRefused", HostNetworkBinding::all, tailnet, {}, {}, "evil.com/x?", std::nullopt},
  };
  for (const auto& c : cases) {
    auto snapshot = runningSnapshot();
    snapshot.bindMode = c.bindMode;
    snapshot.networkInfo = c.network;
    snapshot.publicScheme = c.publicScheme;
    snapshot.publicPort = c.publicPort;
    auto link = c.host ? connectURL(snapshot, *c.host) : connectURL(snapshot);
    if (!c.expectedPrefix) {
      EXPECT_EQ(link, std::nullopt) << c.name;
      // Leaves before the dereference below, which needs a link.
      continue;
    }
    ASSERT_TRUE(link.has_value()) << c.name;
    // The query is the same in every case, since only host, scheme and port vary.
    EXPECT_EQ(*link, *c.expectedPrefix + "code=123456&name=Lab%20box&fp=ab%3Acd") << c.name;
  }
}

TEST(ConnectLinks, PairingLinkCarriesSortedPayloadWithBareIPv6) {
  auto snapshot = runningSnapshot();
  snapshot.bindMode = HostNetworkBinding::lanOnly;
  snapshot.networkInfo.lan = {v6("fd00::5")};
  snapshot.hostDisplayName = "Lab/box";
  auto link = pairingQRCodeURL(snapshot);
  ASSERT_TRUE(link.has_value());
  // Keys stand in alphabetical order and the slash in the name is escaped as \/. The IPv6 host is
  // bare here, while the connect link for the same snapshot puts it in brackets.
  EXPECT_EQ(payloadJSON(*link), R"({"c":"123456","e":[{"h":"fd00::5","p":4280,"s":"https"}],"f":"ab:cd",)"
                                R"("id":"host-1","n":"Lab\/box","v":1})");
  // The 9 skips "?payload=", whose own equals sign would otherwise match. What follows must be the
  // URL-safe alphabet without padding.
  EXPECT_EQ(link->find_first_of("+/=", link->find('?') + 9), std::string::npos) << *link;
  EXPECT_EQ(connectURL(snapshot), "https://[fd00::5]:4280/pair?code=123456&name=Lab%2Fbox&fp=ab%3Acd");
}

TEST(ConnectLinks, PayloadEndpointsComeInOrderWithoutRepeats) {
  auto snapshot = runningSnapshot();
  snapshot.serverState = Values::Running{4280, Values::ServerTransport::http};
  snapshot.networkInfo.tailscaleDNSName = "mac.tail1.ts.net.";
  // IPv6 is listed first on purpose: the expected endpoints put the IPv4 address ahead of it, so
  // the order is not simply that of the input.
  snapshot.networkInfo.tailscale = {v6("fd7a:115c:a1e0::1", "tailscale0"), v4("100.100.1.2", "tailscale0")};
  snapshot.networkInfo.lan = {v6("fd00::5"), v4("192.168.1.20"), v4("192.168.1.21")};
  snapshot.networkInfo.all = snapshot.networkInfo.lan;
  // The public endpoint differs from the server's http on 4280, so the tailnet name appears twice:
  // first at https and 443, then at the server's own scheme and port.
  snapshot.publicScheme = "https";
  snapshot.publicPort = 443;

  struct Case {
    const char* name;
    HostNetworkBinding bindMode;
    std::vector<PairingEndpointV1> expected;
  };
  const Case cases[] = {
      {"All",
       HostNetworkBinding::all,
       {{"https", "mac.tail1.ts.net", 443},
        {"http", "mac.tail1.ts.net", 4280},
        {"http", "100.100.1.2", 4280},
        {"http", "fd7a:115c:a1e0::1", 4280},
        {"http", "192.168.1.20", 4280}}},
      {"LanOnly", HostNetworkBinding::lanOnly, {{"http", "192.168.1.20", 4280}}},
      {"TailscaleOnly",
       HostNetworkBinding::tailscaleOnly,
       {{"https", "mac.tail1.ts.net", 443},
        {"http", "mac.tail1.ts.net", 4280},
        {"http", "100.100.1.2", 4280},
        {"http", "fd7a:115c:a1e0::1", 4280}}},
  };
  for (const auto& c : cases) {
    snapshot.bindMode = c.bindMode;
    auto payload = pairingQRCodePayload(snapshot);
    ASSERT_TRUE(payload.has_value()) << c.name;
    EXPECT_EQ(payload->endpoints, c.expected) << c.name;
  }

  // The same host in another letter case on the same port is one endpoint.
  snapshot.bindMode = HostNetworkBinding::all;
  // Public scheme and port now equal the running server's, so the tailnet name would yield the
  // same endpoint twice. One is kept, with the name's capitals as given.
  snapshot.publicPort = 4280;
  snapshot.publicScheme = "http";
  snapshot.networkInfo.tailscale.clear();
  snapshot.networkInfo.lan = {v4("192.168.1.20")};
  snapshot.networkInfo.tailscaleDNSName = "MAC.tail1.ts.net";
  auto payload = pairingQRCodePayload(snapshot);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->endpoints,
            (std::vector<PairingEndpointV1>{{"http", "MAC.tail1.ts.net", 4280}, {"http", "192.168.1.20", 4280}}));
}

// The repro: `--listen 127.0.0.1` on a machine whose LAN address is fd00::2.
// Everything handed out names what the listener accepts, as the console's
// link does, and never fd00::2 or a tailnet address nothing listens on.
TEST(ConnectLinks, NameOnlyAddressesTheListenerAccepts) {
  auto snapshot = runningSnapshot();
  const auto lan = v6("fd00::2"), lo4 = v4("127.0.0.1", "lo"), lo6 = v6("::1", "lo");
  const auto tailnet = v4("100.100.1.2", "tailscale0");
  // Loopback addresses are put in the LAN list as well, so the checks below also show that they
  // are filtered out of it.
  snapshot.networkInfo = {.all = {lan, lo4, lo6, tailnet},
                          .lan = {lan, lo4, lo6},
                          .tailscale = {tailnet},
                          .tailscaleDNSName = "mac.tail1.ts.net"};
  snapshot.listenAddress = "127.0.0.1";
  EXPECT_EQ(connectURL(snapshot), "https://127.0.0.1:4280/pair?code=123456&name=Lab%20box&fp=ab%3Acd");
  auto payload = pairingQRCodePayload(snapshot);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->endpoints, (std::vector<PairingEndpointV1>{{"https", "127.0.0.1", 4280}}));
  // The advertised info keeps just the address listened on, in the list of all addresses. The LAN
  // and tailnet lists and the DNS name come back empty.
  EXPECT_EQ(advertisedNetworkInfo(snapshot), (HostNetworkInfo{.all = {lo4}}));

  // The tailnet serve proxy reaches a loopback listener: its public endpoint
  // is served, the name at the listener's own port is not.
  snapshot.publicScheme = "https";
  snapshot.publicPort = 443;
  EXPECT_EQ(connectURL(snapshot), "https://mac.tail1.ts.net:443/pair?code=123456&name=Lab%20box&fp=ab%3Acd");
  payload = pairingQRCodePayload(snapshot);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->endpoints, (std::vector<PairingEndpointV1>{{"https", "mac.tail1.ts.net", 443}}));

  // On the LAN address only: that address, and no tailnet at all.
  snapshot.listenAddress = "fd00::2";
  // Without this the public tailnet endpoint from the step before would still be set.
  snapshot.publicScheme.reset();
  snapshot.publicPort.reset();
  EXPECT_EQ(connectURL(snapshot), "https://[fd00::2]:4280/pair?code=123456&name=Lab%20box&fp=ab%3Acd");
  payload = pairingQRCodePayload(snapshot);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->endpoints, (std::vector<PairingEndpointV1>{{"https", "fd00::2", 4280}}));

  // Everywhere: every kind, loopback never in the LAN or tailnet lists.
  snapshot.listenAddress = "::";
  EXPECT_EQ(connectURL(snapshot), "https://mac.tail1.ts.net:4280/pair?code=123456&name=Lab%20box&fp=ab%3Acd");
  payload = pairingQRCodePayload(snapshot);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->endpoints, (std::vector<PairingEndpointV1>{{"https", "mac.tail1.ts.net", 4280},
                                                                {"https", "100.100.1.2", 4280},
                                                                {"https", "fd00::2", 4280}}));
}

// A text that fails its check is dropped alone, without spoiling the rest. The name has a line
// break, the ID is 257 characters long and the fingerprint is blank, yet payload and link are
// still made from the code and the address.
TEST(ConnectLinks, UnsafeTextsAreLeftOutOfPayloadAndLink) {
  auto snapshot = runningSnapshot();
  snapshot.hostDisplayName = "evil\nname";
  snapshot.hostID = std::string(257, 'x');
  snapshot.serverFingerprint = "   ";
  auto payload = pairingQRCodePayload(snapshot);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->hostName, std::nullopt);
  EXPECT_EQ(payload->hostId, std::nullopt);
  EXPECT_EQ(payload->certificateFingerprint, std::nullopt);
  EXPECT_EQ(connectURL(snapshot), "https://192.168.1.20:4280/pair?code=123456");
}

TEST(ConnectLinks, PairingLinkFallsBackToConnectLinkWithoutEndpoints) {
  auto snapshot = runningSnapshot();
  snapshot.networkInfo = {};
  // Without endpoints there is no payload at all, not one with an empty list, and so no link
  // around it.
  EXPECT_EQ(pairingQRCodePayload(snapshot), std::nullopt);
  EXPECT_EQ(pairingQRCodeURL(snapshot), std::nullopt);
  // An address the caller names still gives a connect link.
  EXPECT_EQ(connectURL(snapshot, "localhost"), "https://localhost:4280/pair?code=123456&name=Lab%20box&fp=ab%3Acd");
}

TEST(ConnectLinks, StreamLinkLeavesThePairingCodeOut) {
  struct Case {
    const char* name;
    void (*change)(Values::Snapshot&);
    // With neither name nor fingerprint the link ends at /pair, without a question mark. Switching
    // pairing off still removes the link, although it carries no code.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"NameAndFingerprint", [](Values::Snapshot&) {}, "https://192.168.1.20:4280/pair?name=Lab%20box&fp=ab%3Acd"},
      {"OnlyFingerprint", [](Values::Snapshot& s) { s.hostDisplayName = " "; },
       "https://192.168.1.20:4280/pair?fp=ab%3Acd"},
      {"CodeAlone", [](Values::Snapshot& s) { s.hostDisplayName = ""; s.serverFingerprint.reset(); },
       "https://192.168.1.20:4280/pair"},
      {"PairingOff", [](Values::Snapshot& s) { s.pairingEnabled = false; }, std::nullopt},
  };
  for (const auto& c : cases) {
    auto snapshot = runningSnapshot();
    c.change(snapshot);
    const auto link = streamURL(snapshot);
    EXPECT_EQ(link, c.expected) << c.name;
    // Searches the whole link, so the code may not slip in under another parameter either.
    if (link) {
      EXPECT_EQ(link->find("123456"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessaran
