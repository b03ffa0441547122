// host_info_builders.h: the host's description of itself, as the server
// hands it to clients (GET /v1/host), and the values of its DNS-SD
// advertisement, built from what the runtime resolved at start, the host's
// current addresses, and what the build and the machine say.
//
// Pure apart from HostPlatformDescription::current(), which reads the build's
// version and /etc/os-release once per call. Any thread.
//
//   HostInfoV1 info = makeHostInfo(identity.hostID, "build-box", xcodePath, xcodeVersion);
//   HostBonjourInfo txt = makeBonjourInfo("build-box", network.lan, network.tailscale,
//                                         network.tailscaleDNSName, std::nullopt, std::nullopt);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_core/host_network.h"
#include "host_services/host_bonjour_info.h"
#include "models/host_descriptors.h"

namespace tessaran {

// What the application knows of itself and of the machine it runs on.
struct HostPlatformDescription {
  // The version the build stamped into the program; nothing when it has none.
  std::optional<std::string> appShortVersion;
  HostOSInfo os;

  static HostPlatformDescription current();
};

// The version reported when the build gave none.
inline constexpr std::string_view kFallbackAppVersion = "0.1";

// hostId and name as given; appVersion the build's version or "0.1"; os the
// machine's; xcode as given; every feature flag true.
HostInfoV1 makeHostInfo(std::string hostID, std::string name, std::string xcodePath, std::string xcodeVersion,
                        const HostPlatformDescription& platform = HostPlatformDescription::current());

// displayName as given; lanHost the first IPv4 LAN address, else the first
// IPv6 one; the first IPv4 and the first IPv6 tailnet address; the tailnet
// name, public scheme and port as given ("first" in list order).
HostBonjourInfo makeBonjourInfo(std::string displayName, const std::vector<HostNetworkAddress>& lan,
                                const std::vector<HostNetworkAddress>& tailscale,
                                std::optional<std::string> tailnetDNS, std::optional<std::string> publicScheme,
                                std::optional<std::uint16_t> publicPort);

}  // namespace tessaran
