/*
 * Opens a PKCS#12 bundle and keeps its private key and certificate together as one identity.
 * HostTLSLoader::identity decodes, decrypts and checks the pair, then hands both pointers to a
 * shared State that frees them with its last owner. The fingerprint is computed from the
 * identity's encoded certificate.
 */
#include "host_services/host_tls_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>

#include "base/crypto/crypto.h"

namespace tessaran {

// Takes over the pointers it is given without raising their reference counts. Copying is deleted
// because two copies would free the same objects twice.
struct HostTLSIdentity::State {
  EVP_PKEY* key;
  X509* certificate;
  State(EVP_PKEY* k, X509* c) : key(k), certificate(c) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    EVP_PKEY_free(key);
    X509_free(certificate);
  }
};

HostTLSIdentity::HostTLSIdentity(EVP_PKEY* privateKey, X509* certificate)
    : state_(std::make_shared<const State>(privateKey, certificate)) {}

// Both accessors lend their pointer: the caller must not free it, and it lasts only as long as the
// shared state.
EVP_PKEY* HostTLSIdentity::privateKey() const { return state_->key; }
X509* HostTLSIdentity::certificate() const { return state_->certificate; }

std::vector<std::uint8_t> HostTLSIdentity::certificateDER() const {
  unsigned char* der = nullptr;
  int length = i2d_X509(state_->certificate, &der);
  // An empty result means the encoding failed; certificateFingerprint turns it into no
  // fingerprint.
  if (length <= 0) return {};
  std::vector<std::uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

std::optional<std::string> certificateFingerprint(const HostServerSecurity& security) {
  if (!security.identity()) return std::nullopt;
  auto der = security.identity()->certificateDER();
  if (der.empty()) return std::nullopt;
  // The hash covers the whole encoded certificate, so a new certificate for the same key has a
  // different fingerprint.
  return crypto::toHex(crypto::sha256(std::span<const std::uint8_t>(der)));
}

HostTLSIdentity HostTLSLoader::identity(std::span<const std::uint8_t> pkcs12, std::string_view password) {
  // Runs on every exit, thrown or normal; OpenSSL's free functions accept the pointers still null.
  // The chain is always dropped, as the identity carries only its own certificate.
  struct Cleanup {
    PKCS12* bundle = nullptr;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    ~Cleanup() {
      PKCS12_free(bundle);
      EVP_PKEY_free(key);
      X509_free(certificate);
      sk_X509_pop_free(chain, X509_free);
      ERR_clear_error();  // nothing of a failed open lingers for the next caller
    }
  } parts;

  if (pkcs12.empty() || pkcs12.size() > static_cast<std::size_t>(LONG_MAX)) throw HostTLSLoaderError();
  // Decoding advances this pointer, so it works on a copy.
  const unsigned char* cursor = pkcs12.data();
  parts.bundle = d2i_PKCS12(nullptr, &cursor, static_cast<long>(pkcs12.size()));
  if (parts.bundle == nullptr) throw HostTLSLoaderError();
  // OpenSSL wants a terminated C string, which a string_view doesn't promise.
  const std::string passwordText(password);
  if (PKCS12_parse(parts.bundle, passwordText.c_str(), &parts.key, &parts.certificate, &parts.chain) != 1) {
    throw HostTLSLoaderError();
  }
  // An identity is a key with its own certificate; anything less is unusable.
  if (parts.key == nullptr || parts.certificate == nullptr || X509_check_private_key(parts.certificate, parts.key) != 1) {
    throw HostTLSLoaderError();
  }
  HostTLSIdentity identity(parts.key, parts.certificate);
  // The identity owns both objects now; left set, these pointers would be freed by Cleanup as
  // well.
  parts.key = nullptr;
  parts.certificate = nullptr;
  return identity;
}

// Decodes only the outer structure and needs no password, so true doesn't mean that identity will
// succeed.
bool HostTLSLoader::isBundle(std::span<const std::uint8_t> pkcs12) {
  if (pkcs12.empty() || pkcs12.size() > static_cast<std::size_t>(LONG_MAX)) return false;
  const unsigned char* cursor = pkcs12.data();
  // Bytes after the bundle are no part of it and do not keep it from opening.
  PKCS12* bundle = d2i_PKCS12(nullptr, &cursor, static_cast<long>(pkcs12.size()));
  const bool parsed = bundle != nullptr;
  PKCS12_free(bundle);
  ERR_clear_error();
  return parsed;
}

}  // namespace tessaran
