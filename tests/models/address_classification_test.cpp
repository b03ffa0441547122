/*
 * Tables of host texts check two classifiers: one for hosts on the local network, one for
 * Tailscale names and addresses. Most address cases sit on the first or last address of a range or
 * just outside it, where a wrong prefix length would show. The Tailscale checks also accept ports,
 * brackets and whole URLs, while the local check takes a bare or bracketed host and refuses a
 * port.
 */
#include <gtest/gtest.h>

#include "models/address_classification.h"

namespace tessaran {
namespace {

// Shared by several tests, so the meaning of expected depends on the function under test; name is
// printed when a row fails.
struct Case {
  const char* name;
  const char* host;
  bool expected;
};

TEST(LocalNetworkHost, Classification) {
  // 172.16/12 fixes the top four bits of the second octet, so it runs from 16 to 31, and 172.15
  // and 172.32 fall outside. fe80::/10 fixes ten bits and so reaches up to febf, while fec0 is the
  // first group past it. For names, "local" has to be the last label with another one before it;
  // case, outer whitespace and a trailing dot do not matter.
  const Case cases[] = {
      {"localhost in capitals", "LOCALHOST", true},
      {".local name with trailing dot", "Studio-Mac.Local.", true},
      {"surrounding whitespace", " \tmac.local\n", true},
      {"loopback IPv4", "127.0.0.1", true},
      {"10/8", "10.255.0.3", true},
      {"last address of 172.16/12", "172.31.255.255", true},
      {"first address of 172.16/12", "172.16.0.0", true},
      {"169.254/16", "169.254.12.34", true},
      {"192.168/16", "192.168.1.1", true},
      {"unbracketed fe80::/10", "fe80::1", true},
      {"top of fe80::/10", "[febf::1]", true},
      {"bracketed fc00::/7", "[fd12:3456::1]", true},
      {"bracketed loopback", "[::1]", true},
      {"first address after 172.16/12", "172.32.0.0", false},
      {"just below 172.16/12", "172.15.255.255", false},
      {"169.253/16", "169.253.1.1", false},
      {"public IPv4", "8.8.8.8", false},
      {"tailnet IPv4 is not local", "100.64.0.1", false},
      {"site-local fec0::/10", "[fec0::1]", false},
      {"global IPv6", "[2001:db8::1]", false},
      {"unspecified IPv6", "[::]", false},
      {"ordinary name", "example.com", false},
      {"local as a plain word", "local", false},
      {"local inside a name", "local.example.com", false},
      {"with a port", "mac.local:4280", false},
      {"empty", "", false},
      {"blank", "  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalNetworkHost::isLocalNetworkHost(c.host), c.expected) << c.name;
}

TEST(TailscaleHost, NormalizedHost) {
  // An empty expected text means the input was refused. Otherwise scheme, port, path, query,
  // brackets, outer whitespace and a final dot are removed, but the case is kept, as
  // "Mac.Tail1.ts.net" shows. A user part refuses the whole URL instead of being cut off, and so
  // does a colon followed by nothing or by a non-digit.
  const std::pair<const char*, const char*> cases[] = {
      {"mac.tail1.ts.net:4280", "mac.tail1.ts.net"},
      {"100.64.0.1:443", "100.64.0.1"},
      {"[fd7a:115c:a1e0::1]:4280", "fd7a:115c:a1e0::1"},
      {"[fd7a:115c:a1e0::1]", "fd7a:115c:a1e0::1"},
      {"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::1"},
      {"https://Mac.Tail1.ts.net:4280/v1/host?x=1", "Mac.Tail1.ts.net"},
      {"http://[fd7a:115c:a1e0::1]:80/", "fd7a:115c:a1e0::1"},
      {"  mac.ts.net.  ", "mac.ts.net"},
      {"mac.ts.net:\u0664\u0662", "mac.ts.net"},  // Arabic-Indic digits are numeric
      {"mac:4280", ""},                           // single label keeps its port
      {"mac.ts.net:", ""},
      {"mac.ts.net:42a", ""},
      {"https://user@mac.ts.net/", ""},
      {"https://user:pw@mac.ts.net/", ""},
      {"https:///path", ""},
      {"not a url://mac.ts.net", ""},
      {"mac .ts.net", ""},
      {"[fd7a::1]x", ""},
      {"", ""},
  };
  for (auto [input, expected] : cases) EXPECT_EQ(TailscaleHost::normalizedHost(input), expected) << input;
}

TEST(TailscaleHost, MagicDNSName) {
  // The suffix needs a label in front of it and has to end the name, so "ts.net" alone and
  // "ts.net.example.com" both fail. Port, path and case are dealt with before the suffix is
  // compared.
  const Case cases[] = {
      {"URL with scheme, port and path", "https://mac.tail1234.ts.net:4280/v1/host", true},
      {"capitals and trailing dot", "MAC.TAIL1234.TS.NET.", true},
      {"with a port", "mac.tail1234.ts.net:4280", true},
      {"bare suffix", "ts.net", false},
      {"suffix with leading dot", ".ts.net", false},
      {"URL with a user part", "https://me@mac.tail1234.ts.net/", false},
      {"other domain", "mac.ts.network", false},
      {"suffix inside", "ts.net.example.com", false},
      {"tailnet address", "100.64.0.1", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TailscaleHost::isMagicDNSName(c.host), c.expected) << c.name;
}

TEST(TailscaleHost, TailnetAddress) {
  const Case cases[] = {
      {"first address", "100.64.0.0", true},
      {"last address", "100.127.255.255", true},
      {"first address with port", "100.64.0.0:4280", true},
      {"last address with port", "100.127.255.255:443", true},
      {"bracketed IPv6 with port", "[fd7a:115c:a1e0:ab12::1]:4280", true},
      {"unbracketed IPv6", "fd7a:115c:a1e0::53", true},
      {"URL", "https://100.100.100.100/", true},
      {"just below", "100.63.255.255", false},
      {"just above", "100.128.0.0", false},
      {"IPv6 outside the /48", "fd7a:115c:a1e1::1", false},
      {"private IPv4", "10.0.0.1", false},
      {"MagicDNS name", "mac.tail1.ts.net", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TailscaleHost::isTailnetAddress(c.host), c.expected) << c.name;
}

TEST(TailscaleHost, EitherNameOrAddress) {
  EXPECT_TRUE(TailscaleHost::isTailscaleHost("mac.tail1.ts.net"));
  EXPECT_TRUE(TailscaleHost::isTailscaleHost("[fd7a:115c:a1e0::1]:4280"));
  EXPECT_TRUE(TailscaleHost::isTailscaleHost("100.101.102.103"));
  EXPECT_FALSE(TailscaleHost::isTailscaleHost("192.168.1.2"));
  EXPECT_FALSE(TailscaleHost::isTailscaleHost("mac.local"));
  // The ending matches, but the space makes the text no valid host, so it must be refused before
  // the suffix counts.
  EXPECT_FALSE(TailscaleHost::isTailscaleHost("mac tail.ts.net"));
}

}  // namespace
}  // namespace tessaran
