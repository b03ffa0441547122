/*
 * Moves one host's credentials between memory and a secret store as JSON, and turns the store's
 * own errors into HostCredentialsError. The free functions do this work, and keychain() wraps them
 * in lambdas that share one store by reference. HostCredentials::decode and encode fix the JSON's
 * keys. requireCredentials and loadRequired go through the load and remove fields alone, so they
 * run the same checks over the keychain, the placeholder or a test's own functions.
 */
#include "client/host_credentials_store.h"

#include <cstdint>
#include <span>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unicode/unicode.h"
#include "models/bearer_token.h"
#include "models/stored_json.h"
#include "platform/secrets/secret_store.h"

namespace tessaran {
namespace {

// Only the keychain text uses the status: -5 gives "Keychain error (-5).", while the other cases
// ignore it.
std::string messageFor(HostCredentialsError::Case errorCase, std::int32_t status) {
  switch (errorCase) {
    case HostCredentialsError::Case::keychain: return "Keychain error (" + std::to_string(status) + ").";
    case HostCredentialsError::Case::missing: return "Missing host credentials.";
    case HostCredentialsError::Case::encodingFailed: return "Unable to encode host credentials.";
    case HostCredentialsError::Case::decodingFailed: return "Unable to decode host credentials.";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

// Keeps three outcomes apart: no item gives nullopt, an item that is corrupt or does not decode
// throws decodingFailed, and any other store error throws keychain with its status.
std::optional<HostCredentials> loadFrom(secrets::SecretStore& store, const std::string& hostID) {
  std::optional<secrets::Bytes> data;
  try {
    data = store.read(HostCredentialsStore::keychainService, hostID);
  } catch (const secrets::SecretStoreError& error) {
    // An item that exists but cannot be read back is as unusable as one
    // that does not decode; it stays where it is either way.
    if (error.errorCase() == secrets::SecretStoreError::Case::corrupt) throw HostCredentialsError::decodingFailed();
    throw HostCredentialsError::keychain(error.status());
  }
  // An absent item is an ordinary answer here, and this return must come before the dereference
  // below.
  if (!data) return std::nullopt;
  auto credentials = decodeStoredJSON<HostCredentials>(std::span<const std::uint8_t>(*data));
  if (!credentials) throw HostCredentialsError::decodingFailed();
  return credentials;
}

void saveTo(secrets::SecretStore& store, const std::string& hostID, const HostCredentials& credentials) {
  // Encoding comes before the store is called, so credentials that cannot be written as JSON leave
  // the existing item untouched.
  auto data = encodeStoredJSON(credentials);
  if (!data) throw HostCredentialsError::encodingFailed();
  try {
    store.write(HostCredentialsStore::keychainService, hostID, *data);
  } catch (const secrets::SecretStoreError& error) {
    throw HostCredentialsError::keychain(error.status());
  }
}

// Only SecretStoreError is translated; any other exception passes through as it is.
void removeFrom(secrets::SecretStore& store, const std::string& hostID) {
  try {
    store.remove(HostCredentialsStore::keychainService, hostID);
  } catch (const secrets::SecretStoreError& error) {
    throw HostCredentialsError::keychain(error.status());
  }
}

}  // namespace

// An item without a fingerprint or scheme still decodes, with those fields empty. The key names
// must match those in encode, or items already stored could no longer be read.
HostCredentials HostCredentials::decode(const json::JsonReader& reader) {
  return HostCredentials{
      .deviceToken = reader.get<std::string>("deviceToken"),
      .certificateFingerprint = reader.optional<std::string>("certificateFingerprint"),
      .scheme = reader.optional<HostEndpoint::Scheme>("scheme"),
  };
}

void HostCredentials::encode(json::JsonWriter& writer) const {
  writer.set("deviceToken", deviceToken);
  writer.set("certificateFingerprint", certificateFingerprint);
  writer.set("scheme", scheme);
}

HostCredentialsError::HostCredentialsError(Case errorCase, std::int32_t status)
    : TypedError(errorCase, messageFor(errorCase, status)), status_(status) {}

HostCredentialsStore HostCredentialsStore::keychain(secrets::SecretStore& store) {
  return HostCredentialsStore{
      .load = [&store](const std::string& hostID) { return loadFrom(store, hostID); },
      .save = [&store](const std::string& hostID, const HostCredentials& credentials) { saveTo(store, hostID, credentials); },
      .remove = [&store](const std::string& hostID) { removeFrom(store, hostID); },
  };
}

HostCredentials HostCredentialsStore::placeholderCredentials() {
  return HostCredentials{
      .deviceToken = "preview-device-token",
      .certificateFingerprint = "0000000000000000000000000000000000000000000000000000000000000000",
      .scheme = HostEndpoint::Scheme::https,
  };
}

// Since save keeps nothing, a load after a save still gives the placeholder credentials.
HostCredentialsStore HostCredentialsStore::placeholder() {
  return HostCredentialsStore{
      .load = [](const std::string&) -> std::optional<HostCredentials> { return placeholderCredentials(); },
      .save = [](const std::string&, const HostCredentials&) {},
      .remove = [](const std::string&) {},
  };
}

HostCredentials HostCredentialsStore::requireCredentials(const HostRef& host) const {
  auto stored = load(host.id);
  if (!stored) throw HostCredentialsError::missing();
  // The view points into stored->deviceToken, so that string must not change while token is in
  // use.
  const std::string_view token = unicode::trimmed(stored->deviceToken);
  if (BearerToken::isValid(token)) {
    // A separate string is built first because token views the one being replaced. Only the
    // returned copy is trimmed; the stored item keeps its white space.
    stored->deviceToken = std::string(token);
    return *stored;
  }
  try {
    remove(host.id);
  } catch (...) {
    // The item is unusable either way; the caller learns that pairing is needed.
  }
  throw HostCredentialsError::missing();
}

// Unlike requireCredentials, this neither checks the token nor removes the item, so a blank token
// comes back as it is.
HostCredentials HostCredentialsStore::loadRequired(const std::string& hostID) const {
  auto stored = load(hostID);
  if (!stored) throw HostCredentialsError::missing();
  return *stored;
}

}  // namespace tessaran
