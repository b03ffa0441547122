// pairing_messages.h: the bodies of pairing (`POST /v1/pair`), of the
// control-lock answer and of the protocol query, and the protocol versions
// the host advertises.
//
// PairRequest/PairResponse are the one-step pairing the server serves; the
// two-step PairingStart*/PairingConfirm* messages belong to the shared
// vocabulary only. Records carry tokens (`deviceToken`, `authToken`,
// `refreshToken`, the lock `token`) in the clear because they are the wire
// form: never log them or put them into an error text.
// Values only; copy them freely between threads.
//
//   PairResponse reply{.deviceToken = token, .expiresInSeconds = 2592000,
//                      .protocolVersion = TessaranProtocol::currentVersion,
//                      .minimumSupportedProtocolVersion = TessaranProtocol::minimumSupportedVersion};
//   std::string body = json::encodeText(reply, {.escapeSlashes = true});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_fwd.h"

namespace tessaran {

namespace TessaranProtocol {
// The protocol version that the host speaks.
inline constexpr std::int64_t currentVersion = 1;
// The oldest protocol version that the host still supports.
inline constexpr std::int64_t minimumSupportedVersion = 1;
}  // namespace TessaranProtocol

struct PairRequest {
  // As the user typed it; the server sanitises it, not the record.
  std::string pairingCode;
  std::string deviceName;
  std::optional<std::string> systemName;
  std::optional<std::string> systemVersion;
  std::optional<std::string> model;
  std::optional<std::string> appVersion;

  bool operator==(const PairRequest&) const = default;
  static PairRequest decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct PairResponse {
  // The bearer token the device presents from now on.
  std::string deviceToken;
  std::optional<std::string> serverCertificateFingerprint;
  std::optional<std::int64_t> expiresInSeconds;
  // An older host sends neither version; both then stay absent.
  std::optional<std::int64_t> protocolVersion;
  std::optional<std::int64_t> minimumSupportedProtocolVersion;

  bool operator==(const PairResponse&) const = default;
  static PairResponse decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// A paired device as the pairing store keeps it. Unlike PairRequest, the
// system and model fields are required here.
struct ClientDeviceInfo {
  std::string deviceName;
  std::string systemName;
  std::string systemVersion;
  std::string model;
  std::optional<std::string> appVersion;

  bool operator==(const ClientDeviceInfo&) const = default;
  static ClientDeviceInfo decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct PairingStartRequest {
  // Opaque to the record.
  std::string clientPublicKey;
  ClientDeviceInfo deviceInfo;

  bool operator==(const PairingStartRequest&) const = default;
  static PairingStartRequest decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct PairingStartResponse {
  std::string pairingSessionID;
  bool codeRequired = false;

  bool operator==(const PairingStartResponse&) const = default;
  static PairingStartResponse decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct PairingConfirmRequest {
  std::string pairingSessionID;
  std::string code;

  bool operator==(const PairingConfirmRequest&) const = default;
  static PairingConfirmRequest decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct PairingConfirmResponse {
  std::string authToken;
  std::string refreshToken;
  std::int64_t expiresInSeconds = 0;
  std::optional<std::int64_t> protocolVersion;
  std::optional<std::int64_t> minimumSupportedProtocolVersion;

  bool operator==(const PairingConfirmResponse&) const = default;
  static PairingConfirmResponse decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct ControlLockResponse {
  // What the client then sends as the lock token of its command envelopes.
  std::string token;
  // The lease: how long the lock lasts without activity.
  std::int64_t expiresInMs = 0;

  bool operator==(const ControlLockResponse&) const = default;
  static ControlLockResponse decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// Note the key "minimumSupportedVersion" here against
// "minimumSupportedProtocolVersion" in the pairing responses: both are wire keys.
struct ProtocolCompatibilityResponse {
  std::int64_t protocolVersion = 0;
  std::int64_t minimumSupportedVersion = 0;
  // In the server's order; an empty list is still written.
  std::vector<std::string> features;

  bool operator==(const ProtocolCompatibilityResponse&) const = default;
  static ProtocolCompatibilityResponse decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

}  // namespace tessaran
