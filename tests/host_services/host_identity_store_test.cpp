/*
 * Runs HostIdentityStore against a temporary folder and an in-memory secret store, checking how
 * three stored pieces hold together: the host ID file, the TLS bundle, and the bundle's password
 * in the secret store. Tests of damage first let a store create a good state or plant a broken
 * file, then load and compare the error, the certificate fingerprint and what is left on disk. A
 * second store taken from the same fixture plays the next start of the host, since it shares
 * folder, secrets and warning list but no object state. The rule running through the tests is that
 * an identity is not silently lost: a load restores it, fails, or keeps the old bytes aside.
 */
#include "host_services/host_identity_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>

#include "base/json/json_errors.h"
#include "host_services/host_tls_bootstrapper.h"
#include "platform/files/private_files.h"
#include "platform/secrets/memory_secret_store.h"
#include "support/file_inspection.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tessaran::testing::TempFolder;
using tessaran::testing::fileText;
using tessaran::testing::folderNames;
using tessaran::testing::modeOf;

std::vector<std::uint8_t> identityBytes(std::string_view text) { return {text.begin(), text.end()}; }

// A store on a memory secret store, recording its warnings.
struct Fixture {
  // Declared before `base`, which is built from it: members are initialised in declaration order.
  TempFolder temp;
  // Stores work on this very object, so a change a test makes here, such as setUnavailable,
  // reaches stores that already exist.
  secrets::MemorySecretStore secrets;
  // Shared by every store of this fixture, so a count covers the creating store and the later ones
  // together.
  std::vector<std::string> warnings;
  // Only a path at first. The folder is made by the store, or by a test that plants a file before
  // the store has run.
  std::filesystem::path base = temp / "Tessaran";

  // Each call gives a new store over the same folder and secrets. The warning handler captures
  // `this`, so the fixture has to outlive its stores; tests declare it first for that reason.
  std::unique_ptr<HostIdentityStore> store() {
    auto store = std::make_unique<HostIdentityStore>(
        base, HostSecretDataStore::keychain("com.tessaran.host-tls-identity", secrets), "identity-p12-password");
    store->setWarningHandler([this](std::string_view message) { warnings.emplace_back(message); });
    return store;
  }
  // Reads the item directly from the secret store, not through HostIdentityStore, so a test sees
  // exactly what was stored, white space included. An absent item gives nullopt.
  std::optional<std::string> storedPassword() {
    auto bytes = secrets.read("com.tessaran.host-tls-identity", "identity-p12-password");
    return bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt;
  }
};

// The list is captured by value, so the provider stays valid after the call. Fields other than
// lanAddresses keep their defaults.
HostIdentityStore::NetworkNamesProvider names(std::vector<std::string> lan = {}) {
  return [lan] { return HostIdentityStore::CertificateNetworkNames{.lanAddresses = lan}; };
}

// Identities are compared by certificate: equal fingerprints mean the same certificate came back,
// not merely one that works.
std::string fingerprint(const HostTLSIdentity& identity) { return *certificateFingerprint(HostServerSecurity::tls(identity)); }

TEST(HostIdentityStore, AFreshFolderGetsAnIdentityThatStays) {
  Fixture f;
  auto store = f.store();
  auto identity = store->loadOrCreateIdentity();
  // The pattern demands an upper-case version 4 UUID: the third group begins with 4 and the fourth
  // with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(identity.hostID, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  EXPECT_EQ(modeOf(f.base / "host-identity.json"), 0600u);
  EXPECT_EQ(modeOf(f.base), 0700u);
  const std::string text = fileText(f.base / "host-identity.json");
  EXPECT_LT(text.find("\"createdAt\""), text.find("\"hostID\""));
  // Checked twice: the same store must repeat its answer, and a new store, which has only the file
  // to go by, must give the same one.
  EXPECT_EQ(store->loadOrCreateIdentity(), identity);
  EXPECT_EQ(f.store()->loadOrCreateIdentity(), identity);
}

