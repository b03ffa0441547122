// A damaged secret or identity file never costs the owner the paired devices
// or the certificate, with the real program: pair devices, stop, damage the
// pairing key's item, identity.p12 or the TLS password's item (cut to half,
// overwritten, emptied), start, read what the host says and find nothing
// written over, put the originals back, start, and find every device and the
// fingerprint back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/json/json_reader.h"
#include "host_core/host_pairing_persistence.h"
#include "host_services/host_identity.h"
#include "host_services/host_identity_store.h"
#include "pinned_https_client.h"
#include "platform/files/private_files.h"
#include "platform/secrets/file_secret_store.h"
#include "support/file_inspection.h"
#include "support/host_process.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::HostProcess;
using testing::HTTPReply;
using testing::PinnedHTTPSClient;
using testing::TempFolder;
using testing::fileText;

// One way to spoil a file: apply turns the original bytes into the damaged ones, and the name ends
// up as the suffix of the test's name, so it must be letters, digits or underscores.
struct Damage {
  const char* name;
  std::function<std::string(const std::string&)> apply;
};

// For a file of 100 bytes these leave 50 bytes, 100 times the letter x, and nothing. The second
// keeps the length, so a check of the size alone would not notice it.
const Damage kDamages[] = {
    {"half", [](const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }},
    {"garbage", [](const std::string& bytes) { return std::string(bytes.size(), 'x'); }},
    {"empty", [](const std::string&) { return std::string(); }},
};

// Every host of one test runs on the same three folders, so each start finds what the previous one
// left on disk. Each kind of damage gets a fresh fixture and so fresh folders.
class HostStoredDataEndToEnd : public ::testing::TestWithParam<Damage> {
 protected:
  HostProcess startHost() { return HostProcess::start(folders, {"--no-bonjour"}); }

  // The client is pinned to the fingerprint of the host passed in, even after the certificate
  // changed. A 401 therefore tells about the token, not about a failed TLS handshake.
  HTTPReply get(const HostProcess& host, const std::string& token) {
    return PinnedHTTPSClient("127.0.0.1", host.port(), host.fingerprint()).exchange("GET", "/v1/host", token);
  }

  // The code is put into the JSON text without escaping, so pass digits only. No token is sent,
  // since a device that is pairing has none yet.
  HTTPReply pair(const HostProcess& host, const std::string& code) {
    return PinnedHTTPSClient("127.0.0.1", host.port(), host.fingerprint())
        .exchange("POST", "/v1/pair", std::nullopt, R"({"deviceName":"Phone","pairingCode":")" + code + R"("})");
  }

  // Pairs a device with the code on the console; the next code is awaited.
  std::string pairDevice(HostProcess& host, std::string& code) {
    // The code goes in and out: it is used up here and then replaced by the one the host prints
    // next, so that a second call can pair another device. If no new code shows up, the old one
    // stays and the expectation fails.
    HTTPReply reply = pair(host, code);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << reply.body;
    auto next = host.waitForLine([](const std::string& line) { return line.find("(new)") != std::string::npos; });
    EXPECT_TRUE(next) << host.standardOutput();
    // Keeps the six digits and cuts off what follows them on the line, such as the "(new)" mark.
    if (next) code = testing::labelledValue(*next, "Pairing code")->substr(0, 6);
    return json::decodeText<PairResponse>(reply.body).deviceToken;
  }

  // Asks a second store over the same folder for the path, so the test touches the very file the
  // host reads without repeating how items are named.
  std::filesystem::path itemFile(std::string_view service, std::string_view account) const {
    return secrets::FileSecretStore(folders.secretsDirectory).itemPath(service, account);
  }

  // Used both to damage a file and to put it back, only while no host is running.
  static void write(const std::filesystem::path& file, const std::string& bytes) {
    files::writeFileAtomically(file, std::string_view(bytes));
  }

  TempFolder temp;
  HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
};

