// host_identity_store.h: the host's stable identity and its TLS identity on disk.
//
// Files, in the base folder (by default $XDG_DATA_HOME/Tessaran, a 0700 folder):
//   host-identity.json           HostIdentity, 0600, never changed once written
//   tls/identity.p12             the TLS identity as PKCS#12, 0600
//   tls/identity-password.txt    an older plain-text password file: only read, moved into
//                                the secret store and deleted, never written
// The PKCS#12 password lives in the secret store ("com.tessaran.host-tls-identity",
// account "identity-p12-password").
//
// What is missing is made; what is there is loaded, and never lost:
//   - identity.p12 that is no bundle any more (cut short, overwritten, empty)
//     is kept aside as identity.p12.unreadable-<UTC time> and a new identity
//     made in its place (a new fingerprint: paired clients must pair again),
//     sealed with the password already kept when there is one, so that the
//     item never changes and a copy of the old bundle put back opens again;
//   - a whole identity.p12 whose password item is missing, damaged or wrong
//     is kept, and so is the item: the load fails with
//     HostIdentityError::tlsPasswordUnreadable (its trouble() says what and
//     where), nothing is made in its place, and restoring the item (or moving
//     identity.p12 away, for a new identity) is the owner's choice;
//   - a secret store that is merely unavailable (locked, unreachable) fails
//     the load with HostIdentityError::tlsPasswordUnavailable; the caller may
//     try again.
// host-identity.json that cannot be read is never replaced either.
//
// Operations are serialised by an internal lock; the runtime uses one store
// per server start. Generating a TLS identity blocks for a moment (RSA key).
//
//   HostIdentityStore store(HostIdentityStore::defaultBaseDirectoryURL());
//   HostIdentity identity = store.loadOrCreateIdentity();
//   HostTLSIdentity tls = store.loadOrCreateTLSIdentity([&] { return currentNames(); });
//   HostTLSIdentityLoad load = store.loadTLSIdentity(names);   // with what had to be set aside
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/host_keychain.h"
#include "host_services/host_identity.h"
#include "host_services/host_tls_identity.h"
#include "logging/log.h"

namespace tessaran {

// A TLS identity as loaded or made, and what the load met on the way
// (bundleDamaged: the identity is a new one).
struct HostTLSIdentityLoad {
  HostTLSIdentity identity;
  std::optional<HostTLSIdentityTrouble> trouble;
};

class HostIdentityStore {
 public:
  // What the certificate of a new identity names, taken from the network
  // inspector at the moment the identity is made.
  struct CertificateNetworkNames {
    std::optional<std::string> tailscaleDNSName;
    std::vector<std::string> lanAddresses;
    std::vector<std::string> tailscaleAddresses;
  };
  using NetworkNamesProvider = std::function<CertificateNetworkNames()>;
  using WarningHandler = std::function<void(std::string_view message)>;

  static constexpr std::string_view kTLSPasswordService = "com.tessaran.host-tls-identity";
  static constexpr std::string_view kTLSPasswordAccount = "identity-p12-password";

  static std::filesystem::path defaultBaseDirectoryURL();

  // The store on the process's secret store. Touches neither disk nor secrets.
  explicit HostIdentityStore(std::filesystem::path baseDirectory);
  HostIdentityStore(std::filesystem::path baseDirectory, HostSecretDataStore tlsPasswordStore, std::string tlsPasswordAccount);

  // Also receives the store's warnings, which go to the "identity-store" log
  // in any case (log-safe texts, never a secret).
  void setWarningHandler(WarningHandler handler);

  // Throws HostIdentityError::missingIdentityData for an empty file, the JSON
  // layer's DecodingError for a broken one (never repaired), std::system_error
  // for I/O failures.
  HostIdentity loadOrCreateIdentity();
  // Throws HostIdentityError (tlsBootstrapFailed, tlsPasswordUnavailable,
  // tlsPasswordUnreadable) and whatever loadOrCreateIdentity throws.
  HostTLSIdentity loadOrCreateTLSIdentity(const NetworkNamesProvider& networkNames);
  // The same, with what the load met.
  HostTLSIdentityLoad loadTLSIdentity(const NetworkNamesProvider& networkNames);
  // loadOrCreateIdentity() with its failures as the owner reads them:
  // HostIdentityError::identityUnreadable naming the file and its folder.
  HostIdentity loadOrCreateIdentityForOwner();
  // Nothing when there is no bundle, or when a damaged one was just kept aside.
  std::optional<HostTLSIdentity> loadStoredTLSIdentity();
  void storeTLSPassword(std::string_view password);
  void discardStoredTLSIdentity() noexcept;
  void removeLegacyPasswordFile();
  void writeIdentity(const HostIdentity& identity);

  // "localhost", then the Tailscale name when it is a plain DNS name; no repeats.
  static std::vector<std::string> certificateDNSNames(const std::optional<std::string>& tailscaleDNSName);
  // 127.0.0.1, ::1, then LAN and Tailscale addresses that are usable: no zone,
  // not unspecified, not IPv6 link-local; no repeats.
  static std::vector<std::string> certificateIPAddresses(const std::vector<std::string>& lan,
                                                         const std::vector<std::string>& tailscale);

  const std::filesystem::path& identityURL() const { return identityURL_; }
  const std::filesystem::path& tlsDirectoryURL() const { return tlsDirectoryURL_; }
  const std::filesystem::path& tlsP12URL() const { return tlsP12URL_; }
  const std::filesystem::path& tlsPasswordURL() const { return tlsPasswordURL_; }

 private:
  std::optional<HostTLSIdentity> openStored(std::span<const std::uint8_t> data, std::string_view password, std::string_view source);
  // `keptPassword`: the password item's, which then seals the new bundle and is not written again.
  HostTLSIdentity makeNewTLSIdentity(const NetworkNamesProvider& networkNames, const std::optional<std::string>& keptPassword);
  // The password item's text when it holds a usable one; nothing otherwise (also when it cannot be read).
  std::optional<std::string> keptPassword();
  HostTLSIdentityTrouble trouble(HostTLSIdentityTrouble::Cause cause) const;
  void warn(std::string_view message);

  std::recursive_mutex mutex_;
  std::filesystem::path baseDirectory_;
  std::filesystem::path identityURL_;
  std::filesystem::path tlsDirectoryURL_;
  std::filesystem::path tlsP12URL_;
  std::filesystem::path tlsPasswordURL_;
  HostSecretDataStore tlsPasswordStore_;
  std::string tlsPasswordAccount_;
  WarningHandler warningHandler_;
  // What the current load met; mutex_ only.
  std::optional<HostTLSIdentityTrouble> trouble_;
  Log log_{"identity-store"};
};

}  // namespace tessaran
