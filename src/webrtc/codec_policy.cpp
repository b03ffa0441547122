/*
 * Decides which codecs a peer connection offers and in what order, and fills in its transport
 * settings. Two switches come from the environment, and the hardware-only switch first consults
 * the hardware one, so disabling hardware also turns hardware-only mode off. The ordering runs in
 * two passes over the same input: the preferred codecs are picked and sorted first, because the
 * RTX pass matches against the payload types they carry. Nothing is cached between calls.
 */
#include "webrtc/codec_policy.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/unicode/unicode.h"

namespace tessaran {
namespace {

bool environmentIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

// Sort rank, not a yes/no answer about the codec: 0 sorts ahead of 1. Names other than H264 get 0,
// so the rank only separates H264 entries. "42E01F" is lowercased and gives 0, "640c1f" gives 1,
// and a missing profile-level-id becomes an empty string, which also gives 1.
int nonBaselineH264(const RtcCodecCapability& capability) {
  if (unicode::asciiUppercased(capability.name) != "H264") return 0;
  auto found = capability.parameters.find("profile-level-id");
  auto profile = found == capability.parameters.end() ? std::string() : unicode::asciiLowercased(found->second);
  return profile.starts_with("42e0") || profile.starts_with("4200") ? 0 : 1;
}

std::int64_t payloadKey(const RtcCodecCapability& capability) {
  return capability.preferredPayloadType.value_or(std::numeric_limits<std::int64_t>::max());
}

// A missing payload type sorts after every present one, including the maximum.
bool payloadLess(const RtcCodecCapability& a, const RtcCodecCapability& b) {
  if (a.preferredPayloadType.has_value() != b.preferredPayloadType.has_value()) return a.preferredPayloadType.has_value();
  return payloadKey(a) < payloadKey(b);
}

}  // namespace

bool isHardwareCodecEnabled() { return !environmentIsOne("TESSARAN_DISABLE_HARDWARE_CODEC"); }

bool isHardwareCodecOnly() {
  if (!isHardwareCodecEnabled()) return false;
  return !environmentIsOne("TESSARAN_ALLOW_SOFTWARE_CODEC_FALLBACK");
}

std::vector<RtcCodecCapability> orderedCodecCapabilities(const std::vector<RtcCodecCapability>& capabilities,
                                                         const std::vector<std::string>& preferredNames) {
  std::vector<std::string> names;
  for (const auto& name : preferredNames) names.push_back(unicode::asciiUppercased(name));
  if (names.empty()) return {};
  // Index of the first matching preferred name, ignoring ASCII case; a result equal to
  // names.size() means the codec is not preferred. With {"H265", "H264"}, an "h264" capability
  // gets 1 and VP8 gets 2.
  auto position = [&](const RtcCodecCapability& capability) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), unicode::asciiUppercased(capability.name)) - names.begin());
  };

  std::vector<RtcCodecCapability> selected;
  for (const auto& capability : capabilities) {
    if (position(capability) < names.size()) selected.push_back(capability);
  }
  // Stable, so capabilities that tie on name, profile rank and payload type keep their input
  // order.
  std::stable_sort(selected.begin(), selected.end(), [&](const RtcCodecCapability& a, const RtcCodecCapability& b) {
    auto pa = position(a), pb = position(b);
    if (pa != pb) return pa < pb;
    int fa = nonBaselineH264(a), fb = nonBaselineH264(b);
    if (fa != fb) return fa < fb;
    return payloadLess(a, b);
  });

  // Payload types are kept as decimal text because apt is a string parameter: 96 becomes "96" and
  // matches only that exact text. Selected entries without a payload type add nothing here, so no
  // RTX entry can refer to them.
  std::vector<std::string> selectedPayloads;
  for (const auto& capability : selected) {
    if (capability.preferredPayloadType) selectedPayloads.push_back(std::to_string(*capability.preferredPayloadType));
  }
  std::vector<RtcCodecCapability> rtx;
  for (const auto& capability : capabilities) {
    if (unicode::asciiUppercased(capability.name) != "RTX") continue;
    auto apt = capability.parameters.find("apt");
    if (apt == capability.parameters.end()) continue;
    if (std::find(selectedPayloads.begin(), selectedPayloads.end(), apt->second) == selectedPayloads.end()) continue;
    rtx.push_back(capability);
  }
  std::stable_sort(rtx.begin(), rtx.end(), payloadLess);
  selected.insert(selected.end(), rtx.begin(), rtx.end());
  return selected;
}

// Assigns every field of the struct, so values the caller set beforehand are lost; make custom
// changes after this call.
void applyPeerConnectionDefaults(RtcConfiguration& configuration) {
  configuration.sdpSemantics = 1;
  configuration.bundlePolicy = 2;
  configuration.rtcpMuxPolicy = 1;
  configuration.tcpCandidatePolicy = 1;
  configuration.candidateNetworkPolicy = 0;
  configuration.continualGatheringPolicy = 0;
  configuration.enableDscp = true;
  configuration.iceCandidatePoolSize = 0;
  configuration.rtcpVideoReportIntervalMs = 250;
  configuration.disableLinkLocalNetworks = true;
}

}  // namespace tessaran
