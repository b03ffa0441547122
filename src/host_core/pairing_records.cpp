/*
 * Turns the pairing data into JSON and back, and cleans the device details that clients send about
 * themselves. A PairingState holds maps of clients and simulator access, whose entries are read
 * and written by their own decode and encode. Dates travel as seconds from a reference date, and
 * an unknown token expiry is expressed by leaving its key out. Both sanitizedDeviceInfo overloads
 * share one helper, so a pairing request and a stored record get the same cleaning and the same
 * fallbacks.
 */
#include "host_core/pairing_records.h"

#include "base/crypto/crypto.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "host_core/reference_date.h"
#include "models/pairing_input_security.h"

namespace tessaran {
namespace {

// A number that gives no valid date fails the decode with the key added to the coding path, so the
// error points at the exact field.
Date readDate(const json::JsonReader& reader, std::string_view key) {
  auto date = dateFromReferenceSeconds(reader.get<double>(key));
  if (!date) json::fail(json::DecodingError::Case::dataCorrupted, json::appended(reader.codingPath(), std::string(key)), "Date is not finite");
  return *date;
}

// The fallback covers both a missing value and one of which the sanitizer leaves nothing.
std::string sanitizedOr(const std::optional<std::string>& value, std::string_view fallback) {
  auto clean = PairingInputSecurity::sanitizeDeviceName(value ? std::optional<std::string_view>(*value) : std::nullopt);
  return clean ? *clean : std::string(fallback);
}

ClientDeviceInfo sanitizedFields(const std::optional<std::string>& deviceName, const std::optional<std::string>& systemName,
                                 const std::optional<std::string>& systemVersion, const std::optional<std::string>& model,
                                 const std::optional<std::string>& appVersion) {
  // The one field without a fallback: it stays empty when missing or rejected, so an unknown app
  // version can be told from a known one.
  auto cleanApp = PairingInputSecurity::sanitizeDeviceName(appVersion ? std::optional<std::string_view>(*appVersion) : std::nullopt);
  return {
      .deviceName = sanitizedOr(deviceName, "Unknown Device"),
      .systemName = sanitizedOr(systemName, "iOS"),
      .systemVersion = sanitizedOr(systemVersion, ""),
      .model = sanitizedOr(model, ""),
      .appVersion = cleanApp,
  };
}

}  // namespace

std::string_view displayName(HostClientRole role) {
  switch (role) {
    case HostClientRole::viewer: return "Viewer";
    case HostClientRole::controller: return "Controller";
    case HostClientRole::admin: return "Admin";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "";
}

// Tests for "not viewer", so a role added to the enum can control unless this line is changed too.
bool canControl(HostClientRole role) { return role != HostClientRole::viewer; }
bool isAdmin(HostClientRole role) { return role == HostClientRole::admin; }

HostSimulatorAccess HostSimulatorAccess::decode(const json::JsonReader& reader) {
  return {reader.get<bool>("streamAllowed"), reader.get<bool>("controlAllowed")};
}

void HostSimulatorAccess::encode(json::JsonWriter& writer) const {
  // The encoders here set their keys in alphabetical order; a new key should go in its sorted
  // place.
  writer.set("controlAllowed", controlAllowed);
  writer.set("streamAllowed", streamAllowed);
}

PairedClient PairedClient::decode(const json::JsonReader& reader) {
  PairedClient client;
  client.clientPublicKey = reader.get<std::string>("clientPublicKey");
  client.deviceInfo = reader.get<ClientDeviceInfo>("deviceInfo");
  client.authToken = reader.get<std::string>("authToken");
  client.refreshToken = reader.get<std::string>("refreshToken");
  client.createdAt = readDate(reader, "createdAt");
  // A record without the key still loads and gets the marker value, which encode() leaves out
  // again, so a round trip does not invent an expiry.
  client.authTokenExpiresAt = reader.find("authTokenExpiresAt") != nullptr ? readDate(reader, "authTokenExpiresAt") : kUnknownExpiry;
  client.role = reader.get<HostClientRole>("role");
  return client;
}

void PairedClient::encode(json::JsonWriter& writer) const {
  writer.set("authToken", authToken);
  // The store always gives a client a real expiry; an unknown one stays unknown.
  if (authTokenExpiresAt != kUnknownExpiry) writer.set("authTokenExpiresAt", secondsSinceReferenceDate(authTokenExpiresAt));
  writer.set("clientPublicKey", clientPublicKey);
  writer.set("createdAt", secondsSinceReferenceDate(createdAt));
  writer.set("deviceInfo", deviceInfo);
  writer.set("refreshToken", refreshToken);
  writer.set("role", role);
}

PairingState PairingState::decode(const json::JsonReader& reader) {
  return {
      reader.get<std::map<std::string, PairedClient>>("clientsByAuthToken"),
      reader.get<std::map<std::string, HostSimulatorAccess>>("simulatorAccess"),
      reader.get<bool>("pairingEnabled"),
  };
}

void PairingState::encode(json::JsonWriter& writer) const {
  writer.set("clientsByAuthToken", clientsByAuthToken);
  writer.set("pairingEnabled", pairingEnabled);
  writer.set("simulatorAccess", simulatorAccess);
}

namespace {

const char* caseName(HostPairingError::Case errorCase) {
  switch (errorCase) {
    case HostPairingError::Case::sessionNotFound: return "sessionNotFound";
    case HostPairingError::Case::invalidCode: return "invalidCode";
  }
  return "";
}

}  // namespace

HostPairingError::HostPairingError(Case errorCase) : TypedError(errorCase, caseName(errorCase)) {}

// The 32-byte SHA-256 digest as 64 hex digits. It depends on the token alone, so a client given a
// new auth token gets a new ID, and the token itself does not appear in it.
std::string clientID(std::string_view authToken) { return crypto::toHex(crypto::sha256(authToken)); }

ClientDeviceInfo sanitizedDeviceInfo(const ClientDeviceInfo& info) {
  return sanitizedFields(info.deviceName, info.systemName, info.systemVersion, info.model, info.appVersion);
}

// The request's fields are passed one by one, in the helper's order. Four of them share a type, so
// a swapped pair would still compile.
ClientDeviceInfo sanitizedDeviceInfo(const PairRequest& request) {
  return sanitizedFields(request.deviceName, request.systemName, request.systemVersion, request.model, request.appVersion);
}

}  // namespace tessaran
