// host_credentials_store.h: what the client keeps for each paired host in
// the secret store (the keychain): the device token it sends as a bearer
// token, the host certificate's fingerprint to pin, and the scheme of the
// fallback endpoint.
//
// One item per host in the service "com.tessaran.host-credentials", named by
// the host id unchanged; its data is the compact JSON object
// {"deviceToken", "certificateFingerprint"?, "scheme"?}. The store is a
// record of three synchronous operations (load, save, remove) so that tests
// and previews can stand in for the secret store; keychain() binds them to a
// SecretStore. Every operation may be called from any thread and may block
// for the duration of one or two secret-store calls.
//
// The device token is a secret: it never reaches a log line or an error
// text, and HostCredentialsError carries only a case and a status.
//
//   auto store = HostCredentialsStore::keychain(secrets::defaultSecretStore());
//   store.save("H1", {.deviceToken = token, .certificateFingerprint = fp});
//   HostCredentials credentials = store.requireCredentials(hostRef);  // throws `missing` when unusable
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_fwd.h"
#include "base/typed_error.h"
#include "models/host_endpoint.h"
#include "models/stored_host_endpoint.h"

namespace tessaran {

namespace secrets {
class SecretStore;
}

struct HostCredentials {
  std::string deviceToken;
  // The SHA-256 fingerprint that https connections to the host must present.
  std::optional<std::string> certificateFingerprint;
  // The fallback endpoint's scheme when the host record lists no endpoints;
  // absent means https.
  std::optional<HostEndpoint::Scheme> scheme;

  bool operator==(const HostCredentials&) const = default;
  static HostCredentials decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

enum class HostCredentialsErrorCase {
  keychain = 1,        // the secret store failed with `status()`
  missing = 2,         // nothing usable is stored for the host
  encodingFailed = 3,  // the credentials could not be written as JSON
  decodingFailed = 4,  // the stored item is not valid credentials
};

// what(): "Keychain error (<status>).", "Missing host credentials.",
// "Unable to encode host credentials.", "Unable to decode host credentials."
class HostCredentialsError : public TypedError<HostCredentialsErrorCase> {
 public:

  static HostCredentialsError keychain(std::int32_t status) { return HostCredentialsError(Case::keychain, status); }
  static HostCredentialsError missing() { return HostCredentialsError(Case::missing, 0); }
  static HostCredentialsError encodingFailed() { return HostCredentialsError(Case::encodingFailed, 0); }
  static HostCredentialsError decodingFailed() { return HostCredentialsError(Case::decodingFailed, 0); }

  // The secret store's status for `keychain`; 0 otherwise.
  std::int32_t status() const noexcept { return status_; }

  bool operator==(const HostCredentialsError& other) const noexcept {
    return errorCase() == other.errorCase() && status_ == other.status_;
  }

 private:
  HostCredentialsError(Case errorCase, std::int32_t status);

  std::int32_t status_;
};

struct HostCredentialsStore {
  static constexpr std::string_view keychainService = "com.tessaran.host-credentials";

  // Nothing when the host has no item. Throws HostCredentialsError:
  // `keychain` when the store fails, `decodingFailed` when the item exists
  // but is not valid credentials (the item stays).
  std::function<std::optional<HostCredentials>(const std::string& hostID)> load;
  // Adds or replaces the host's item; on failure the previous item stays.
  std::function<void(const std::string& hostID, const HostCredentials& credentials)> save;
  // Removes the host's item; a host without one is no error.
  std::function<void(const std::string& hostID)> remove;

  // The live value: the operations on `store` under keychainService. The
  // store must outlive the value.
  static HostCredentialsStore keychain(secrets::SecretStore& store);
  // The preview and test value: `load` gives the same placeholder
  // credentials (scheme https) for every host; `save` and `remove` do nothing.
  static HostCredentialsStore placeholder();
  static HostCredentials placeholderCredentials();

  // The host's credentials with the device token trimmed of white space and
  // line breaks. A stored token that is then not a valid bearer token makes
  // the item unusable: it is removed (a failure to remove is ignored) and
  // `missing` is thrown, so the user pairs again. Errors of `load` pass
  // through unchanged.
  HostCredentials requireCredentials(const HostRef& host) const;

  // `load(hostID)`, or `missing` when it gives nothing; the token is
  // returned as stored.
  HostCredentials loadRequired(const std::string& hostID) const;
};

}  // namespace tessaran
