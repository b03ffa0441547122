/*
 * Exercises the secret stores: one in files, one in memory, one that combines a service with
 * files, and one that talks to the desktop's secret service. All keep bytes under a service and an
 * account. The tests hold apart three outcomes a caller must not confuse: an item that does not
 * exist gives no value, a damaged one throws corrupt, and one that cannot be reached throws
 * unavailable. Stores that are opened in turn on the same folder stand for successive runs of a
 * program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/files/private_files.h"
#include "platform/secrets/default_secret_store.h"
#include "platform/secrets/file_secret_store.h"
#include "platform/secrets/memory_secret_store.h"
#include "platform/secrets/secret_service_store.h"
#include "support/file_inspection.h"
#include "support/temp_folder.h"

namespace tessaran::secrets {
namespace {

using tessaran::testing::TempFolder;
using tessaran::testing::fileText;
using tessaran::testing::folderNames;
using tessaran::testing::modeOf;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Runs the operation and gives the case of the error it throws; an exception of another type
// passes through and fails the test.
SecretStoreError::Case failureKind(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const SecretStoreError& error) {
    return error.errorCase();
  }
  ADD_FAILURE() << "no SecretStoreError";
  // Only here because a value must be returned. The failure is already recorded, so a test that
  // expects corrupt still fails.
  return SecretStoreError::Case::corrupt;
}

TEST(FileSecretStore, MissingFolderReadsAsNotFoundAndDeleteSucceeds) {
  TempFolder temp;
  FileSecretStore store(temp / "secrets");
  EXPECT_FALSE(store.read("svc", "acct").has_value());
  // Removing what is not there counts as success, so callers need not check first.
  EXPECT_NO_THROW(store.remove("svc", "acct"));
  EXPECT_FALSE(files::pathExists(temp / "secrets"));  // reads and deletes create nothing
}

TEST(FileSecretStore, WriteMakesPrivateFolderAndOwnerOnlyFileAndReplacesOnSecondWrite) {
  TempFolder temp;
  // Neither of the two folder levels exists yet; the first write has to create both.
  FileSecretStore store(temp / "data" / "tessaran-secrets");
  store.write("svc", "acct", bytesOf("first"));
  store.write("svc", "acct", bytesOf("second"));
  EXPECT_EQ(store.read("svc", "acct"), bytesOf("second"));
  EXPECT_EQ(modeOf(store.folder()), 0700u);
  EXPECT_EQ(modeOf(store.itemPath("svc", "acct")), 0600u);
  // A single entry shows that the second write replaced the first and left no temporary file
  // beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.folder()), {}), 1);
  // The file name is a digest: it reveals neither service nor account.
  EXPECT_EQ(store.itemPath("svc", "acct").filename().string().size(), 64u);
}

TEST(FileSecretStore, ServicesAndAccountsNeverSeeEachOthersItems) {
  TempFolder temp;
  FileSecretStore store(temp / "secrets");
  store.write("service-a", "account", bytesOf("a"));
  store.write("service-b", "account", bytesOf("b"));
  // Both pairs join to "service-aaccount", so a file name made from the plain concatenation would
  // let this write replace the first item.
  store.write("service-", "aaccount", bytesOf("c"));  // same concatenation, different split
  EXPECT_EQ(store.read("service-a", "account"), bytesOf("a"));
  EXPECT_EQ(store.read("service-b", "account"), bytesOf("b"));
  EXPECT_EQ(store.read("service-", "aaccount"), bytesOf("c"));
  store.remove("service-a", "account");
  store.remove("service-a", "account");
  EXPECT_FALSE(store.read("service-a", "account").has_value());
  EXPECT_EQ(store.read("service-b", "account"), bytesOf("b"));
}

TEST(FileSecretStore, DamagedOrMisplacedFilesReadAsCorrupt) {
  TempFolder temp;
  FileSecretStore store(temp / "secrets");
  store.write("svc", "one", bytesOf("secret-one"));
  store.write("svc", "two", bytesOf("secret-two"));

  // A flipped byte fails the checksum.
  auto path = store.itemPath("svc", "one");
  auto content = *files::readFile(path);
  // Changes one bit and keeps the length, so a check of the size alone would not notice.
  content[10] ^= 0x01;
  files::writeFileAtomically(path, std::span<const std::uint8_t>(content));
  EXPECT_EQ(failureKind([&] { store.read("svc", "one"); }), SecretStoreError::Case::corrupt);

  // Another item's intact file under this name names another item.
  std::filesystem::copy_file(store.itemPath("svc", "two"), path, std::filesystem::copy_options::overwrite_existing);
  // The copied file is whole and its content undamaged, so only a comparison with the name asked
  // for can refuse it.
  EXPECT_EQ(failureKind([&] { store.read("svc", "one"); }), SecretStoreError::Case::corrupt);

  // A truncated file.
  files::writeFileAtomically(path, std::string_view("TSS1"));
  // Four bytes cannot hold an item, and reading must end in this error instead of running past the
  // end.
  EXPECT_EQ(failureKind([&] { store.read("svc", "one"); }), SecretStoreError::Case::corrupt);

  // A corrupt item can be replaced.
  store.write("svc", "one", bytesOf("fresh"));
  EXPECT_EQ(store.read("svc", "one"), bytesOf("fresh"));
}

TEST(FileSecretStore, ALinkInPlaceOfTheFolderMakesTheStoreUnavailable) {
  TempFolder temp;
  std::filesystem::create_directory(temp / "elsewhere");
  // The link leads to an existing folder that could be used, so it is the link itself that is
  // refused.
  std::filesystem::create_directory_symlink(temp / "elsewhere", temp / "secrets");
  FileSecretStore store(temp / "secrets");
  // Not reported as a missing item, which would look like a store that is merely empty.
  EXPECT_EQ(failureKind([&] { store.read("svc", "acct"); }), SecretStoreError::Case::unavailable);
  EXPECT_EQ(failureKind([&] { store.write("svc", "acct", bytesOf("x")); }), SecretStoreError::Case::unavailable);
  EXPECT_TRUE(std::filesystem::is_empty(temp / "elsewhere"));
}

TEST(FileSecretStore, ALinkInPlaceOfAnItemReadsAsCorruptAndIsReplacedNotFollowed) {
  TempFolder temp;
  FileSecretStore store(temp / "secrets");
  // Creates the store's folder, which has to exist before a link can be placed in it.
  store.write("svc", "other", bytesOf("x"));
  { std::ofstream(temp / "target") << "victim"; }
  std::filesystem::create_symlink(temp / "target", store.itemPath("svc", "acct"));
  EXPECT_EQ(failureKind([&] { store.read("svc", "acct"); }), SecretStoreError::Case::corrupt);
  // Following the link would put the item into the target file, whose text is checked below.
  store.write("svc", "acct", bytesOf("mine"));
  EXPECT_EQ(store.read("svc", "acct"), bytesOf("mine"));
  std::ifstream victim(temp / "target");
  std::string text((std::istreambuf_iterator<char>(victim)), {});
  EXPECT_EQ(text, "victim");
}

TEST(MemorySecretStore, ReportsEachOutcome) {
  MemorySecretStore store;
  EXPECT_FALSE(store.read("s", "a").has_value());
  store.write("s", "a", bytesOf("v"));
  EXPECT_EQ(store.read("s", "a"), bytesOf("v"));
  store.markCorrupt("s", "a");
  EXPECT_EQ(failureKind([&] { store.read("s", "a"); }), SecretStoreError::Case::corrupt);
  // From here on the corrupt item reports unavailable: being out of reach comes before the state
  // of an item.
  store.setUnavailable(true);
  EXPECT_EQ(failureKind([&] { store.read("s", "a"); }), SecretStoreError::Case::unavailable);
  EXPECT_EQ(failureKind([&] { store.write("s", "a", bytesOf("w")); }), SecretStoreError::Case::unavailable);
}

// The Secret Service is stood in for by a memory store; what matters is how
// the file store and its markers behave when the service comes and goes.
TEST(SystemSecretStore, AnItemKeptInTheServiceReadsAsUnavailableWhenTheServiceIsGone) {
  TempFolder temp;
  auto service = std::make_unique<MemorySecretStore>();
  // Points into the store that is about to be moved into withService. It is valid only within the
  // block below, since withService destroys the store at its end.
  auto* keyring = service.get();
  {
    SystemSecretStore withService(std::move(service), FileSecretStore(temp / "secrets"));
    withService.write("svc", "acct", bytesOf("in keyring"));
    EXPECT_EQ(keyring->read("svc", "acct"), bytesOf("in keyring"));
    EXPECT_EQ(withService.read("svc", "acct"), bytesOf("in keyring"));
  }
  // Shares only the folder with the first store, so what the write left there has to show that the
  // item is in the service. A plain "not found" would pass a kept secret off as one that never
  // existed.
  SystemSecretStore withoutService(nullptr, FileSecretStore(temp / "secrets"));
  EXPECT_EQ(failureKind([&] { withoutService.read("svc", "acct"); }), SecretStoreError::Case::unavailable);
  // Writing to a file instead would leave two different values once the service is back.
  EXPECT_EQ(failureKind([&] { withoutService.write("svc", "acct", bytesOf("x")); }), SecretStoreError::Case::unavailable);
  EXPECT_EQ(failureKind([&] { withoutService.remove("svc", "acct"); }), SecretStoreError::Case::unavailable);
  // Items that never went to the service behave normally.
  EXPECT_FALSE(withoutService.read("svc", "never").has_value());
}

TEST(SystemSecretStore, FileItemsAreReadWhenTheServiceHasNoneAndRemovalClearsBoth) {
  TempFolder temp;
  {
    SystemSecretStore filesOnly(nullptr, FileSecretStore(temp / "secrets"));
    filesOnly.write("svc", "acct", bytesOf("from files"));
  }
  // The new service is empty, so the value read next can only come from the file written before.
  SystemSecretStore withService(std::make_unique<MemorySecretStore>(), FileSecretStore(temp / "secrets"));
  EXPECT_EQ(withService.read("svc", "acct"), bytesOf("from files"));
  withService.remove("svc", "acct");
  EXPECT_FALSE(withService.read("svc", "acct").has_value());
  // Opened without a service to look at the files alone: the item must be gone from there, too.
  SystemSecretStore filesAgain(nullptr, FileSecretStore(temp / "secrets"));
  EXPECT_FALSE(filesAgain.read("svc", "acct").has_value());
}

TEST(SecretStores, RemoveAllTakesEveryAccountOfOneServiceAndNothingElse) {
  TempFolder temp;
  FileSecretStore files(temp / "files");
  MemorySecretStore memory;
  SystemSecretStore system(std::make_unique<MemorySecretStore>(), FileSecretStore(temp / "system"));
  // The same steps run through the common interface, so the three stores have to agree on what
  // removing a service means.
  for (SecretStore* store : std::initializer_list<SecretStore*>{&files, &memory, &system}) {
    store->write("svc", "a", bytesOf("1"));
    store->write("svc", "b", bytesOf("2"));
    store->write("svc-other", "a", bytesOf("3"));
    // Besides the prefix, "sv" with "ca" joins to the same text as "svc" with "a", so the two
    // names must be kept apart here as well.
    store->write("sv", "ca", bytesOf("4"));  // a prefix of the service is another service
    store->removeAll("svc");
    EXPECT_FALSE(store->read("svc", "a").has_value());
    EXPECT_FALSE(store->read("svc", "b").has_value());
    EXPECT_EQ(store->read("svc-other", "a"), bytesOf("3"));
    EXPECT_EQ(store->read("sv", "ca"), bytesOf("4"));
    store->removeAll("svc");  // nothing left: no error
  }
  // The service's markers went with its items: a later run without the service finds nothing kept there.
  EXPECT_EQ(folderNames(temp / "system").size(), 2u);
  // A marker left behind would make the read below throw unavailable instead of finding nothing.
  SystemSecretStore withoutService(nullptr, FileSecretStore(temp / "system"));
  EXPECT_FALSE(withoutService.read("svc", "a").has_value());
}

TEST(SecretStores, RemoveAllRefusesWhileItemsAreKeptInAnUnreachableService) {
  TempFolder temp;
  {
    SystemSecretStore withService(std::make_unique<MemorySecretStore>(), FileSecretStore(temp / "secrets"));
    // Leaves a marker in the folder, while the item itself goes with the memory store at the end
    // of the block.
    withService.write("svc", "a", bytesOf("in keyring"));
  }
  SystemSecretStore withoutService(nullptr, FileSecretStore(temp / "secrets"));
  // Reporting success would leave the keyring's copy behind.
  EXPECT_EQ(failureKind([&] { withoutService.removeAll("svc"); }), SecretStoreError::Case::unavailable);
  // No marker names this service, so there is nothing out of reach and the missing service does
  // not matter.
  EXPECT_NO_THROW(withoutService.removeAll("other"));
  MemorySecretStore locked;
  locked.setUnavailable(true);
  EXPECT_EQ(failureKind([&] { locked.checkAvailable(); }), SecretStoreError::Case::unavailable);
  EXPECT_EQ(failureKind([&] { locked.removeAll("svc"); }), SecretStoreError::Case::unavailable);
  // The check passes without a service, even though an item of "svc" is still out of reach: it
  // speaks for the store, not for each item.
  EXPECT_NO_THROW(withoutService.checkAvailable());
}

TEST(SecretServiceStore, RoundTripWhereASecretServiceAnswers) {
  // Probes for a limited time first, so a machine without a desktop session skips the test instead
  // of failing it.
  if (!SecretServiceStore::isReachable(std::chrono::milliseconds(1500))) {
    GTEST_SKIP() << "no session bus with a secret service answers here; the libsecret backend is not exercised";
  }
  SecretServiceStore store(std::chrono::seconds(3));
  // The process id and the clock make the service name new for each run, because this store is
  // shared with everything else on the session. The first read can then expect to find nothing.
  auto random = std::to_string(::getpid()) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string service = "com.tessaran.test-" + random;
  EXPECT_FALSE(store.read(service, "acct").has_value());
  store.write(service, "acct", bytesOf("one"));
  store.write(service, "acct", bytesOf("two"));
  EXPECT_EQ(store.read(service, "acct"), bytesOf("two"));
  store.remove(service, "acct");
  store.remove(service, "acct");
  EXPECT_FALSE(store.read(service, "acct").has_value());

  // Every account of one service goes; another service's item stays.
  const std::string other = service + "-other";
  // The other service begins with the full name of this one, so removal by prefix would take its
  // item as well.
  store.write(service, "first", bytesOf("1"));
  store.write(service, "second", bytesOf("2"));
  store.write(other, "first", bytesOf("kept"));
  store.removeAll(service);
  EXPECT_FALSE(store.read(service, "first").has_value());
  EXPECT_FALSE(store.read(service, "second").has_value());
  EXPECT_EQ(store.read(other, "first"), bytesOf("kept"));
  // The real store outlives the test, so the last item is taken out again.
  store.removeAll(other);
  EXPECT_FALSE(store.read(other, "first").has_value());
}

}  // namespace
}  // namespace tessaran::secrets
