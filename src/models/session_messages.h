// session_messages.h: the bodies that create and reconfigure a streaming
// session over the HTTP API, and the ICE servers handed to a new session.
//
//   POST /v1/simulators/{udid}/sessions   SessionCreateRequest -> SessionCreateResponse
//   POST /v1/sessions/{id}/config         SessionUpdateRequest -> SessionUpdateResponse
//
// The records check types only: trimming and lowercasing "mode", folding the
// quality name and clamping "fps" belong to the server and the session
// manager. SessionICEServer is also the JSON form of the stored custom ICE
// list and of the ICE server objects in Cloudflare's TURN credential answer.
// Its `credential` (and a TURN `username`) are secrets: never log them.
// Values only; copy them freely between threads.
//
//   auto request = json::decodeText<SessionCreateRequest>(R"({"mode":"webrtc","quality":"high","fps":30})");
//   request.resolution == std::nullopt  // same effect as automatic
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"

namespace tessaran {

struct SessionICEServer {
  // One or more STUN/TURN URLs of one server; always a JSON array on the wire.
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  // A server reached at one URL.
  static SessionICEServer withURL(std::string url, std::optional<std::string> username = std::nullopt,
                                  std::optional<std::string> credential = std::nullopt);

  bool operator==(const SessionICEServer&) const = default;
  static SessionICEServer decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// The cap on the capture's larger dimension that a client asks for.
enum class SessionResolutionPreference {
  automatic,  // what the quality preset gives
  cap1600,
  cap1920,
  native,  // no cap: the simulator's own resolution
};
template <>
struct RawEnumTable<SessionResolutionPreference> {
  static constexpr std::array entries{
      RawCase{SessionResolutionPreference::automatic, "automatic"},
      RawCase{SessionResolutionPreference::cap1600, "cap1600"},
      RawCase{SessionResolutionPreference::cap1920, "cap1920"},
      RawCase{SessionResolutionPreference::native, "native"},
  };
};

struct SessionCreateRequest {
  // The host accepts only "webrtc" (after trimming and lowercasing).
  std::string mode;
  // A quality preset name, compared case-insensitively by the session manager.
  std::string quality;
  std::int64_t fps = 0;
  // Absent has the effect of `automatic`.
  std::optional<SessionResolutionPreference> resolution;

  bool operator==(const SessionCreateRequest&) const = default;
  static SessionCreateRequest decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SessionUpdateRequest {
  std::string quality;
  std::int64_t fps = 0;
  std::optional<SessionResolutionPreference> resolution;

  bool operator==(const SessionUpdateRequest&) const = default;
  static SessionUpdateRequest decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SessionCreateResponse {
  std::string sessionId;
  std::string udid;
  std::string mode;
  // A path relative to the host's base address: "/v1/sessions/<id>/signal".
  std::string signalingUrl;
  std::optional<Date> expiresAt;
  // Absent when the host has no ICE servers; a present empty list is written as [].
  std::optional<std::vector<SessionICEServer>> iceServers;

  bool operator==(const SessionCreateResponse&) const = default;
  static SessionCreateResponse decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SessionUpdateResponse {
  std::string sessionId;
  std::int64_t appliedFps = 0;
  // Pixels.
  std::optional<std::int64_t> appliedMaxDimension;
  // Bits per second.
  std::optional<std::int64_t> appliedMaxBitrateBps;

  bool operator==(const SessionUpdateResponse&) const = default;
  static SessionUpdateResponse decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// Note the key spellings "streamID" and "signalingPath", unlike the session records.
struct StreamStartResponse {
  std::string streamID;
  std::string udid;
  std::string signalingPath;

  bool operator==(const StreamStartResponse&) const = default;
  static StreamStartResponse decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

}  // namespace tessaran
