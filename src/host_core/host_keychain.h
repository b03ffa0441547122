// host_keychain.h: the host's secrets by service and account, and the record
// of three operations that the identity store and the pairing persistence
// are given instead of a keychain.
//
// HostKeychain reads, writes and deletes one item of the process's secret
// store (platform/secrets). Reads never prompt and never hang. A missing item
// is never an error: read gives nothing, delete succeeds. Failures throw
// HostKeychainError, whose text names only the operation and a status, and
// which says whether the store was unavailable (try again later; keep what
// depends on the secret) or the item was corrupt.
//
// The host's items:
//   "com.tessaran.host-tls-identity"   / "identity-p12-password"        the TLS identity's PKCS#12 password
//   "com.tessaran.host-pairing-state"  / "pairing-state-key-" + hex(SHA-256(host id))  the pairing-state key (32 bytes)
//   "com.tessaran.host-ice-credentials"/ "cloudflare.apiToken", "custom.iceServers"    the owner's ICE settings
//
//   auto store = HostSecretDataStore::keychain("com.tessaran.host-tls-identity");
//   store.write(bytes, "identity-p12-password");
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/typed_error.h"

namespace tessaran {

namespace secrets {
class SecretStore;
}

enum class HostKeychainErrorCase { readFailed, writeFailed, deleteFailed };

// what(): "Keychain read failed: <status>", "Keychain write failed: <status>", "Keychain delete failed: <status>".
class HostKeychainError : public TypedError<HostKeychainErrorCase> {
 public:
  HostKeychainError(Case errorCase, std::int32_t status, bool unavailable);

  std::int32_t status() const noexcept { return status_; }
  // True when the store could not be reached or was locked; false when the
  // item exists but is corrupt.
  bool isUnavailable() const noexcept { return unavailable_; }

 private:
  std::int32_t status_;
  bool unavailable_;
};

class HostKeychain {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Touches nothing until an operation runs. `store` must outlive the value;
  // by default it is the process's secret store.
  explicit HostKeychain(std::string service);
  HostKeychain(std::string service, secrets::SecretStore& store);

  const std::string& service() const { return service_; }

  std::optional<Bytes> read(std::string_view account) const;
  void write(std::span<const std::uint8_t> bytes, std::string_view account) const;
  void remove(std::string_view account) const;
  // Where the item is kept, for the owner to find it; no secret.
  std::string location(std::string_view account) const;

 private:
  std::string service_;
  secrets::SecretStore* store_;
};

// Read, write and delete of bytes by account; any store with these three
// operations can stand in for the keychain. Safe to call concurrently when
// the operations it was built from are.
struct HostSecretDataStore {
  using Bytes = std::vector<std::uint8_t>;

  std::function<std::optional<Bytes>(std::string_view account)> read;
  std::function<void(std::span<const std::uint8_t> bytes, std::string_view account)> write;
  std::function<void(std::string_view account)> remove;
  // Where an item is kept, for what the owner is told (a file's path, or the
  // store's name); absent: the store does not say.
  std::function<std::string(std::string_view account)> location;

  // location(account), or "the secret store" when the store does not say. Never throws.
  std::string locationOf(std::string_view account) const noexcept;

  // The live value: each operation goes to HostKeychain on `service`.
  static HostSecretDataStore keychain(std::string service);
  static HostSecretDataStore keychain(std::string service, secrets::SecretStore& store);
};

}  // namespace tessaran
