// host_descriptors.h: how a host describes itself to its clients.
//
// HostInfoV1 is the body of `GET /v1/host`; the runtime fills it and the
// server encodes it. HostXcodeInfo doubles as the host's record of the Xcode
// it resolved. HostInfo/HostCapabilities are an older, unversioned
// description kept in the shared vocabulary.
// Values only; copy them freely between threads.
//
//   HostInfoV1 info{hostId, name, "0.1", {"macOS", "15.2"}, {"/Applications/Xcode.app", "16.2"}, {true, true, true}};
//   std::string body = json::encodeText(info, {.escapeSlashes = true});
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json_fwd.h"

namespace tessaran {

struct HostOSInfo {
  std::string name;
  std::string version;

  bool operator==(const HostOSInfo&) const = default;
  static HostOSInfo decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct HostXcodeInfo {
  // Where the Xcode in use lives.
  std::string path;
  std::string version;

  bool operator==(const HostXcodeInfo&) const = default;
  static HostXcodeInfo decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct HostFeatures {
  bool webrtc = false;
  bool websocketVideo = false;
  bool touchInjection = false;

  bool operator==(const HostFeatures&) const = default;
  static HostFeatures decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct HostInfoV1 {
  std::string hostId;
  std::string name;
  std::string appVersion;
  HostOSInfo os;
  HostXcodeInfo xcode;
  HostFeatures features;

  bool operator==(const HostInfoV1&) const = default;
  static HostInfoV1 decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct HostCapabilities {
  bool supportsWebRTC = false;
  bool supportsDataChannel = false;
  bool supportsThumbnails = false;
  bool supportsSimctlControl = false;
  std::optional<std::int64_t> maxSimultaneousStreams;
  // Absent is a third state: the host did not say.
  std::optional<bool> supportsPairingQRCode;

  bool operator==(const HostCapabilities&) const = default;
  static HostCapabilities decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct HostInfo {
  std::string name;
  std::string version;
  HostCapabilities capabilities;
  std::optional<std::int64_t> pairedClientsCount;

  bool operator==(const HostInfo&) const = default;
  static HostInfo decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

}  // namespace tessaran
