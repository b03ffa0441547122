// codec_policy.h: the codec switches read from the environment, the ordering
// of codec capabilities for a transceiver, and the transport settings every
// new peer connection starts with.
//
// The switches are read at every call and only the exact value "1" counts:
//   TESSARAN_DISABLE_HARDWARE_CODEC=1         isHardwareCodecEnabled() false (and only-mode off)
//   TESSARAN_ALLOW_SOFTWARE_CODEC_FALLBACK=1  isHardwareCodecOnly() false (SDP rewrite reorders)
//
//   auto ordered = orderedCodecCapabilities(capabilities, {"H264", "H265"});
//   RtcConfiguration configuration;
//   applyPeerConnectionDefaults(configuration);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaran {

struct RtcCodecCapability {
  std::string name;  // H264, H265, VP8, rtx, red...
  std::optional<std::int64_t> preferredPayloadType;
  std::map<std::string, std::string> parameters;  // "profile-level-id", "apt", ...
  bool operator==(const RtcCodecCapability&) const = default;
};

// The peer-connection settings applyPeerConnectionDefaults writes, with the
// framework's numeric values.
struct RtcConfiguration {
  int sdpSemantics = 0;               // 1 unified plan
  int bundlePolicy = 0;               // 2 max bundle
  int rtcpMuxPolicy = 0;              // 1 require
  int tcpCandidatePolicy = 0;         // 1 disabled
  int candidateNetworkPolicy = 0;     // 0 all networks
  int continualGatheringPolicy = 0;   // 0 gather once
  bool enableDscp = false;
  int iceCandidatePoolSize = 0;
  int rtcpVideoReportIntervalMs = 0;
  bool disableLinkLocalNetworks = false;
  bool operator==(const RtcConfiguration&) const = default;
};

bool isHardwareCodecEnabled();
bool isHardwareCodecOnly();

// The preferred capabilities (by name position, baseline H264 first, then
// payload type; a missing payload type last), then the RTX capabilities whose
// apt names a selected payload type. Empty when nothing is preferred.
std::vector<RtcCodecCapability> orderedCodecCapabilities(const std::vector<RtcCodecCapability>& capabilities,
                                                         const std::vector<std::string>& preferredNames);

void applyPeerConnectionDefaults(RtcConfiguration& configuration);

}  // namespace tessaran
