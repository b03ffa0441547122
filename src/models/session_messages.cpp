/*
 * Maps the session request and response records to and from JSON objects, one key per field. Each
 * decode fills a fresh record from a reader and each encode hands the same fields to a writer
 * under the same keys. The key strings are repeated in both directions and the compiler cannot
 * match them up, so a renamed or added field must be changed in both.
 */
#include "models/session_messages.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

SessionICEServer SessionICEServer::withURL(std::string url, std::optional<std::string> username,
                                           std::optional<std::string> credential) {
  // The inner braces build a one-element URL list. The values fill the members in declaration
  // order, and username and credential share a type, so swapping them would still compile.
  return {{std::move(url)}, std::move(username), std::move(credential)};
}

SessionICEServer SessionICEServer::decode(const json::JsonReader& r) {
  SessionICEServer server;
  server.urls = r.get<std::vector<std::string>>("urls");
  server.username = r.optional<std::string>("username");
  server.credential = r.optional<std::string>("credential");
  return server;
}

void SessionICEServer::encode(json::JsonWriter& w) const {
  w.set("urls", urls);
  w.set("username", username);
  w.set("credential", credential);
}

SessionCreateRequest SessionCreateRequest::decode(const json::JsonReader& r) {
  SessionCreateRequest request;
  request.mode = r.get<std::string>("mode");
  request.quality = r.get<std::string>("quality");
  request.fps = r.get<std::int64_t>("fps");
  // The member stays optional so that a client that sent no preference can be told apart from one
  // that asked for automatic.
  request.resolution = r.optional<SessionResolutionPreference>("resolution");
  return request;
}

void SessionCreateRequest::encode(json::JsonWriter& w) const {
  w.set("mode", mode);
  w.set("quality", quality);
  w.set("fps", fps);
  w.set("resolution", resolution);
}

// Carries no mode: an update can express only quality, frame rate and resolution.
SessionUpdateRequest SessionUpdateRequest::decode(const json::JsonReader& r) {
  SessionUpdateRequest request;
  request.quality = r.get<std::string>("quality");
  request.fps = r.get<std::int64_t>("fps");
  request.resolution = r.optional<SessionResolutionPreference>("resolution");
  return request;
}

void SessionUpdateRequest::encode(json::JsonWriter& w) const {
  w.set("quality", quality);
  w.set("fps", fps);
  w.set("resolution", resolution);
}

SessionCreateResponse SessionCreateResponse::decode(const json::JsonReader& r) {
  SessionCreateResponse response;
  response.sessionId = r.get<std::string>("sessionId");
  response.udid = r.get<std::string>("udid");
  response.mode = r.get<std::string>("mode");
  response.signalingUrl = r.get<std::string>("signalingUrl");
  response.expiresAt = r.optional<Date>("expiresAt");
  // The optional wraps the whole list, so a missing list and an empty one remain different values
  // and compare unequal.
  response.iceServers = r.optional<std::vector<SessionICEServer>>("iceServers");
  return response;
}

void SessionCreateResponse::encode(json::JsonWriter& w) const {
  w.set("sessionId", sessionId);
  w.set("udid", udid);
  w.set("mode", mode);
  w.set("signalingUrl", signalingUrl);
  w.set("expiresAt", expiresAt);
  w.set("iceServers", iceServers);
}

SessionUpdateResponse SessionUpdateResponse::decode(const json::JsonReader& r) {
  SessionUpdateResponse response;
  response.sessionId = r.get<std::string>("sessionId");
  response.appliedFps = r.get<std::int64_t>("appliedFps");
  // The two limits are independent optionals, so either can be reported without the other.
  response.appliedMaxDimension = r.optional<std::int64_t>("appliedMaxDimension");
  response.appliedMaxBitrateBps = r.optional<std::int64_t>("appliedMaxBitrateBps");
  return response;
}

void SessionUpdateResponse::encode(json::JsonWriter& w) const {
  w.set("sessionId", sessionId);
  w.set("appliedFps", appliedFps);
  w.set("appliedMaxDimension", appliedMaxDimension);
  w.set("appliedMaxBitrateBps", appliedMaxBitrateBps);
}

StreamStartResponse StreamStartResponse::decode(const json::JsonReader& r) {
  // Aggregate initialisation follows the order in which the struct declares its members. All three
  // are strings, so reordering the declaration without this line would silently put values in the
  // wrong fields.
  return {r.get<std::string>("streamID"), r.get<std::string>("udid"), r.get<std::string>("signalingPath")};
}

void StreamStartResponse::encode(json::JsonWriter& w) const {
  w.set("streamID", streamID);
  w.set("udid", udid);
  w.set("signalingPath", signalingPath);
}

}  // namespace tessaran
