// host_info_builders.h: the host's description of itself, as the server
// hands it to clients (GET /v1/host), built from what the runtime resolved at
// start and what the build and the machine say.
//
// Pure apart from HostPlatformDescription::current(), which reads the build's
// version and /etc/os-release once per call. Any thread.
//
//   HostInfoV1 info = makeHostInfo(identity.hostID, "build-box", xcodePath, xcodeVersion);
#pragma once

#include <optional>
#include <string>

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

}  // namespace tessaran
