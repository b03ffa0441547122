// host_identity.h: the host's stable identity and the errors of the identity store.
//
// HostIdentity is written to "host-identity.json" pretty-printed with sorted
// keys: {"createdAt": <seconds since 2001-01-01 UTC>, "hostID": "<UUID>"}.
// The host ID is a random UUID in upper case; it names the pairing-state file
// and identifies the host to clients.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/json/json_fwd.h"
#include "base/typed_error.h"

namespace tessaran {

struct HostIdentity {
  std::string hostID;
  Date createdAt;

  // Both keys are required.
  static HostIdentity decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
  bool operator==(const HostIdentity&) const = default;
};

// A fresh random UUID (version 4) in canonical upper-case form.
std::string newHostID();

// What a load of the TLS identity met that the owner must hear of: which
// file, which password item, what was wrong and what was done. No secret.
struct HostTLSIdentityTrouble {
  enum class Cause {
    // identity.p12 is no PKCS#12 bundle any more (cut short, overwritten,
    // empty): it was kept aside and a new identity made in its place.
    bundleDamaged,
    // identity.p12 is whole, but its password item is missing, damaged, or
    // does not open it: nothing was changed and the host does not serve.
    passwordMissing,
    passwordDamaged,
    passwordMismatch,
  };
  Cause cause = Cause::bundleDamaged;
  std::filesystem::path bundleURL;
  // bundleDamaged: where the damaged file is kept.
  std::optional<std::filesystem::path> keptAsURL;
  std::string passwordService;
  std::string passwordAccount;
  // Where the password item is kept (a file's path, or the store's name).
  std::string passwordLocation;

  bool operator==(const HostTLSIdentityTrouble&) const = default;
};

enum class HostIdentityErrorCase {
  tlsBootstrapFailed,
  missingIdentityData,
  // The secret store could not be read for now (locked or unreachable). The
  // stored TLS identity is kept so that paired clients' pins stay valid.
  tlsPasswordUnavailable,
  // The stored TLS identity is whole but its password item is missing,
  // damaged or wrong; it is kept, nothing is made in its place (trouble()).
  tlsPasswordUnreadable,
  // host-identity.json cannot be read: the text names the file, its folder
  // and what the owner can do.
  identityUnreadable,
};

class HostIdentityError : public TypedError<HostIdentityErrorCase> {
 public:

  static HostIdentityError tlsBootstrapFailed(std::string message);
  static HostIdentityError missingIdentityData();
  static HostIdentityError tlsPasswordUnavailable(std::string message);
  static HostIdentityError tlsPasswordUnreadable(HostTLSIdentityTrouble trouble);
  // `cause`: why the file could not be read ("it is empty", ...).
  static HostIdentityError identityUnreadable(const std::filesystem::path& identityURL, std::string cause);
  // The file could not be opened or read: a folder in its place, a link, no
  // permission (then the advice is about access, not a backup), or the
  // system's own text.
  static HostIdentityError identityUnreadable(const std::filesystem::path& identityURL, std::error_code error);

  // The case's payload (the reason it names); what() is the whole user-facing text.
  const std::string& message() const noexcept { return message_; }
  // tlsPasswordUnreadable: what was found.
  const std::optional<HostTLSIdentityTrouble>& trouble() const noexcept { return trouble_; }

 private:
  HostIdentityError(Case errorCase, std::string message, std::string text);
  std::string message_;
  std::optional<HostTLSIdentityTrouble> trouble_;
};

}  // namespace tessaran