// Checks both directions of the date format. 978307200 is the Unix time at which 2001 begins in
// UTC, so 100 seconds later is written as 100.0, and a stored 1.5 reads back as 978307201 plus 500
// milliseconds.
TEST(HostIdentityStore, DatesAreSecondsSince2001) {
  Fixture f;
  auto store = f.store();
  store->writeIdentity({"ABC", std::chrono::system_clock::from_time_t(978307200 + 100)});
  EXPECT_THAT(fileText(f.base / "host-identity.json"), HasSubstr("\"createdAt\": 100.0"));
  files::writeFileAtomically(f.base / "host-identity.json", std::string_view(R"({"hostID":"X","createdAt":1.5})"));
  EXPECT_EQ(store->loadOrCreateIdentity().createdAt, std::chrono::system_clock::from_time_t(978307201) + std::chrono::milliseconds(500));
}

// Two kinds of damage take two error paths: an empty file is reported as missingIdentityData,
// while valid JSON lacking createdAt lets the decoder's own DecodingError through. After each, the
// file must hold its old content, because a newly made ID would turn this into a different host.
TEST(HostIdentityStore, BrokenIdentityFilesFailAndAreNeverReplaced) {
  Fixture f;
  auto store = f.store();
  files::makeDirectories(f.base);
  files::writeFileAtomically(f.base / "host-identity.json", std::string_view());
  try {
    store->loadOrCreateIdentity();
    // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
    FAIL();
  } catch (const HostIdentityError& error) {
    EXPECT_EQ(error.errorCase(), HostIdentityError::Case::missingIdentityData);
    EXPECT_STREQ(error.what(), "Host identity data is missing.");
  }
  EXPECT_EQ(fileText(f.base / "host-identity.json"), "");
  files::writeFileAtomically(f.base / "host-identity.json", std::string_view(R"({"hostID":"X"})"));
  EXPECT_THROW(store->loadOrCreateIdentity(), json::DecodingError);
  EXPECT_EQ(fileText(f.base / "host-identity.json"), R"({"hostID":"X"})");
}

TEST(HostIdentityStore, AFreshFolderGetsTheIdentityFileAndTheBundleAndNothingElse) {
  Fixture f;
  auto store = f.store();
  auto identity = store->loadOrCreateTLSIdentity(names({"192.168.1.20", "fe80::1%en0"}));
  // The match is exact and covers nested entries, so a leftover scratch file or a password file
  // beside the bundle would fail it.
  EXPECT_THAT(folderNames(f.base), ElementsAre("host-identity.json", "tls", "tls/identity.p12"));
  EXPECT_EQ(modeOf(f.base / "tls" / "identity.p12"), 0600u);
  EXPECT_EQ(modeOf(f.base / "host-identity.json"), 0600u);
  ASSERT_TRUE(f.storedPassword());
  EXPECT_EQ(f.storedPassword()->size(), 43u);
  EXPECT_TRUE(f.warnings.empty());

  // The next start opens the same identity.
  auto again = f.store()->loadOrCreateTLSIdentity(names());
  // The first load named two LAN addresses and the second none, yet the certificate is the same: a
  // stored bundle is opened as it is, not remade because the names differ.
  EXPECT_EQ(fingerprint(again), fingerprint(identity));
  EXPECT_TRUE(f.warnings.empty());
}

// Covers the move of a password kept in a file beside the bundle: it must open the bundle, end up
// in the secret store, and only then be gone from disk.
TEST(HostIdentityStore, ALegacyPasswordFileMovesIntoTheSecretStore) {
  Fixture f;
  auto store = f.store();
  auto original = store->loadOrCreateTLSIdentity(names());
  const std::string password = *f.storedPassword();
  // With the item removed, the file written next is the only place that still holds the password,
  // so a successful load proves it was read from there.
  f.secrets.remove("com.tessaran.host-tls-identity", "identity-p12-password");
  files::writeFileAtomically(store->tlsPasswordURL(), password + "\n");

  auto loaded = store->loadStoredTLSIdentity();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(fingerprint(*loaded), fingerprint(original));
  // The file ended in a line break but the stored item does not: the text is trimmed before it
  // moves.
  EXPECT_EQ(f.storedPassword(), password);
  EXPECT_FALSE(files::pathExists(store->tlsPasswordURL()));
}

// White space around the stored password is ignored when the bundle is opened. An item that is
// nothing but white space is another matter: the next test expects it to count as damaged.
TEST(HostIdentityStore, AStoredPasswordWithSurroundingWhiteSpaceOpens) {
  Fixture f;
  auto store = f.store();
  auto original = store->loadOrCreateTLSIdentity(names());
  f.secrets.write("com.tessaran.host-tls-identity", "identity-p12-password", identityBytes(" " + *f.storedPassword() + "\n"));
  auto loaded = store->loadStoredTLSIdentity();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(fingerprint(*loaded), fingerprint(original));
}

