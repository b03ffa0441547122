/*
 * Tests the host's self-signed TLS identity from end to end. HostTLSBootstrapper writes a
 * password-protected bundle into a fresh temporary folder, HostTLSLoader opens its bytes with the
 * generated password, and OpenSSL calls then inspect the resulting certificate and key. Further
 * tests pin the configuration text, the names that must be refused, the error for bundles that
 * cannot be opened, and the fingerprint taken from a loaded identity. The tests share no state,
 * since those that touch files make their own folder.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>

#include "base/crypto/crypto.h"
#include "host_services/host_identity.h"
#include "host_services/host_tls_bootstrapper.h"
#include "host_services/host_tls_identity.h"
#include "platform/files/private_files.h"
#include "support/file_inspection.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using tessaran::testing::TempFolder;
using tessaran::testing::fileText;
using tessaran::testing::folderNames;
using tessaran::testing::modeOf;

// The subject alternative names as "DNS:x" and "IP:y" texts, in order.
std::vector<std::string> alternativeNames(X509* certificate) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without this extension gives a null list, so the loop is skipped and the result
  // is empty.
  for (int index = 0; general != nullptr && index < sk_GENERAL_NAME_num(general); ++index) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, index);
    if (name->type == GEN_DNS) {
      names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                           ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      int length = ASN1_STRING_length(name->d.iPAddress);
      // An address is stored as raw bytes, 4 for IPv4 and 16 for IPv6. Fifteen zero bytes and a 1
      // print as "::1", which makes the entry "IP:::1".
      inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
      names.push_back("IP:" + std::string(text));
    }
  }
  GENERAL_NAMES_free(general);
  return names;
}

bool isCritical(X509* certificate, int nid) {
  // The search starts at -1 so that the first extension is included. A missing extension gives a
  // negative index and reads as not critical, so a false result alone does not prove that the
  // extension is there.
  int index = X509_get_ext_by_NID(certificate, nid, -1);
  return index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(certificate, index)) == 1;
}

// The checks `openssl x509 -text` would show for a new host certificate.
void expectHostCertificate(const HostTLSIdentity& identity, const std::vector<std::string>& expectedNames) {
  X509* certificate = identity.certificate();
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
  EXPECT_STREQ(subject, "/CN=Tessaran Host");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)), 0);
  EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
  // The key object also holds the public half, so this proves both the signature and that the
  // bundle's key belongs to its certificate. Errors return a negative number, hence the comparison
  // with 1.
  EXPECT_EQ(X509_verify(certificate, identity.privateKey()), 1) << "self-signed";
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_base_id(identity.privateKey()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(identity.privateKey()), 2048);

  int days = 0, seconds = 0;
  // The span is split into whole days and leftover seconds, and only the days are compared. A
  // fatal failure here leaves this helper, not the test that called it.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)), 1);
  EXPECT_EQ(days, 397);
  // OpenSSL gives -1 for a time that is not later than now and 0 for an error, so the certificate
  // must already be valid when it is loaded.
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(certificate)), -1);

  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(certificate, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_FALSE(constraints->ca);
  BASIC_CONSTRAINTS_free(constraints);
  // Equality rules out extra usages, and also a missing extension, which OpenSSL reports as all
  // bits set.
  EXPECT_EQ(X509_get_key_usage(certificate), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_TRUE(isCritical(certificate, NID_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(certificate), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_FALSE(isCritical(certificate, NID_ext_key_usage));
  EXPECT_EQ(alternativeNames(certificate), expectedNames);
  // The four are basic constraints, key usage, extended key usage and alternative names, each
  // checked above. Adding another to the configuration means changing this count.
  EXPECT_EQ(X509_get_ext_count(certificate), 4) << "only the configured extensions";
}

TEST(HostTLSBootstrapper, ConfigurationIsTheFixedTextThenOneLinePerName) {
  const std::string fixed = HostTLSBootstrapper::opensslConfiguration({}, {});
  EXPECT_EQ(fixed.size(), 282u);
  EXPECT_TRUE(fixed.ends_with("subjectAltName = @alt_names\n\n[alt_names]\n"));
  // DNS and IP entries are numbered separately, each from 1, and the last line has no newline
  // after it.
  EXPECT_EQ(HostTLSBootstrapper::opensslConfiguration({"localhost"}, {"127.0.0.1", "::1"}),
            fixed + "DNS.1 = localhost\nIP.1 = 127.0.0.1\nIP.2 = ::1");
  EXPECT_EQ(HostTLSBootstrapper::opensslConfiguration({"localhost", "box.tail.ts.net"}, {"127.0.0.1", "::1", "192.168.1.5"}),
            fixed + "DNS.1 = localhost\nDNS.2 = box.tail.ts.net\nIP.1 = 127.0.0.1\nIP.2 = ::1\nIP.3 = 192.168.1.5");
}

TEST(HostTLSBootstrapper, MakesAnOwnerOnlyBundleAndNoOtherFile) {
  TempFolder temp;
  auto generated = HostTLSBootstrapper::generate(temp / "tls", {"localhost", "box.tail.ts.net"}, {"127.0.0.1", "::1", "100.64.0.1"});
  EXPECT_EQ(generated.p12URL, temp / "tls" / "tessaran-host.p12");
  // The exact listing fails if a separate key, certificate or configuration file is left beside
  // the bundle.
  EXPECT_THAT(folderNames(temp / "tls"), ElementsAre("tessaran-host.p12"));
  EXPECT_EQ(modeOf(generated.p12URL), 0600u);
  EXPECT_EQ(modeOf(temp / "tls"), 0700u);
  EXPECT_EQ(generated.password.size(), 43u);

  auto bundle = *files::readFile(generated.p12URL);
  auto identity = HostTLSLoader::identity(bundle, generated.password);
  expectHostCertificate(identity, {"DNS:localhost", "DNS:box.tail.ts.net", "IP:127.0.0.1", "IP:::1", "IP:100.64.0.1"});
}

TEST(HostTLSBootstrapper, RefusesNamesThatWouldChangeTheConfiguration) {
  TempFolder temp;
  // A line break could start a new section or entry in the configuration, and OpenSSL expands
  // ${ENV::HOME} from the environment. The last row puts the line break in an address, so both
  // lists must be checked.
  for (auto [dns, ip] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"localhost\n[v3_server]\nbasicConstraints = CA:TRUE"}, {}},
           {{"${ENV::HOME}"}, {}},
           {{"localhost"}, {"127.0.0.1\nDNS.9 = evil.example"}},
       }) {
    try {
      HostTLSBootstrapper::generate(temp / "tls", dns, ip);
      ADD_FAILURE() << "accepted";
    } catch (const HostIdentityError& error) {
      EXPECT_EQ(error.errorCase(), HostIdentityError::Case::tlsBootstrapFailed);
    }
  }
  // Looked at after all three rows, which share the folder, so no refused call may have left a
  // bundle.
  EXPECT_FALSE(files::pathExists(temp / "tls" / "tessaran-host.p12"));
}

TEST(HostTLSLoader, AWrongPasswordOrGarbageFailsWithTheOneError) {
  TempFolder temp;
  auto generated = HostTLSBootstrapper::generate(temp / "tls", {"localhost"}, {"127.0.0.1"});
  auto bundle = *files::readFile(generated.p12URL);
  const std::vector<std::uint8_t> half(bundle.begin(), bundle.begin() + static_cast<std::ptrdiff_t>(bundle.size() / 2));
  // Whether the bytes are a bundle at all, which no password changes.
  for (auto [name, bytes, password, isBundle] :
       std::vector<std::tuple<const char*, std::vector<std::uint8_t>, std::string, bool>>{
           {"wrong password", bundle, "not-the-password", true},
           {"empty password", bundle, "", true},
           {"garbage", std::vector<std::uint8_t>{1, 2, 3}, generated.password, false},
           {"half", half, generated.password, false},
           {"empty", std::vector<std::uint8_t>{}, generated.password, false},
       }) {
    EXPECT_EQ(HostTLSLoader::isBundle(bytes), isBundle) << name;
    try {
      HostTLSLoader::identity(bytes, password);
      ADD_FAILURE() << name;
    } catch (const HostTLSLoaderError& error) {
      // The code is the same for a bad password and for damaged bytes; isBundle is what tells them
      // apart.
      EXPECT_EQ(error.code(), -1013) << name;
    }
  }
  // Bytes after a bundle keep it neither from being one nor from opening.
  auto longer = bundle;
  // The bundle's outer DER element states its own length, so a reader can stop before these three
  // bytes.
  longer.insert(longer.end(), {0, 1, 2});
  EXPECT_TRUE(HostTLSLoader::isBundle(longer));
  EXPECT_NO_THROW(HostTLSLoader::identity(longer, generated.password));
}

TEST(CertificateFingerprint, IsTheSHA256OfTheCertificateDERInLowerCaseHex) {
  TempFolder temp;
  auto generated = HostTLSBootstrapper::generate(temp / "tls", {"localhost"}, {"127.0.0.1"});
  auto identity = HostTLSLoader::identity(*files::readFile(generated.p12URL), generated.password);
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free releases
  // it once the hash is taken.
  unsigned char* der = nullptr;
  int length = i2d_X509(identity.certificate(), &der);
  // A failed encoding gives a negative length, which would turn into a huge size in the cast
  // below.
  ASSERT_GT(length, 0);
  std::string expected = crypto::toHex(crypto::sha256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length))));
  OPENSSL_free(der);

  auto fingerprint = certificateFingerprint(HostServerSecurity::tls(identity));
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, expected);
  // SHA-256 gives 32 bytes, each written as two hex digits.
  EXPECT_EQ(fingerprint->size(), 64u);
  EXPECT_EQ(fingerprint->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(certificateFingerprint(HostServerSecurity::plaintext()).has_value());
}

}  // namespace
}  // namespace tessaran
