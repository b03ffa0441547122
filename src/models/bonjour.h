// bonjour.h: the vocabulary of host discovery.
//
// TessaranBonjour holds the DNS-SD service type and the domains under which a
// host advertises itself and a client browses. BonjourEscapes turns the
// decimal escapes of a DNS-SD service name back into text. DiscoveredHost is
// one host found by browsing, with what its TXT record advertised, and
// HostDiscoveryUpdate one report of a browse.
// Values and pure functions only; use them from any thread.
//
//   TessaranBonjour::normalizedDomain("Tessaran.Internal") == "tessaran.internal."
//   BonjourEscapes::unescape(R"(Studio\032Mac)") == "Studio Mac"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran {

struct TessaranBonjour {
  static constexpr std::string_view serviceType = "_tessaran._tcp";
  static constexpr std::string_view domain = "local.";
  static constexpr std::string_view wideAreaDomain = "tessaran.internal.";
  static constexpr std::array<std::string_view, 2> browseDomains{domain, wideAreaDomain};

  // Trimmed, lower-cased and ending in "."; absent, blank and "local" give "local.".
  static std::string normalizedDomain(std::optional<std::string_view> domain);
};

struct BonjourEscapes {
  // Replaces every "\DDD" (three ASCII digits, at most 255) by the byte it
  // names. DNS-SD escapes a UTF-8 name byte by byte, so a run of consecutive
  // escapes is read as UTF-8 when its bytes are valid UTF-8, and otherwise as
  // one Latin-1 character per byte ("\233" alone gives "é"). A backslash that
  // starts no such escape stays in the text.
  static std::string unescape(std::string_view serviceName);
};

struct DiscoveredHost {
  // serviceName + "." + serviceType + domain + host + port, computed once on
  // construction; later changes to the fields leave it as it was.
  std::string id;
  std::string serviceName;
  std::string serviceType;
  std::string domain;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> displayName;
  std::optional<std::string> lanHost;
  std::optional<std::string> tailnetDNS;
  std::optional<std::string> tailnetIPv4;
  std::optional<std::string> tailnetIPv6;
  std::optional<std::string> publicScheme;
  std::optional<std::int64_t> publicPort;
  std::optional<bool> tlsEnabled;
  std::optional<std::string> fingerprint;
  std::optional<std::string> bindMode;

  DiscoveredHost(std::string serviceName, std::string serviceType, std::string domain,
                 std::optional<std::string> host = std::nullopt, std::optional<std::int64_t> port = std::nullopt,
                 std::optional<std::string> displayName = std::nullopt,
                 std::optional<std::string> lanHost = std::nullopt,
                 std::optional<std::string> tailnetDNS = std::nullopt,
                 std::optional<std::string> tailnetIPv4 = std::nullopt,
                 std::optional<std::string> tailnetIPv6 = std::nullopt,
                 std::optional<std::string> publicScheme = std::nullopt,
                 std::optional<std::int64_t> publicPort = std::nullopt, std::optional<bool> tlsEnabled = std::nullopt,
                 std::optional<std::string> fingerprint = std::nullopt,
                 std::optional<std::string> bindMode = std::nullopt);

  bool operator==(const DiscoveredHost&) const = default;
};

struct HostDiscoveryUpdate {
  // In the browser's order.
  std::vector<DiscoveredHost> hosts;
  std::optional<std::string> errorMessage;

  bool operator==(const HostDiscoveryUpdate&) const = default;
};

}  // namespace tessaran
