// host_tls_bootstrapper.h: makes a new self-signed TLS identity for the host.
//
// The certificate: subject CN "Tessaran Host", self-signed, RSA 2048, SHA-256,
// valid for 397 days, not a CA, key usage digitalSignature and
// keyEncipherment (critical), extended key usage serverAuth, and a subject
// alternative name for every DNS name and IP address a client may use. Its
// extensions come from the configuration text below, read by OpenSSL's own
// configuration parser, so they equal what `openssl x509 -extfile` would add.
//
// Everything is made in process with libcrypto: no command line carries the
// password and the private key is never written unencrypted. The only file
// made is the PKCS#12 bundle "tessaran-host.p12" (0600 from its creation) in
// the given folder; the caller installs it and removes it. A failure leaves
// no file behind.
//
// Synchronous (an RSA key takes a moment); call it off the network threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaran {

struct HostTLSBootstrapper {
  struct GeneratedIdentity {
    std::filesystem::path p12URL;
    std::string password;  // 43 characters of base64url, fresh for every identity unless one was given
  };

  // Throws HostIdentityError::tlsBootstrapFailed (OpenSSL failures, names
  // that are not plain DNS names or IP addresses) or std::system_error.
  // `password` seals the bundle when given (one already kept for an earlier
  // identity); else a fresh one does.
  static GeneratedIdentity generate(const std::filesystem::path& directory, const std::vector<std::string>& dnsNames,
                                    const std::vector<std::string>& ipAddresses,
                                    const std::optional<std::string>& password = std::nullopt);

  // The OpenSSL configuration: the fixed request and v3_server sections, then
  // "DNS.<n> = <name>" and "IP.<n> = <address>" lines.
  static std::string opensslConfiguration(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses);

  // A name the certificate may carry: letters, digits, "-", "." and "_" only,
  // so that it cannot add anything to the configuration.
  static bool isPlainDNSName(const std::string& name);
};

}  // namespace tessaran
