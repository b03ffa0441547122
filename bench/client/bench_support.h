// bench_support.h: running an awaitable to completion on a benchmark's own io_context.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "client/pinned_session_delegate.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace tessaran::bench {

// Gives a TLS server context a fresh self-signed certificate ("bench");
// returns its fingerprint, the pin a client connects with.
inline std::string useSelfSignedCertificate(SSL_CTX* context) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  X509_sign(certificate, key, EVP_sha256());
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  std::string fingerprint = certificateFingerprint(certificate).value_or("");
  X509_free(certificate);
  EVP_PKEY_free(key);
  return fingerprint;
}

template <class T>
T runSync(asio::io_context& context, asio::awaitable<T> awaitable) {
  auto future = asio::co_spawn(context, std::move(awaitable), asio::use_future);
  context.restart();
  context.run();
  return future.get();
}

}  // namespace tessaran::bench