// Five host runs follow each other: one to pair, then damage and repair of the pairing key with
// the bundle, then damage and repair of the TLS password. Each run is stopped before files are
// compared or changed.
TEST_P(HostStoredDataEndToEnd, NothingDamagedIsReplacedAndRestoringBringsEverythingBack) {
  const Damage& damage = GetParam();
  HostProcess first = startHost();
  const std::string fingerprint = first.fingerprint();
  std::string code = first.pairingCode();
  const std::string phone = pairDevice(first, code);
  const std::string tablet = pairDevice(first, code);
  // The originals read below must be what the host left at its end, so a failed stop ends the test
  // here.
  ASSERT_EQ(first.stop(), 0) << first.standardError();

  // The host's ID is part of both the state file's name and the pairing key's account, so it has
  // to be known before either can be found.
  const auto hostID = json::decodeText<HostIdentity>(fileText(folders.dataDirectory / "host-identity.json")).hostID;
  const auto state = folders.dataDirectory / ("pairing-state-" + hostID + ".json");
  const auto bundle = folders.dataDirectory / "tls" / "identity.p12";
  const auto pairingKey = itemFile(HostPairingPersistence::kKeyService, HostPairingPersistence::keyAccount(hostID));
  const auto tlsPassword = itemFile(HostIdentityStore::kTLSPasswordService, HostIdentityStore::kTLSPasswordAccount);
  const std::string originalState = fileText(state);
  const std::string originalBundle = fileText(bundle);
  const std::string originalKey = fileText(pairingKey);
  const std::string originalPassword = fileText(tlsPassword);
  // An absent file reads as "<missing>". Without these two checks a wrong path would let the test
  // damage and restore that placeholder instead of a real secret.
  ASSERT_NE(originalKey, "<missing>");
  ASSERT_NE(originalPassword, "<missing>");

  // 1. The pairing key's item and identity.p12 damaged: the host serves with a
  // new certificate and says so, keeps the devices and the item for the owner,
  // and pairs nobody.
  const std::string damagedKey = damage.apply(originalKey);
  // Both files are damaged for the same start, while the state file and the TLS password stay
  // whole.
  const std::string damagedBundle = damage.apply(originalBundle);
  write(pairingKey, damagedKey);
  write(bundle, damagedBundle);
  {
    HostProcess host = startHost();
    EXPECT_NE(host.fingerprint(), fingerprint);
    const std::string& out = host.standardOutput();
    EXPECT_THAT(out, HasSubstr("  Pairing code:  none (new pairings are held until the paired devices' key is back: see Health)\n"));
    EXPECT_THAT(out, HasSubstr("  - error: Paired Devices - Paired devices are kept in " + state.string() +
                               ", but their key (secret item \"com.tessaran.host-pairing-state\", account \"" +
                               HostPairingPersistence::keyAccount(hostID) + "\", in " + pairingKey.string() +
                               ") is damaged: no paired device is recognised and new pairings are refused until you "
                               "choose. Restore that item from a backup and restart the host"));
    EXPECT_THAT(out, HasSubstr("  - warning: TLS Identity - " + bundle.string() +
                               " could not be read (damaged), so a new certificate was made: the fingerprint changed "
                               "and paired devices must pair again. The damaged file is kept as identity.p12.unreadable-"));
    // The state file still lists both devices, but without its key neither token is recognised.
    EXPECT_EQ(get(host, phone).statusLine, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(get(host, tablet).statusLine, "HTTP/1.1 401 Unauthorized");
    // The code is arbitrary: the answer shows that pairing as a whole is held, not that this code
    // was wrong.
    HTTPReply refused = pair(host, "123456");
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(refused.body, R"({"error":"pairing_unavailable"})");
    EXPECT_EQ(host.stop(), 0) << host.standardError();
  }
  // The damaged key is still there byte for byte, so no new key was written over it. The TLS
  // password is unchanged too, although a new certificate was made.
  EXPECT_EQ(fileText(pairingKey), damagedKey);
  EXPECT_EQ(fileText(state), originalState);
  EXPECT_EQ(fileText(tlsPassword), originalPassword);
  std::vector<std::string> kept;
  // The new certificate now has the bundle's name, so the damaged bytes are looked for under the
  // suffixed one. Exactly one such file may exist, with the same content, even when that content
  // is empty.
  for (const auto& name : testing::folderNames(bundle.parent_path())) {
    if (name.starts_with("identity.p12.unreadable-")) kept.push_back(fileText(bundle.parent_path() / name));
  }
  EXPECT_THAT(kept, ::testing::ElementsAre(damagedBundle));

  // 2. Restored: the old certificate and both devices are back.
  write(pairingKey, originalKey);
  // This replaces the certificate made during the damaged run.
  write(bundle, originalBundle);
  {
    HostProcess host = startHost();
    EXPECT_EQ(host.fingerprint(), fingerprint);
    EXPECT_EQ(host.pairingCode().size(), 6u);
    EXPECT_EQ(get(host, phone).statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(get(host, tablet).statusLine, "HTTP/1.1 200 OK");
    // Healthy paired devices get no health line at all, whereas the TLS identity reports its good
    // state.
    EXPECT_THAT(host.standardOutput(), Not(HasSubstr("Paired Devices")));
    EXPECT_THAT(host.standardOutput(), HasSubstr("  - ok: TLS Identity - TLS enabled with server identity.\n"));
    EXPECT_EQ(host.stop(), 0) << host.standardError();
  }

  // 3. The TLS password's item damaged: the certificate is kept, nothing is
  // made in its place, and the host says what to do instead of serving.
  const std::string damagedPassword = damage.apply(originalPassword);
  write(tlsPassword, damagedPassword);
  {
    // This run is not expected to serve, so the test waits for the failure line itself.
    HostProcess host = HostProcess::launch(folders, {"--no-bonjour"});
    auto failed = host.waitForLine([](const std::string& line) { return line.starts_with("Server: failed "); },
                                   std::chrono::seconds(120));
    ASSERT_TRUE(failed) << host.standardOutput() << host.standardError();
    EXPECT_EQ(*failed, "Server: failed TLS identity bootstrap failed: the TLS identity in " + bundle.string() +
                           " is kept, but its password is damaged");
    // The search minds upper and lower case: the failure line above says "TLS identity" and does
    // not match, so the health line is the one found.
    auto health = host.waitForLine([](const std::string& line) { return line.find("TLS Identity") != std::string::npos; });
    ASSERT_TRUE(health) << host.standardOutput();
    EXPECT_EQ(*health, "  - error: TLS Identity - The certificate in " + bundle.string() +
                           " is kept, but its password (secret item \"com.tessaran.host-tls-identity\", account "
                           "\"identity-p12-password\", in " + tlsPassword.string() +
                           ") is damaged, so the host does not serve. Restore that item from a backup and restart the "
                           "host to serve with the same certificate; or move identity.p12 away and restart the host "
                           "for a new certificate (paired devices then pair again).");
    // Failing to serve does not end the process: it stays up to show its health and still stops
    // with code 0.
    EXPECT_EQ(host.stop(), 0) << host.standardError();
  }
  EXPECT_EQ(fileText(tlsPassword), damagedPassword);
  // Unlike the damaged bundle earlier, a whole bundle with an unreadable password is left in
  // place, which is what lets the last run return to the first fingerprint.
  EXPECT_EQ(fileText(bundle), originalBundle);
  EXPECT_EQ(fileText(state), originalState);

  // 4. Restored: the same certificate serves both devices.
  write(tlsPassword, originalPassword);
  HostProcess host = startHost();
  EXPECT_EQ(host.fingerprint(), fingerprint);
  EXPECT_EQ(get(host, phone).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(get(host, tablet).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(host.stop(), 0) << host.standardError();
}

// Names each case after its damage, so a failure ends in "/half", "/garbage" or "/empty" instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Damages, HostStoredDataEndToEnd, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaran
