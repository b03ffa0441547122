// host_pairing_persistence.h: the pairing store's state file, sealed with
// AES-256-GCM under a key kept in the secret store.
//
// File layout: "TSP1" (4 bytes), nonce (12), ciphertext of the PairingState
// JSON (n), tag (16); written 0600 and replaced atomically. The key is 32
// random bytes under the account "pairing-state-key-" + hex(SHA-256(host id));
// an older key file beside the state file ("<state stem>-<digest>.key") is
// moved into the secret store when found.
//
// A load tells apart these outcomes, so that no pairing is lost to a passing
// failure or a damaged key:
//   loaded        the state
//   noFile        nothing saved yet
//   unreadable    the file is there but cannot be used with the key there is
//                 (damaged, sealed under another key, not a state file); the
//                 next save first moves it aside to
//                 "<file>.unreadable-<UTC time>" instead of overwriting it
//   unavailable   the key or the file cannot be read for now (secret store
//                 locked or unreachable, an I/O error)
//   keyMissing,   the file holds sealed pairings, but their key item is
//   keyDamaged    missing, or there and unusable (corrupt, not 32 bytes)
// After the last three the store must not save during this run, or it would
// replace pairings it could not read. Nothing replaces a key item while a
// sealed state file is there, save or load, unless the new key opens that
// file (an older key file's): restoring the item brings every pairing back.
// With no state file (none yet, or moved away by the owner to pair anew) a
// missing or damaged item is replaced by a new key.
// Failures are logged without secrets; neither operation throws.
//
// Both operations are synchronous and meant for one caller at a time (the
// pairing store's strand).
//
//   auto persistence = HostPairingPersistence::file(url, hostID, HostSecretDataStore::keychain(service));
//   auto loaded = persistence.load();
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host_core/host_keychain.h"
#include "host_core/pairing_records.h"

namespace tessaran {

struct HostPairingPersistence {
  struct LoadResult {
    enum class Outcome { loaded, noFile, unreadable, unavailable, keyMissing, keyDamaged };

    // What the owner must hear of a load that gave no state though a file is
    // there: which file, which key item, and why. No secret.
    struct Trouble {
      Outcome outcome = Outcome::unreadable;
      // Log-safe.
      std::string reason;
      std::filesystem::path stateURL;
      // unreadable: the name the file is kept under once the next save replaces it.
      std::optional<std::filesystem::path> setAsideURL;
      std::string keyService;
      std::string keyAccount;
      // Where the key item is kept (a file's path, or the store's name).
      std::string keyLocation;

      bool operator==(const Trouble&) const = default;
    };

    Outcome outcome = Outcome::noFile;
    std::optional<PairingState> state;
    // Every outcome but loaded and noFile.
    std::optional<Trouble> trouble;
  };

  using ErrorReporter = std::function<void(std::string_view message)>;

  std::function<LoadResult()> load;
  // True when the state was written.
  std::function<bool(const PairingState& state)> save;

  static constexpr std::string_view kKeyService = "com.tessaran.host-pairing-state";

  // Touches neither disk nor secrets. The log lines go to `reportError`, or,
  // without one, to the "pairing" log at level error.
  static HostPairingPersistence file(std::filesystem::path url, std::string_view hostID, HostSecretDataStore secretStore,
                                     ErrorReporter reportError = nullptr);

  // "pairing-state-key-" + the host-ID digest.
  static std::string keyAccount(std::string_view hostID);
  // "<state file stem>-<digest>.key" beside the state file.
  static std::filesystem::path legacyKeyURL(const std::filesystem::path& url, std::string_view hostID);
  // The 64 lower-case hex digits of SHA-256 over the host ID's UTF-8 bytes.
  static std::string hostIDDigest(std::string_view hostID);

  static std::vector<std::uint8_t> encryptedPayload(const PairingState& state, std::span<const std::uint8_t> key);
  // Nothing when the magic is missing; throws for a bad box or JSON.
  static std::optional<PairingState> decryptedState(std::span<const std::uint8_t> payload, std::span<const std::uint8_t> key);
};

}  // namespace tessaran
