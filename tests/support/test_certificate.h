// test_certificate.h: a throw-away self-signed certificate and its P-256 key,
// made in-process, for test servers. With subject alternative names it is
// also a certificate authority, so a client can take it as its trust anchor
// and verify the server like a real one.
//
//   auto identity = testing::makeTestIdentity("localhost");                          // not verifiable
//   auto anchor = testing::makeTestIdentity("Mock API", "IP:127.0.0.1,DNS:localhost"); // verifiable on 127.0.0.1
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessaran::testing {

struct TestIdentity {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
};

inline void addTestExtension(X509* certificate, int id, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, id, value);
  if (extension == nullptr) throw std::runtime_error("test certificate extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

inline TestIdentity makeTestIdentity(const std::string& commonName,
                                     const std::optional<std::string>& subjectAltNames = std::nullopt) {
  TestIdentity made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.certificate.reset(X509_new());
  if (!made.key || !made.certificate) throw std::runtime_error("test certificate");
  X509* certificate = made.certificate.get();
  if (subjectAltNames) X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, made.key.get());
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(certificate, name);
  if (subjectAltNames) {
    addTestExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
    addTestExtension(certificate, NID_key_usage, "critical,digitalSignature,keyCertSign");
    addTestExtension(certificate, NID_subject_alt_name, subjectAltNames->c_str());
    addTestExtension(certificate, NID_subject_key_identifier, "hash");
  }
  if (X509_sign(certificate, made.key.get(), EVP_sha256()) == 0) throw std::runtime_error("test certificate signing");
  return made;
}

}  // namespace tessaran::testing
