/*
 * Maps the pairing messages, the control-lock answer and the protocol answer to and from JSON.
 * Members read with get are required, while those read with optional may be missing and then stay
 * nullopt, so moving a member from one to the other changes which peers can still be understood.
 * Decode and encode spell their keys separately and must agree. The texts are carried as they are:
 * cleaning a code or name, checking a token and comparing versions are left to the caller.
 */
#include "models/pairing_messages.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

// Only the code and the device name are required. Decoding stops at the first failure, so when
// both are missing the error names pairingCode, which is read first.
PairRequest PairRequest::decode(const json::JsonReader& r) {
  PairRequest request;
  request.pairingCode = r.get<std::string>("pairingCode");
  request.deviceName = r.get<std::string>("deviceName");
  request.systemName = r.optional<std::string>("systemName");
  request.systemVersion = r.optional<std::string>("systemVersion");
  request.model = r.optional<std::string>("model");
  request.appVersion = r.optional<std::string>("appVersion");
  return request;
}

void PairRequest::encode(json::JsonWriter& w) const {
  w.set("pairingCode", pairingCode);
  w.set("deviceName", deviceName);
  w.set("systemName", systemName);
  w.set("systemVersion", systemVersion);
  w.set("model", model);
  w.set("appVersion", appVersion);
}

// The token alone makes a complete answer. The lifetime is in seconds: 2592000 is 30 days of 86400
// seconds.
PairResponse PairResponse::decode(const json::JsonReader& r) {
  PairResponse response;
  response.deviceToken = r.get<std::string>("deviceToken");
  response.serverCertificateFingerprint = r.optional<std::string>("serverCertificateFingerprint");
  response.expiresInSeconds = r.optional<std::int64_t>("expiresInSeconds");
  response.protocolVersion = r.optional<std::int64_t>("protocolVersion");
  response.minimumSupportedProtocolVersion = r.optional<std::int64_t>("minimumSupportedProtocolVersion");
  return response;
}

void PairResponse::encode(json::JsonWriter& w) const {
  w.set("deviceToken", deviceToken);
  w.set("serverCertificateFingerprint", serverCertificateFingerprint);
  w.set("expiresInSeconds", expiresInSeconds);
  w.set("protocolVersion", protocolVersion);
  w.set("minimumSupportedProtocolVersion", minimumSupportedProtocolVersion);
}

// Stricter than PairRequest: systemName, systemVersion and model must be present, so code that
// builds this record from a request has to settle on a text for each one the phone left out.
ClientDeviceInfo ClientDeviceInfo::decode(const json::JsonReader& r) {
  ClientDeviceInfo info;
  info.deviceName = r.get<std::string>("deviceName");
  info.systemName = r.get<std::string>("systemName");
  info.systemVersion = r.get<std::string>("systemVersion");
  info.model = r.get<std::string>("model");
  info.appVersion = r.optional<std::string>("appVersion");
  return info;
}

void ClientDeviceInfo::encode(json::JsonWriter& w) const {
  w.set("deviceName", deviceName);
  w.set("systemName", systemName);
  w.set("systemVersion", systemVersion);
  w.set("model", model);
  w.set("appVersion", appVersion);
}

// The device info is a nested object with its own required members, so a missing "model" inside it
// fails the whole request.
PairingStartRequest PairingStartRequest::decode(const json::JsonReader& r) {
  return {r.get<std::string>("clientPublicKey"), r.get<ClientDeviceInfo>("deviceInfo")};
}

void PairingStartRequest::encode(json::JsonWriter& w) const {
  w.set("clientPublicKey", clientPublicKey);
  w.set("deviceInfo", deviceInfo);
}

PairingStartResponse PairingStartResponse::decode(const json::JsonReader& r) {
  return {r.get<std::string>("pairingSessionID"), r.get<bool>("codeRequired")};
}

void PairingStartResponse::encode(json::JsonWriter& w) const {
  w.set("pairingSessionID", pairingSessionID);
  w.set("codeRequired", codeRequired);
}

// Both members are strings filled by position. Reordering them in the struct would still compile,
// but would put the code where the session ID belongs.
PairingConfirmRequest PairingConfirmRequest::decode(const json::JsonReader& r) {
  return {r.get<std::string>("pairingSessionID"), r.get<std::string>("code")};
}

void PairingConfirmRequest::encode(json::JsonWriter& w) const {
  w.set("pairingSessionID", pairingSessionID);
  w.set("code", code);
}

// Unlike PairResponse, the lifetime is required here and a refresh token comes with it; the two
// versions may still be absent.
PairingConfirmResponse PairingConfirmResponse::decode(const json::JsonReader& r) {
  PairingConfirmResponse response;
  response.authToken = r.get<std::string>("authToken");
  response.refreshToken = r.get<std::string>("refreshToken");
  response.expiresInSeconds = r.get<std::int64_t>("expiresInSeconds");
  response.protocolVersion = r.optional<std::int64_t>("protocolVersion");
  response.minimumSupportedProtocolVersion = r.optional<std::int64_t>("minimumSupportedProtocolVersion");
  return response;
}

void PairingConfirmResponse::encode(json::JsonWriter& w) const {
  w.set("authToken", authToken);
  w.set("refreshToken", refreshToken);
  w.set("expiresInSeconds", expiresInSeconds);
  w.set("protocolVersion", protocolVersion);
  w.set("minimumSupportedProtocolVersion", minimumSupportedProtocolVersion);
}

// This lease is in milliseconds, while the pairing lifetimes are in seconds: half a minute is
// 30000 here and 30 there.
ControlLockResponse ControlLockResponse::decode(const json::JsonReader& r) {
  return {r.get<std::string>("token"), r.get<std::int64_t>("expiresInMs")};
}

void ControlLockResponse::encode(json::JsonWriter& w) const {
  w.set("token", token);
  w.set("expiresInMs", expiresInMs);
}

// Both versions are required here, whereas the pairing responses let them be absent, so this
// record cannot express an unknown version.
ProtocolCompatibilityResponse ProtocolCompatibilityResponse::decode(const json::JsonReader& r) {
  ProtocolCompatibilityResponse response;
  response.protocolVersion = r.get<std::int64_t>("protocolVersion");
  response.minimumSupportedVersion = r.get<std::int64_t>("minimumSupportedVersion");
  response.features = r.get<std::vector<std::string>>("features");
  return response;
}

void ProtocolCompatibilityResponse::encode(json::JsonWriter& w) const {
  w.set("protocolVersion", protocolVersion);
  w.set("minimumSupportedVersion", minimumSupportedVersion);
  w.set("features", features);
}

}  // namespace tessaran
