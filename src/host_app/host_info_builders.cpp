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

}  // namespace tessaran