// A whole bundle whose password item is missing, damaged or wrong: the load
// fails and says what and where, nothing is written, and the same identity
// comes back once the item is restored.
TEST(HostIdentityStore, APasswordThatCannotOpenTheBundleChangesNothing) {
  using Cause = HostTLSIdentityTrouble::Cause;
  struct Case {
    const char* name;
    std::function<void(secrets::MemorySecretStore&)> damage;
    Cause cause;
  };
  // Builds a damage step that overwrites the password item with the given bytes. They are copied
  // into the closure when the table is built.
  auto write = [](std::string_view text) {
    return [bytes = identityBytes(text)](secrets::MemorySecretStore& store) {
      store.write("com.tessaran.host-tls-identity", "identity-p12-password", bytes);
    };
  };
  // The causes separate an item that is absent, one that is no usable text, and one that is
  // readable but does not fit the bundle. The bytes FF and FE never occur in UTF-8, whereas
  // "wrong" is a proper password for some other bundle.
  const Case cases[] = {
      {"missing", [](secrets::MemorySecretStore& store) { store.remove("com.tessaran.host-tls-identity", "identity-p12-password"); },
       Cause::passwordMissing},
      {"corrupt", [](secrets::MemorySecretStore& store) { store.markCorrupt("com.tessaran.host-tls-identity", "identity-p12-password"); },
       Cause::passwordDamaged},
      {"blank", write(" \n"), Cause::passwordDamaged},
      {"not UTF-8", write("\xff\xfe"), Cause::passwordDamaged},
      {"wrong", write("wrong"), Cause::passwordMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto store = f.store();
    auto original = store->loadOrCreateTLSIdentity(names());
    const std::string password = *f.storedPassword();
    const std::string bundle = fileText(store->tlsP12URL());
    c.damage(f.secrets);
    // Counted after the damage, because some damage steps write the item themselves.
    const std::size_t writes = f.secrets.writeCount();
    try {
      store->loadOrCreateTLSIdentity(names());
      // ADD_FAILURE lets the test go on, so the checks below still show whether anything on disk
      // was changed.
      ADD_FAILURE() << "an identity was made";
    } catch (const HostIdentityError& error) {
      EXPECT_EQ(error.errorCase(), HostIdentityError::Case::tlsPasswordUnreadable);
      // The lines below dereference the trouble, so without one the test must stop here.
      ASSERT_TRUE(error.trouble().has_value());
      EXPECT_EQ(error.trouble()->cause, c.cause);
      EXPECT_EQ(error.trouble()->bundleURL, store->tlsP12URL());
      EXPECT_EQ(error.trouble()->passwordService, "com.tessaran.host-tls-identity");
      EXPECT_EQ(error.trouble()->passwordAccount, "identity-p12-password");
      EXPECT_EQ(error.trouble()->passwordLocation, "the test's memory");
      EXPECT_THAT(error.what(), StartsWith("the TLS identity in " + store->tlsP12URL().string() + " is kept, but its password "));
    }
    EXPECT_EQ(fileText(store->tlsP12URL()), bundle);
    EXPECT_THAT(folderNames(f.base), ElementsAre("host-identity.json", "tls", "tls/identity.p12"));
    EXPECT_EQ(f.secrets.writeCount(), writes) << "the item is left for the owner to restore";
    // Warnings may end up in a log, so they must not contain the password.
    for (const auto& warning : f.warnings) EXPECT_THAT(warning, ::testing::Not(HasSubstr(password)));

    f.secrets.write("com.tessaran.host-tls-identity", "identity-p12-password", identityBytes(password));
    // loadTLSIdentity returns the identity together with any trouble met on the way, which lets
    // the test also check that a restored item leaves none.
    auto back = f.store()->loadTLSIdentity(names());
    EXPECT_EQ(fingerprint(back.identity), fingerprint(original));
    EXPECT_FALSE(back.trouble.has_value());
  }
}

// A bundle that is no bundle any more opens with no password: it is kept
// aside, and a new identity takes its place under the same password item, so
// a copy of the old bundle put back brings the old identity back.
TEST(HostIdentityStore, ADamagedBundleIsKeptAsideAndReplacedUnderTheSamePassword) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
  };
  // The garbage has the same length as the real bundle, so a check of size alone would not notice
  // it.
  const Case cases[] = {
      {"half", [](const std::string& bundle) { return bundle.substr(0, bundle.size() / 2); }},
      {"garbage", [](const std::string& bundle) { return std::string(bundle.size(), 'x'); }},
      {"empty", [](const std::string&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto store = f.store();
    auto original = store->loadOrCreateTLSIdentity(names());
    const std::string bundle = fileText(store->tlsP12URL());
    const std::string damaged = c.damage(bundle);
    files::writeFileAtomically(store->tlsP12URL(), damaged);
    // Taken after the first identity stored its password, so any later difference comes from
    // replacing the bundle.
    const std::size_t writes = f.secrets.writeCount();

    // Unlike a password problem, this load does not throw: it returns a new identity and reports
    // the damage beside it.
    auto load = f.store()->loadTLSIdentity(names());
    EXPECT_NE(fingerprint(load.identity), fingerprint(original));
    ASSERT_TRUE(load.trouble.has_value());
    EXPECT_EQ(load.trouble->cause, HostTLSIdentityTrouble::Cause::bundleDamaged);
    ASSERT_TRUE(load.trouble->keptAsURL.has_value());
    EXPECT_EQ(load.trouble->keptAsURL->parent_path(), store->tlsDirectoryURL());
    // The name kept aside is the old file name plus a time stamp of eight digits, a T, six digits
    // and a Z.
    EXPECT_TRUE(std::regex_match(load.trouble->keptAsURL->filename().string(),
                                 std::regex(R"(identity\.p12\.unreadable-\d{8}T\d{6}Z)")))
        << *load.trouble->keptAsURL;
    EXPECT_EQ(fileText(*load.trouble->keptAsURL), damaged);
    EXPECT_EQ(f.secrets.writeCount(), writes) << "the password item is never written";
    // The list also holds what the creating store said, so one entry means that the creation was
    // silent and the damage was reported once.
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_EQ(f.warnings[0], "stored TLS identity is damaged; kept as " + load.trouble->keptAsURL->filename().string() +
                                 ", a new one is made");
    // The new identity loads as it is at the next start.
    EXPECT_EQ(fingerprint(f.store()->loadOrCreateTLSIdentity(names())), fingerprint(load.identity));

    // This overwrites the new bundle with the old one. It opens because the replacement was made
    // under the existing password; a fresh password would have made every backup of the old bundle
    // useless.
    files::writeFileAtomically(store->tlsP12URL(), bundle);
    auto back = f.store()->loadTLSIdentity(names());
    EXPECT_EQ(fingerprint(back.identity), fingerprint(original));
    EXPECT_FALSE(back.trouble.has_value());
  }
}

// What the owner is told when host-identity.json cannot be read: the file,
// its folder, and what to do; the file stays as it is.
TEST(HostIdentityStore, AnUnreadableIdentityFileIsNamedWithItsFolder) {
  // Each cause is only the beginning of the text: the decoder's own detail may follow, which is
  // why the message is matched by its start and its closing advice.
  const std::pair<const char*, const char*> cases[] = {
      {"", "it is empty"},
      {"{\"hostID\":", "it is not valid JSON"},
      {R"({"hostID":"X"})", "it is no host identity (key not found at \"createdAt\": "},
  };
  for (const auto& [content, cause] : cases) {
    SCOPED_TRACE(content);
    Fixture f;
    files::makeDirectories(f.base);
    files::writeFileAtomically(f.base / "host-identity.json", std::string_view(content));
    try {
      // The variant for the owner folds the different failures into identityUnreadable. For the
      // same empty file and the same missing createdAt, loadOrCreateIdentity gives
      // missingIdentityData and DecodingError.
      f.store()->loadOrCreateIdentityForOwner();
      ADD_FAILURE() << "loaded";
    } catch (const HostIdentityError& error) {
      EXPECT_EQ(error.errorCase(), HostIdentityError::Case::identityUnreadable);
      EXPECT_THAT(error.what(), StartsWith("Cannot read host-identity.json in " + f.base.string() + ": " + cause));
      EXPECT_THAT(error.what(), HasSubstr(". It is kept as it is: restore it from a backup, or move it away to start "
                                          "as a new host (every device then pairs again)."));
    }
    EXPECT_EQ(fileText(f.base / "host-identity.json"), content);
  }
}

// Something else in the file's place, or a file that cannot be opened: the
// cause in the owner's words, and advice that fits it (access to mend, not a
// backup to restore, when permission is denied).
TEST(HostIdentityStore, AnIdentityFileThatCannotBeOpenedIsNamedWithWhatStandsInItsWay) {
  const std::string restore =
      ". It is kept as it is: restore it from a backup, or move it away to start as a new host (every device then "
      "pairs again).";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> put;
    std::string cause;
  };
  // The link points at a file that does not exist. Following it would look like having no identity
  // file, the case in which a new host ID is made, so the link itself has to be recognised.
  const Case cases[] = {
      {"folder", [](const auto& file) { std::filesystem::create_directory(file); }, "it is a folder, not a file"},
      {"link", [](const auto& file) { std::filesystem::create_symlink("elsewhere.json", file); },
       "it is a symbolic link, which the host does not follow"},
      // Refused without waiting for a writer.
      {"FIFO", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The folder must exist before an entry can be put in it, as no store has run yet.
    files::makeDirectories(f.base);
    c.put(f.base / "host-identity.json");
    try {
      f.store()->loadOrCreateIdentityForOwner();
      ADD_FAILURE() << "loaded";
    } catch (const HostIdentityError& error) {
      EXPECT_EQ(error.errorCase(), HostIdentityError::Case::identityUnreadable);
      // The whole message is compared here, since no decoder detail stands in the middle.
      EXPECT_EQ(error.what(), "Cannot read host-identity.json in " + f.base.string() + ": " + c.cause + restore);
    }
  }

  // The system's own reasons, as opening the file gives them (a test run as
  // root is never denied).
  const std::filesystem::path file = "/home/ana/.local/share/Tessaran/host-identity.json";
  const std::string prefix = "Cannot read host-identity.json in /home/ana/.local/share/Tessaran: ";
  const std::pair<std::errc, std::string> reasons[] = {
      {std::errc::permission_denied,
       "permission denied. It is kept as it is: give the user the host runs as read and write access to it and to its "
       "folder, then start the host again."},
      {std::errc::operation_not_permitted,
       "permission denied. It is kept as it is: give the user the host runs as read and write access to it and to its "
       "folder, then start the host again."},
      {std::errc::io_error, "Input/output error" + restore},
  };
  for (const auto& [reason, text] : reasons) {
    // Built straight from an error code, so the path is only text for the message and nothing is
    // opened. Both permission codes must give the same words and the advice on access; the I/O
    // error keeps the system's own text and the advice to restore.
    const auto error = HostIdentityError::identityUnreadable(file, std::make_error_code(reason));
    EXPECT_EQ(error.errorCase(), HostIdentityError::Case::identityUnreadable);
    EXPECT_EQ(error.what(), prefix + text);
  }
}

// An unavailable store differs from a missing item: nothing is known about the password, so the
// load must fail without drawing conclusions about the bundle.
TEST(HostIdentityStore, AnUnavailableSecretStoreKeepsTheIdentityAndFailsTheLoad) {
  Fixture f;
  auto store = f.store();
  auto original = store->loadOrCreateTLSIdentity(names());
  const std::string bundleBefore = fileText(store->tlsP12URL());

  f.secrets.setUnavailable(true);
  try {
    store->loadOrCreateTLSIdentity(names());
    FAIL() << "a locked store must not lead to a new identity";
  } catch (const HostIdentityError& error) {
    EXPECT_EQ(error.errorCase(), HostIdentityError::Case::tlsPasswordUnavailable);
    EXPECT_THAT(error.what(), HasSubstr("Keychain read failed: -5"));
  }
  EXPECT_EQ(fileText(store->tlsP12URL()), bundleBefore);
  // The failure travels in the exception alone, without a warning beside it.
  EXPECT_TRUE(f.warnings.empty());

  // Once the store answers again, the same identity comes back.
  f.secrets.setUnavailable(false);
  EXPECT_EQ(fingerprint(store->loadOrCreateTLSIdentity(names())), fingerprint(original));

  // Nor is a damaged bundle set aside while the store cannot say its password.
  files::writeFileAtomically(store->tlsP12URL(), std::string_view("damaged"));
  // Now both are bad at once. The unavailable store must win: the bundle stays under its own name,
  // with no copy kept aside and no new identity.
  f.secrets.setUnavailable(true);
  EXPECT_THROW(store->loadOrCreateTLSIdentity(names()), HostIdentityError);
  EXPECT_THAT(folderNames(f.base), ElementsAre("host-identity.json", "tls", "tls/identity.p12"));
  EXPECT_EQ(fileText(store->tlsP12URL()), "damaged");
}

TEST(HostIdentityStore, AFailedInstallLeavesNoIdentityAndNoScratchFile) {
  Fixture f;
  auto store = f.store();
  // The host ID is made while the store still works, which leaves only the TLS part to fail.
  store->loadOrCreateIdentity();
  f.secrets.setUnavailable(true);  // the new password cannot be stored
  try {
    store->loadOrCreateTLSIdentity(names());
    FAIL();
  } catch (const HostIdentityError& error) {
    EXPECT_EQ(error.errorCase(), HostIdentityError::Case::tlsBootstrapFailed);
    EXPECT_STREQ(error.what(), "Failed to generate TLS identity: Keychain write failed: -5");
  }
  // The empty tls folder may stay, but no bundle: one whose password was never stored could not be
  // opened at the next start.
  EXPECT_THAT(folderNames(f.base), ElementsAre("host-identity.json", "tls"));
}

TEST(HostIdentityStore, AnUnwritableTLSFolderFailsCleanly) {
  Fixture f;
  auto store = f.store();
  store->loadOrCreateIdentity();
  // A regular file stands where the folder belongs, so nothing can be created beneath it. Unlike
  // removed permissions, this also stops a test run as root.
  files::writeFileAtomically(f.base / "tls", std::string_view("not a folder"));
  try {
    store->loadOrCreateTLSIdentity(names());
    FAIL();
  } catch (const HostIdentityError& error) {
    EXPECT_EQ(error.errorCase(), HostIdentityError::Case::tlsBootstrapFailed);
    EXPECT_THAT(error.what(), StartsWith("Failed to generate TLS identity: "));
  }
  // The counterpart of the test above: with no bundle installed, no password may be left behind in
  // the secret store.
  EXPECT_EQ(f.secrets.itemCount(), 0u);
}

// loadStoredTLSIdentity only looks and does not create. Having no bundle is the normal state of a
// new host, so it gives nullopt and no warning.
TEST(HostIdentityStore, NoBundleMeansNothingStoredAndNoWarning) {
  Fixture f;
  auto store = f.store();
  EXPECT_FALSE(store->loadStoredTLSIdentity().has_value());
  EXPECT_TRUE(f.warnings.empty());
}

TEST(HostIdentityStore, CertificateNamesAndAddresses) {
  // localhost comes first and appears once, even when it is also the name passed in; an absent or
  // empty name adds nothing. A name with a line break is dropped whole, not cut at the break, so
  // "evil" does not appear either.
  EXPECT_THAT(HostIdentityStore::certificateDNSNames(std::nullopt), ElementsAre("localhost"));
  EXPECT_THAT(HostIdentityStore::certificateDNSNames(std::string()), ElementsAre("localhost"));
  EXPECT_THAT(HostIdentityStore::certificateDNSNames(std::string("box.tail.ts.net")), ElementsAre("localhost", "box.tail.ts.net"));
  EXPECT_THAT(HostIdentityStore::certificateDNSNames(std::string("localhost")), ElementsAre("localhost"));
  EXPECT_THAT(HostIdentityStore::certificateDNSNames(std::string("evil\nDNS.9 = x")), ElementsAre("localhost"));

  EXPECT_THAT(HostIdentityStore::certificateIPAddresses({}, {}), ElementsAre("127.0.0.1", "::1"));
  EXPECT_THAT(HostIdentityStore::certificateIPAddresses({"fe80::1%en0", "fe80::1", "fd7a:115c:a1e0::1", "0.0.0.0", "::", "", "x"},
                                                        {"100.64.0.1"}),
              ElementsAre("127.0.0.1", "::1", "fd7a:115c:a1e0::1", "100.64.0.1"));
  EXPECT_THAT(HostIdentityStore::certificateIPAddresses({"192.168.1.5"}, {"192.168.1.5", "127.0.0.1"}),
              ElementsAre("127.0.0.1", "::1", "192.168.1.5"));
}

}  // namespace
}  // namespace tessaran
