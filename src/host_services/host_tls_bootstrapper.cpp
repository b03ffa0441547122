/*
 * Builds a fresh key and self-signed certificate in memory and writes them out as one
 * password-sealed bundle. generate drives the work: it checks every name and address, turns them
 * into configuration text, has OpenSSL parse that text, then makes the key, the certificate and
 * the bundle in turn. The certificate takes only its extensions from the parsed text; its subject
 * and dates are set directly in makeCertificate. An OpenSSL failure in any step goes through fail,
 * which throws, while the smart pointers release what was made so far.
 */
#include "host_services/host_tls_bootstrapper.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/unicode/unicode.h"
#include "host_core/process_output_sanitizer.h"
#include "host_services/host_identity.h"
#include "models/bearer_token.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

constexpr long kValidityDays = 397;
constexpr int kKeyBits = 2048;

// The free function is part of the type, so the deleter holds no state. It must return void to
// fit, which is why BIO_free_all serves here and not BIO_free, which returns an int.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ConfPtr = std::unique_ptr<CONF, Deleter<CONF, NCONF_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using PKCS12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;

// The reason OpenSSL gave for the failed step, as a short log-safe line.
[[noreturn]] void fail(const char* step) {
  std::string reason = step;
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason += ": ";
    reason += text;
  }
  // The error text is already copied into reason. Emptying the queue keeps this failure from being
  // reported as the cause of a later one on the same thread.
  ERR_clear_error();
  throw HostIdentityError::tlsBootstrapFailed(ProcessOutputSanitizer::sanitize(reason, 240, "Unknown OpenSSL error"));
}

bool isIPAddress(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

void setRandomSerial(X509* certificate) {
  // 159 random bits, positive, as `openssl x509 -req` chooses them.
  BignumPtr serial(BN_new());
  // 159 bits fill 20 bytes with the sign bit left clear, so the encoded integer stays positive
  // without a 21st byte. The conversion writes straight into the certificate's own serial field.
  if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr) {
    fail("serial number");
  }
}

CertificatePtr makeCertificate(EVP_PKEY* key, CONF* configuration) {
  CertificatePtr certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) fail("certificate");
  setRandomSerial(certificate.get());
  // This pointer belongs to the certificate, so the entry added next edits the subject in place
  // and nothing here is freed. The issuer is a copy of that name, so it must be set after the
  // entry is added.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tessaran Host"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), name) != 1) {
    fail("certificate name");
  }
  // Both ends count from the current time: an offset of 0 seconds for the start, and 397 days
  // (34,300,800 seconds) for the end.
  if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidityDays, 0, nullptr) == nullptr) {
    fail("certificate validity");
  }
  if (X509_set_pubkey(certificate.get(), key) != 1) fail("certificate key");

  X509V3_CTX context;
  // Issuer and subject are the same certificate, as it signs itself.
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  X509V3_set_nconf(&context, configuration);
  if (X509V3_EXT_add_nconf(configuration, &context, "v3_server", certificate.get()) != 1) fail("certificate extensions");
  // The signature covers all the fields set above, so it comes last; a change after it would
  // invalidate the certificate. Success returns the signature's length, not 1, hence the test
  // against zero.
  if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0) fail("certificate signature");
  return certificate;
}

std::vector<std::uint8_t> makeBundle(EVP_PKEY* key, X509* certificate, const std::string& password) {
  // OpenSSL 3's defaults: AES-256-CBC with PBKDF2 for the key bag, a SHA-256 MAC.
  PKCS12Ptr bundle(PKCS12_create(password.c_str(), nullptr, key, certificate, nullptr, 0, 0, 0, 0, 0));
  if (!bundle) fail("PKCS#12 bundle");
  // Given a null pointer, the encoder allocates the buffer itself; it is copied into the vector
  // and then released with OpenSSL's own free.
  unsigned char* der = nullptr;
  int length = i2d_PKCS12(bundle.get(), &der);
  if (length <= 0) fail("PKCS#12 encoding");
  std::vector<std::uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

bool HostTLSBootstrapper::isPlainDNSName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string HostTLSBootstrapper::opensslConfiguration(const std::vector<std::string>& dnsNames,
                                                      const std::vector<std::string>& ipAddresses) {
  std::string text =
      "[req]\n"
      "prompt = no\n"
      "default_md = sha256\n"
      "distinguished_name = dn\n"
      "x509_extensions = v3_server\n"
      "\n"
      "[dn]\n"
      "CN = Tessaran Host\n"
      "\n"
      "[v3_server]\n"
      "basicConstraints = CA:FALSE\n"
      "keyUsage = critical, digitalSignature, keyEncipherment\n"
      "extendedKeyUsage = serverAuth\n"
      "subjectAltName = @alt_names\n"
      "\n"
      "[alt_names]\n";
  std::vector<std::string> lines;
  for (std::size_t index = 0; index < dnsNames.size(); ++index) {
    lines.push_back("DNS." + std::to_string(index + 1) + " = " + dnsNames[index]);
  }
  for (std::size_t index = 0; index < ipAddresses.size(); ++index) {
    lines.push_back("IP." + std::to_string(index + 1) + " = " + ipAddresses[index]);
  }
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) text += '\n';
    text += lines[index];
  }
  return text;
}

HostTLSBootstrapper::GeneratedIdentity HostTLSBootstrapper::generate(const std::filesystem::path& directory,
                                                                     const std::vector<std::string>& dnsNames,
                                                                     const std::vector<std::string>& ipAddresses,
                                                                     const std::optional<std::string>& sealingPassword) {
  // Every name goes into configuration text: nothing but plain names and
  // parsed addresses may reach it.
  for (const auto& name : dnsNames) {
    if (!isPlainDNSName(name)) throw HostIdentityError::tlsBootstrapFailed("certificate name is not a plain DNS name");
  }
  std::vector<std::string> addresses;
  for (const auto& address : ipAddresses) {
    // The trimmed text is both what is tested and what goes into the configuration, so stray
    // whitespace around an address never reaches it.
    auto text = std::string(unicode::trimmed(address));
    if (!isIPAddress(text)) throw HostIdentityError::tlsBootstrapFailed("certificate address is not an IP address");
    addresses.push_back(std::move(text));
  }
  files::ensurePrivateFolder(directory);
  const auto p12URL = directory / "tessaran-host.p12";

  std::string password;
  try {
    password = sealingPassword ? *sealingPassword : BearerToken::generate(32);
  } catch (const BearerTokenGenerationError& error) {
    throw HostIdentityError::tlsBootstrapFailed(error.what());
  }

  const std::string configurationText = opensslConfiguration(dnsNames, addresses);
  // The BIO reads the string's memory without copying it, so configurationText must outlive
  // source.
  BioPtr source(BIO_new_mem_buf(configurationText.data(), static_cast<int>(configurationText.size())));
  ConfPtr configuration(NCONF_new(nullptr));
  long errorLine = 0;
  if (!source || !configuration || NCONF_load_bio(configuration.get(), source.get(), &errorLine) <= 0) fail("configuration");

  KeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) fail("RSA key");
  auto certificate = makeCertificate(key.get(), configuration.get());
  auto bundle = makeBundle(key.get(), certificate.get(), password);
  // Writing comes last, so a failure in an OpenSSL step above throws before the bundle's path is
  // touched, though the folder may exist by then.
  files::writeFileAtomically(p12URL, std::span<const std::uint8_t>(bundle), 0600);
  return {p12URL, password};
}

}  // namespace tessaran
