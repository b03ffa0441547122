// secret_store.h: where the host keeps its few secrets (the TLS identity's
// password, the pairing-state key, TURN credentials): items of bytes named by
// a service and an account.
//
// Three outcomes of a read, never confused: the bytes; nothing (no such
// item); or a SecretStoreError, which says whether the store is unavailable
// for now (locked, unreachable, an I/O error: retry later, keep what depends
// on the secret) or the item is corrupt (it exists but cannot be used: the
// owner may replace it). Reads never prompt and never hang. Removing a
// missing item is no error.
//
// Implementations: FileSecretStore (a private folder of 0600 files),
// SecretServiceStore (libsecret), MemorySecretStore (tests), and the
// process's choice between the first two, defaultSecretStore().
// Every store is safe to call from any thread.
//
//   auto& store = secrets::defaultSecretStore();
//   store.write("com.tessaran.host-tls-identity", "identity-p12-password", bytes);
//   std::optional<Bytes> password = store.read("com.tessaran.host-tls-identity", "identity-p12-password");
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::secrets {

using Bytes = std::vector<std::uint8_t>;

class SecretStoreError : public std::exception {
 public:
  enum class Case { unavailable, corrupt };

  // Status values of our own; positive values are errno codes of the file store.
  static constexpr std::int32_t kStatusCorrupt = -2;
  static constexpr std::int32_t kStatusTimedOut = -3;
  static constexpr std::int32_t kStatusServiceUnreachable = -4;
  static constexpr std::int32_t kStatusLocked = -5;
  static constexpr std::int32_t kStatusServiceFailed = -6;

  SecretStoreError(Case errorCase, std::int32_t status, std::string detail);

  Case errorCase() const noexcept { return case_; }
  std::int32_t status() const noexcept { return status_; }
  // Never holds secret bytes: only what failed and why.
  const char* what() const noexcept override { return detail_.c_str(); }

 private:
  Case case_;
  std::int32_t status_;
  std::string detail_;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's bytes, or nothing when there is no such item.
  virtual std::optional<Bytes> read(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the item.
  virtual void write(std::string_view service, std::string_view account, std::span<const std::uint8_t> bytes) = 0;
  // Removes the item; a missing item is no error.
  virtual void remove(std::string_view service, std::string_view account) = 0;
  // Removes every item of the service, whatever its account.
  virtual void removeAll(std::string_view service) = 0;
  // Throws SecretStoreError (unavailable) unless the store can be changed now.
  virtual void checkAvailable() = 0;
  // Where the item is kept, for the owner to find it (a file's path, or the
  // store's name); holds no secret and touches nothing but names.
  virtual std::string itemLocation(std::string_view service, std::string_view account) const = 0;
};

// The process's store, chosen on first use: the desktop's Secret Service when a
// session bus and a secret service answer within a short time, otherwise the
// file store in $XDG_DATA_HOME/tessaran-secrets. Lives for the whole process.
SecretStore& defaultSecretStore();

}  // namespace tessaran::secrets
