// host_tls_identity.h: the server's TLS identity (private key and
// certificate, held only in memory), how the server listens (TLS with an
// identity, or plain text), the certificate's fingerprint that clients pin,
// and the opening of a PKCS#12 bundle.
//
// HostTLSIdentity is an immutable value that shares its OpenSSL objects;
// copy it freely between threads. The raw pointers it hands out live as long
// as any copy does; use them to load an SSL_CTX, never to change them.
//
//   HostTLSIdentity identity = HostTLSLoader::identity(p12Bytes, password);
//   auto security = HostServerSecurity::tls(identity);
//   std::optional<std::string> pin = certificateFingerprint(security);  // 64 lower-case hex digits
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/typed_error.h"

namespace tessaran {

class HostTLSIdentity {
 public:
  // Takes ownership of one reference of each.
  HostTLSIdentity(EVP_PKEY* privateKey, X509* certificate);

  EVP_PKEY* privateKey() const;
  X509* certificate() const;
  // The certificate in DER; empty when it cannot be encoded.
  std::vector<std::uint8_t> certificateDER() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

class HostServerSecurity {
 public:
  static HostServerSecurity tls(HostTLSIdentity identity) { return HostServerSecurity(std::move(identity)); }
  static HostServerSecurity plaintext() { return HostServerSecurity(std::nullopt); }

  bool isTLS() const { return identity_.has_value(); }
  const std::optional<HostTLSIdentity>& identity() const { return identity_; }

 private:
  explicit HostServerSecurity(std::optional<HostTLSIdentity> identity) : identity_(std::move(identity)) {}
  std::optional<HostTLSIdentity> identity_;
};

// SHA-256 of the certificate's DER as 64 lower-case hex digits; nothing for
// plain text or a certificate that cannot be encoded.
std::optional<std::string> certificateFingerprint(const HostServerSecurity& security);

// Every failure to open a bundle, a wrong password included, is this one
// error; OpenSSL's own reason is not passed on.
class HostTLSLoaderError : public UserFacingError {
 public:
  static constexpr int userAuthenticationRequired = -1013;
  HostTLSLoaderError() : UserFacingError("The TLS identity could not be opened (error -1013).") {}
  int code() const noexcept { return userAuthenticationRequired; }
};

struct HostTLSLoader {
  // Opens a PKCS#12 bundle into an identity in memory. Throws HostTLSLoaderError.
  static HostTLSIdentity identity(std::span<const std::uint8_t> pkcs12, std::string_view password);
  // Whether the bytes are a PKCS#12 bundle at all, whatever its password: a
  // file that is not (cut short, overwritten, empty) opens with none.
  static bool isBundle(std::span<const std::uint8_t> pkcs12);
};

}  // namespace tessaran
