/*
 * Maps the host's self-descriptions to JSON objects and back, one decode and encode pair per
 * record. The larger records hold smaller ones as nested objects, which are read and written as
 * single members. The key texts in each pair must stay identical, or a record written here could
 * not be read back.
 */
#include "models/host_descriptors.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

HostOSInfo HostOSInfo::decode(const json::JsonReader& r) {
  // Filled by position, so the reads must follow the order in which the fields are declared. Both
  // are strings: swapping them would still compile. Braces also evaluate left to right, so a
  // missing name is reported before a missing version.
  return {r.get<std::string>("name"), r.get<std::string>("version")};
}

void HostOSInfo::encode(json::JsonWriter& w) const {
  w.set("name", name);
  w.set("version", version);
}

HostXcodeInfo HostXcodeInfo::decode(const json::JsonReader& r) {
  return {r.get<std::string>("path"), r.get<std::string>("version")};
}

void HostXcodeInfo::encode(json::JsonWriter& w) const {
  w.set("path", path);
  w.set("version", version);
}

HostFeatures HostFeatures::decode(const json::JsonReader& r) {
  // Three flags of one type, again matched by position only; a flag inserted in the struct has to
  // be inserted at the same place here.
  return {r.get<bool>("webrtc"), r.get<bool>("websocketVideo"), r.get<bool>("touchInjection")};
}

void HostFeatures::encode(json::JsonWriter& w) const {
  w.set("webrtc", webrtc);
  w.set("websocketVideo", websocketVideo);
  w.set("touchInjection", touchInjection);
}

HostInfoV1 HostInfoV1::decode(const json::JsonReader& r) {
  HostInfoV1 info;
  info.hostId = r.get<std::string>("hostId");
  info.name = r.get<std::string>("name");
  info.appVersion = r.get<std::string>("appVersion");
  // The nested descriptions are required as well, so a body without "os", "xcode" or "features"
  // fails as a whole instead of keeping default values.
  info.os = r.get<HostOSInfo>("os");
  info.xcode = r.get<HostXcodeInfo>("xcode");
  info.features = r.get<HostFeatures>("features");
  return info;
}

void HostInfoV1::encode(json::JsonWriter& w) const {
  w.set("hostId", hostId);
  w.set("name", name);
  w.set("appVersion", appVersion);
  w.set("os", os);
  w.set("xcode", xcode);
  w.set("features", features);
}

HostCapabilities HostCapabilities::decode(const json::JsonReader& r) {
  HostCapabilities capabilities;
  capabilities.supportsWebRTC = r.get<bool>("supportsWebRTC");
  capabilities.supportsDataChannel = r.get<bool>("supportsDataChannel");
  capabilities.supportsThumbnails = r.get<bool>("supportsThumbnails");
  capabilities.supportsSimctlControl = r.get<bool>("supportsSimctlControl");
  // These two may be missing, unlike the four flags above. An absent limit stays empty and does
  // not become 0, so readers must handle "not stated" separately.
  capabilities.maxSimultaneousStreams = r.optional<std::int64_t>("maxSimultaneousStreams");
  capabilities.supportsPairingQRCode = r.optional<bool>("supportsPairingQRCode");
  return capabilities;
}

void HostCapabilities::encode(json::JsonWriter& w) const {
  w.set("supportsWebRTC", supportsWebRTC);
  w.set("supportsDataChannel", supportsDataChannel);
  w.set("supportsThumbnails", supportsThumbnails);
  w.set("supportsSimctlControl", supportsSimctlControl);
  w.set("maxSimultaneousStreams", maxSimultaneousStreams);
  w.set("supportsPairingQRCode", supportsPairingQRCode);
}

HostInfo HostInfo::decode(const json::JsonReader& r) {
  HostInfo info;
  info.name = r.get<std::string>("name");
  info.version = r.get<std::string>("version");
  info.capabilities = r.get<HostCapabilities>("capabilities");
  // Optional for the same reason: an empty count means the host gave none, which differs from a
  // count of 0 paired clients.
  info.pairedClientsCount = r.optional<std::int64_t>("pairedClientsCount");
  return info;
}

void HostInfo::encode(json::JsonWriter& w) const {
  w.set("name", name);
  w.set("version", version);
  w.set("capabilities", capabilities);
  w.set("pairedClientsCount", pairedClientsCount);
}

}  // namespace tessaran
