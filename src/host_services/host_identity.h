// host_identity.h: the host's stable identity and the errors of the identity store.
//
// HostIdentity is written to "host-identity.json" pretty-printed with sorted
// keys: {"createdAt": <seconds since 2001-01-01 UTC>, "hostID": "<UUID>"}.
// The host ID is a random UUID in upper case; it names the pairing-state file
// and identifies the host to clients.
#pragma once

#include <exception>
#include <string>

#include "models/json/json_fwd.h"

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

class HostIdentityError : public std::exception {
 public:
  enum class Case {
    tlsBootstrapFailed,
    missingIdentityData,
    // The secret store could not be read for now (locked or unreachable). The
    // stored TLS identity is kept so that paired clients' pins stay valid.
    tlsPasswordUnavailable,
  };

  static HostIdentityError tlsBootstrapFailed(std::string message);
  static HostIdentityError missingIdentityData();
  static HostIdentityError tlsPasswordUnavailable(std::string message);

  Case errorCase() const noexcept { return case_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  HostIdentityError(Case errorCase, std::string message, std::string text);
  Case case_;
  std::string message_;
  std::string text_;
};

}  // namespace tessaran
