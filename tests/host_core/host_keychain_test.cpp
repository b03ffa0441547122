/*
 * Checks HostKeychain and HostSecretDataStore on top of secret stores in memory and on disk. An
 * item is found by its service, fixed when the keychain is made, and its account, given with each
 * call. A missing item is an ordinary result, while a failure of the store comes out as a
 * HostKeychainError that says which operation failed and whether the store was unavailable.
 */
#include "host_core/host_keychain.h"

#include <gtest/gtest.h>

#include "platform/secrets/file_secret_store.h"
#include "platform/secrets/memory_secret_store.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using Bytes = HostKeychain::Bytes;
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(HostKeychain, MissingItemsAreNoErrorAndASecondWriteReplaces) {
  secrets::MemorySecretStore store;
  HostKeychain keychain("com.tessaran.host-tls-identity", store);
  EXPECT_FALSE(keychain.read("identity-p12-password").has_value());
  keychain.write(bytesOf("one"), "identity-p12-password");
  keychain.write(bytesOf("two"), "identity-p12-password");
  EXPECT_EQ(keychain.read("identity-p12-password"), bytesOf("two"));
  // The count shows that the second write replaced the item and did not add another beside it.
  EXPECT_EQ(store.itemCount(), 1u);
  keychain.remove("identity-p12-password");
  // The item is already gone; removing what is not there counts as success.
  EXPECT_NO_THROW(keychain.remove("identity-p12-password"));
}

TEST(HostKeychain, ErrorsCarryTheOperationTheStatusAndWhetherTheStoreWasUnavailable) {
  EXPECT_STREQ(HostKeychainError(HostKeychainError::Case::writeFailed, -25299, true).what(), "Keychain write failed: -25299");
  EXPECT_STREQ(HostKeychainError(HostKeychainError::Case::readFailed, -25308, true).what(), "Keychain read failed: -25308");
  EXPECT_STREQ(HostKeychainError(HostKeychainError::Case::deleteFailed, 13, true).what(), "Keychain delete failed: 13");

  secrets::MemorySecretStore store;
  HostKeychain keychain("svc", store);
  keychain.write(bytesOf("v"), "a");
  // A damaged item and a store that cannot be reached both fail the read; isUnavailable() is what
  // tells them apart.
  store.markCorrupt("svc", "a");
  try {
    keychain.read("a");
    FAIL();
  } catch (const HostKeychainError& error) {
    EXPECT_EQ(error.errorCase(), HostKeychainError::Case::readFailed);
    EXPECT_FALSE(error.isUnavailable());
  }
  // Item "a" is still corrupt, yet its read now reports the store as unavailable, so that state
  // takes precedence over the item's own.
  store.setUnavailable(true);
  for (auto [name, operation, expected] : std::vector<std::tuple<const char*, std::function<void()>, HostKeychainError::Case>>{
           {"read", [&] { keychain.read("a"); }, HostKeychainError::Case::readFailed},
           {"write", [&] { keychain.write(bytesOf("x"), "a"); }, HostKeychainError::Case::writeFailed},
           {"delete", [&] { keychain.remove("a"); }, HostKeychainError::Case::deleteFailed},
       }) {
    try {
      operation();
      // ADD_FAILURE() notes the failure and goes on to the next operation, where FAIL() would
      // leave the test.
      ADD_FAILURE() << name;
    } catch (const HostKeychainError& error) {
      EXPECT_EQ(error.errorCase(), expected) << name;
      EXPECT_TRUE(error.isUnavailable()) << name;
      EXPECT_EQ(error.status(), secrets::SecretStoreError::kStatusLocked) << name;
    }
  }
}

TEST(HostSecretDataStore, StoresOnDifferentServicesNeverSeeEachOthersItems) {
  tessaran::testing::TempFolder temp;
  // Both stores share these files and use the same account name, so the service alone keeps their
  // items apart, for writes as well as removals.
  secrets::FileSecretStore files(temp / "secrets");
  auto tls = HostSecretDataStore::keychain("com.tessaran.host-tls-identity", files);
  auto pairing = HostSecretDataStore::keychain("com.tessaran.host-pairing-state", files);
  tls.write(bytesOf("tls secret"), "same-account");
  EXPECT_FALSE(pairing.read("same-account").has_value());
  pairing.write(bytesOf("pairing secret"), "same-account");
  EXPECT_EQ(tls.read("same-account"), bytesOf("tls secret"));
  pairing.remove("same-account");
  EXPECT_EQ(tls.read("same-account"), bytesOf("tls secret"));
}

}  // namespace
}  // namespace tessaran
