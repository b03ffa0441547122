// pairing_records.h: the values the pairing store keeps: client roles,
// per-simulator access, paired clients, pending pairing sessions, the
// summaries the owner sees, the document saved in the encrypted pairing
// state, and the store's error.
//
// The saved document is JSON with sorted keys and dates as seconds since
// 2001-01-01 UTC:
//   {"clientsByAuthToken": {<token>: PairedClient}, "pairingEnabled": true,
//    "simulatorAccess": {<udid>: {"controlAllowed": .., "streamAllowed": ..}}}
// A paired client's record holds its bearer token: it never leaves the store
// and the state file. Outside them a client is known by clientID(token), the
// lower-case hex SHA-256 of the token.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"
#include "base/typed_error.h"
#include "models/pairing_messages.h"

namespace tessaran {

enum class HostClientRole { viewer, controller, admin };

template <>
struct RawEnumTable<HostClientRole> {
  static constexpr std::array entries{
      RawCase{HostClientRole::viewer, "viewer"},
      RawCase{HostClientRole::controller, "controller"},
      RawCase{HostClientRole::admin, "admin"},
  };
};

// "Viewer", "Controller", "Admin".
std::string_view displayName(HostClientRole role);
bool canControl(HostClientRole role);
bool isAdmin(HostClientRole role);

struct HostSimulatorAccess {
  bool streamAllowed = true;
  bool controlAllowed = true;

  static HostSimulatorAccess decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
  bool operator==(const HostSimulatorAccess&) const = default;
};

struct PairedClient {
  // What a record read without "authTokenExpiresAt" carries until the store
  // gives it a real expiry; it reads as long expired, never as "never".
  static constexpr Date kUnknownExpiry = Date::min();

  std::string clientPublicKey;
  ClientDeviceInfo deviceInfo;
  std::string authToken;
  std::string refreshToken;
  Date createdAt;
  Date authTokenExpiresAt;
  HostClientRole role = HostClientRole::controller;

  static PairedClient decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
  bool operator==(const PairedClient&) const = default;
};

// A pending two-step pairing; in memory only.
struct PairingSession {
  std::string id;
  std::string code;
  std::string clientPublicKey;
  ClientDeviceInfo deviceInfo;
  Date createdAt;
  bool operator==(const PairingSession&) const = default;
};

struct PairingSessionSummary {
  std::string id;
  std::string code;
  Date createdAt;
  bool operator==(const PairingSessionSummary&) const = default;
};

struct PairedClientSummary {
  // The client's non-secret id (clientID of its token), never the token.
  std::string id;
  std::string deviceName;
  std::string systemName;
  std::string systemVersion;
  std::string model;
  Date pairedAt;
  HostClientRole role = HostClientRole::controller;
  bool operator==(const PairedClientSummary&) const = default;
};

struct PairingState {
  std::map<std::string, PairedClient> clientsByAuthToken;
  std::map<std::string, HostSimulatorAccess> simulatorAccess;
  bool pairingEnabled = true;

  // All three keys are required; one bad client fails the whole document.
  static PairingState decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
  bool operator==(const PairingState&) const = default;
};

enum class HostPairingErrorCase { sessionNotFound, invalidCode };

// The store's error carries no message text: what() is the case's name.
class HostPairingError : public TypedError<HostPairingErrorCase> {
 public:
  explicit HostPairingError(Case errorCase);
  bool operator==(const HostPairingError& other) const noexcept { return errorCase() == other.errorCase(); }
};

// Pairing is refused while paired devices are kept in a state file whose key
// cannot be read: a new pairing could not be saved without replacing them.
// Not a HostPairingError: the pairing route answers it as "pairing_unavailable".
class HostPairingHeldError : public UserFacingError {
 public:
  HostPairingHeldError() : UserFacingError("Pairing is held until the key of the paired devices is restored or pairing is reset.") {}
};

// A client's id outside the store: lower-case hex SHA-256 of its token.
std::string clientID(std::string_view authToken);

// Device fields through the device-name sanitiser; refused fields take
// "Unknown Device", "iOS", "", "" and no application version.
ClientDeviceInfo sanitizedDeviceInfo(const ClientDeviceInfo& info);
ClientDeviceInfo sanitizedDeviceInfo(const PairRequest& request);

}  // namespace tessaran
