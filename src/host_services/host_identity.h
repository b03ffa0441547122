// host_identity.h: the host's stable identity and the errors of the identity store.
//
// HostIdentity is written to "host-identity.json" pretty-printed with sorted
// keys: {"createdAt": <seconds since 2001-01-01 UTC>, "hostID": "<UUID>"}.
// The host ID is a random UUID in upper case; it names the pairing-state file
// and identifies the host to clients.
#pragma once

#include <string>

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

enum class HostIdentityErrorCase {
  tlsBootstrapFailed,
  missingIdentityData,
  // The secret store could not be read for now (locked or unreachable). The
  // stored TLS identity is kept so that paired clients' pins stay valid.
  tlsPasswordUnavailable,
};

class HostIdentityError : public TypedError<HostIdentityErrorCase> {
 public:

  static HostIdentityError tlsBootstrapFailed(std::string message);
  static HostIdentityError missingIdentityData();
  static HostIdentityError tlsPasswordUnavailable(std::string message);

  // The case's payload (the reason it names); what() is the whole user-facing text.
  const std::string& message() const noexcept { return message_; }

 private:
  HostIdentityError(Case errorCase, std::string message, std::string text);
  std::string message_;
};

}  // namespace tessaran
