/*
 * Turns values the caller has already resolved into the two descriptions the host gives of itself.
 * Both builders copy or move their arguments into a result and keep nothing between calls. Version
 * and OS data come in through HostPlatformDescription, so a caller that passes its own gets a
 * result independent of the build and the machine.
 */
#include "host_app/host_info_builders.h"

#include "host_app/build_info.h"
#include "host_app/os_release.h"

namespace tessaran {

HostPlatformDescription HostPlatformDescription::current() {
  return HostPlatformDescription{buildAppVersion(), currentOSInfo()};
}

HostInfoV1 makeHostInfo(std::string hostID, std::string name, std::string xcodePath, std::string xcodeVersion,
                        const HostPlatformDescription& platform) {
  return HostInfoV1{
      .hostId = std::move(hostID),
      .name = std::move(name),
      .appVersion = platform.appShortVersion.value_or(std::string(kFallbackAppVersion)),
      .os = platform.os,
      .xcode = HostXcodeInfo{std::move(xcodePath), std::move(xcodeVersion)},
      .features = HostFeatures{.webrtc = true, .websocketVideo = true, .touchInjection = true},
  };
}

namespace {

// Gives nothing for an empty list or one without that family, so the matching field stays absent.
std::optional<std::string> firstAddress(const std::vector<HostNetworkAddress>& addresses, HostIPFamily family) {
  for (const auto& address : addresses) {
    if (address.family == family) return address.address;
  }
  return std::nullopt;
}

}  // namespace

HostBonjourInfo makeBonjourInfo(std::string displayName, const std::vector<HostNetworkAddress>& lan,
                                const std::vector<HostNetworkAddress>& tailscale,
                                std::optional<std::string> tailnetDNS, std::optional<std::string> publicScheme,
                                std::optional<std::uint16_t> publicPort) {
  auto lanHost = firstAddress(lan, HostIPFamily::ipv4);
  if (!lanHost) lanHost = firstAddress(lan, HostIPFamily::ipv6);
  // The tailnet addresses fill separate fields, so neither family replaces the other. The port is
  // widened to int, and an absent one stays absent instead of becoming 0.
  return HostBonjourInfo{
      .displayName = std::move(displayName),
      .lanHost = std::move(lanHost),
      .tailnetDNS = std::move(tailnetDNS),
      .tailnetIPv4 = firstAddress(tailscale, HostIPFamily::ipv4),
      .tailnetIPv6 = firstAddress(tailscale, HostIPFamily::ipv6),
      .publicScheme = std::move(publicScheme),
      .publicPort = publicPort ? std::optional<int>(*publicPort) : std::nullopt,
  };
}

}  // namespace tessaran
