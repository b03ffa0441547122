/*
 * Runs a HostCredentialsStore over an in-memory secret store, so a test can check both what the
 * store returns and the raw item behind it. Credentials go in through save as JSON, filed under
 * kService and the host id. They come back through load, which returns an optional, or through
 * loadRequired and requireCredentials, which throw when there is nothing to return. The last of
 * these also checks the token and removes an item whose token is unusable. Each test gets its own
 * fixture, so no item carries over from one test to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/host_credentials_store.h"
#include "platform/secrets/memory_secret_store.h"
#include "support/endpoint_test_support.h"

namespace tessaran {
namespace {

using testing::bytesOf;
using Scheme = HostEndpoint::Scheme;
using secrets::Bytes;

constexpr std::string_view kService = HostCredentialsStore::keychainService;

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

HostRef hostNamed(std::string id) { return HostRef{.id = std::move(id), .host = "mac.local", .port = 4280}; }

class HostCredentialsStoreTest : public ::testing::Test {
 protected:
  // Declared ahead of the store, because members are initialised in declaration order and the
  // store is built from this object.
  secrets::MemorySecretStore secretStore;
  HostCredentialsStore store = HostCredentialsStore::keychain(secretStore);
};

// Turns a thrown HostCredentialsError into a value that can be compared. If nothing is thrown,
// ADD_FAILURE has already failed the test, so the `missing` returned at the end cannot make a test
// that expects `missing` pass by accident. Exceptions of other types are not caught here.
template <class Operation>
HostCredentialsError errorOf(Operation operation) {
  try {
    operation();
  } catch (const HostCredentialsError& error) {
    return error;
  }
  ADD_FAILURE() << "no HostCredentialsError was thrown";
  return HostCredentialsError::missing();
}

TEST_F(HostCredentialsStoreTest, LoadOfAnUnknownHostGivesNothing) {
  // An unknown host is not an error for load or remove, while requireCredentials and loadRequired
  // throw `missing` for it.
  EXPECT_EQ(store.load("H1"), std::nullopt);
  EXPECT_NO_THROW(store.remove("H1"));
}

TEST_F(HostCredentialsStoreTest, SecondSaveReplacesTheFirst) {
  const HostCredentials first{.deviceToken = "first-token", .certificateFingerprint = "ab12", .scheme = Scheme::https};
  // Has no fingerprint on purpose: if save merged fields instead of replacing the item, "ab12"
  // would survive and the comparison would fail.
  const HostCredentials second{.deviceToken = "second-token", .scheme = Scheme::http};
  store.save("H1", first);
  store.save("H1", second);
  EXPECT_EQ(store.load("H1"), second);
  EXPECT_EQ(secretStore.itemCount(), 1u);

  store.remove("H1");
  EXPECT_EQ(store.load("H1"), std::nullopt);
}

TEST_F(HostCredentialsStoreTest, StoredFormOmitsAbsentFields) {
  store.save("H1", HostCredentials{.deviceToken = "tok"});
  // Compares the exact text, so an absent field has to be left out rather than written as null.
  // With all fields set, the keys come in alphabetical order.
  EXPECT_EQ(textOf(*secretStore.read(kService, "H1")), R"({"deviceToken":"tok"})");
  EXPECT_EQ(store.load("H1"), HostCredentials{.deviceToken = "tok"});

  store.save("H2", HostCredentials{.deviceToken = "tok", .certificateFingerprint = "ff", .scheme = Scheme::http});
  EXPECT_EQ(textOf(*secretStore.read(kService, "H2")),
            R"({"certificateFingerprint":"ff","deviceToken":"tok","scheme":"http"})");
}

TEST_F(HostCredentialsStoreTest, ReadingAcceptsNullsAndUnknownKeys) {
  // Written straight to the secret store, because save leaves absent fields out and so would not
  // produce these nulls.
  secretStore.write(kService, "H1",
                    bytesOf(R"({"scheme":null,"extra":1,"certificateFingerprint":null,"deviceToken":"tok"})"));
  EXPECT_EQ(store.load("H1"), HostCredentials{.deviceToken = "tok"});
}

TEST_F(HostCredentialsStoreTest, UndecodableItemsFailAndStay) {
  // In order: not JSON, no token, an unknown scheme, a null token, and an array where an object is
  // needed. Null is accepted for the optional fields but not for the token.
  for (const char* stored : {"not json", R"({"scheme":"https"})", R"({"deviceToken":"t","scheme":"ftp"})",
                             R"({"deviceToken":null})", R"([])"}) {
    secretStore.write(kService, "H1", bytesOf(stored));
    EXPECT_EQ(errorOf([&] { store.load("H1"); }), HostCredentialsError::decodingFailed()) << stored;
    EXPECT_EQ(errorOf([&] { store.requireCredentials(hostNamed("H1")); }), HostCredentialsError::decodingFailed())
        << stored;
    // An item that cannot be decoded is kept, unlike one that decodes but holds an unusable token,
    // which requireCredentials removes.
    EXPECT_TRUE(secretStore.read(kService, "H1").has_value()) << stored;
  }
}

TEST_F(HostCredentialsStoreTest, CorruptItemReadsAsUndecodable) {
  store.save("H1", HostCredentials{.deviceToken = "tok"});
  secretStore.markCorrupt(kService, "H1");
  EXPECT_EQ(errorOf([&] { store.load("H1"); }), HostCredentialsError::decodingFailed());
}

TEST_F(HostCredentialsStoreTest, UnavailableStoreFailsWithItsStatus) {
  store.save("H1", HostCredentials{.deviceToken = "tok"});
  secretStore.setUnavailable(true);
  // The secret store's status travels inside the error and ends up in its text, here as -5.
  const auto expected = HostCredentialsError::keychain(secrets::SecretStoreError::kStatusLocked);
  EXPECT_EQ(errorOf([&] { store.load("H1"); }), expected);
  EXPECT_EQ(errorOf([&] { store.save("H1", HostCredentials{.deviceToken = "new"}); }), expected);
  EXPECT_EQ(errorOf([&] { store.remove("H1"); }), expected);
  EXPECT_STREQ(expected.what(), "Keychain error (-5).");

  // A refused write leaves the previous item.
  secretStore.setUnavailable(false);
  EXPECT_EQ(store.load("H1"), HostCredentials{.deviceToken = "tok"});
}

TEST_F(HostCredentialsStoreTest, UnencodableCredentialsLeaveThePreviousItem) {
  store.save("H1", HostCredentials{.deviceToken = "tok"});
  // These two bytes are not valid UTF-8, so they have no JSON form. Encoding has to fail before
  // anything is written, or the earlier token would be lost.
  EXPECT_EQ(errorOf([&] { store.save("H1", HostCredentials{.deviceToken = "\xff\xfe"}); }),
            HostCredentialsError::encodingFailed());
  EXPECT_EQ(store.load("H1"), HostCredentials{.deviceToken = "tok"});
}

TEST_F(HostCredentialsStoreTest, RequireCredentialsTrimsTheTokenButLeavesTheItem) {
  // The blanks around the token are dropped only in the copy requireCredentials returns; load and
  // loadRequired give the token as stored.
  store.save("H1", HostCredentials{.deviceToken = "  tok-123\n", .certificateFingerprint = "ab", .scheme = Scheme::http});
  EXPECT_EQ(store.requireCredentials(hostNamed("H1")),
            (HostCredentials{.deviceToken = "tok-123", .certificateFingerprint = "ab", .scheme = Scheme::http}));
  EXPECT_EQ(store.load("H1")->deviceToken, "  tok-123\n");
  EXPECT_EQ(store.loadRequired("H1").deviceToken, "  tok-123\n");
}

TEST_F(HostCredentialsStoreTest, RequireCredentialsRemovesAnUnusableToken) {
  struct Case {
    const char* name;
    std::string token;
  };
  // Trimming turns " \n" into an empty token but cannot mend a space in the middle. The last case
  // is one character over the limit, and the 256 characters saved after the loop are still
  // accepted.
  for (const Case& unusable : {Case{"empty", ""}, Case{"blank", " \n"}, Case{"inner space", "to ken"},
                               Case{"257 characters", std::string(257, 'a')}}) {
    store.save("H1", HostCredentials{.deviceToken = unusable.token});
    EXPECT_EQ(errorOf([&] { store.requireCredentials(hostNamed("H1")); }), HostCredentialsError::missing())
        << unusable.name;
    EXPECT_EQ(store.load("H1"), std::nullopt) << unusable.name;
  }
  store.save("H1", HostCredentials{.deviceToken = std::string(256, 'a')});
  EXPECT_NO_THROW(store.requireCredentials(hostNamed("H1")));
}

TEST_F(HostCredentialsStoreTest, RequireCredentialsIgnoresAFailedRemoval) {
  // A store whose removal fails still reports `missing` for an unusable token.
  HostCredentialsStore failingRemoval = store;
  // The operations are assignable members, so this copy can be given a removal that throws while
  // the fixture's store keeps its own.
  failingRemoval.remove = [](const std::string&) { throw HostCredentialsError::keychain(-1); };
  store.save("H1", HostCredentials{.deviceToken = "bad token"});
  EXPECT_EQ(errorOf([&] { failingRemoval.requireCredentials(hostNamed("H1")); }), HostCredentialsError::missing());
}

TEST_F(HostCredentialsStoreTest, MissingCredentials) {
  EXPECT_EQ(errorOf([&] { store.requireCredentials(hostNamed("H1")); }), HostCredentialsError::missing());
  EXPECT_EQ(errorOf([&] { store.loadRequired("H1"); }), HostCredentialsError::missing());
  EXPECT_STREQ(HostCredentialsError::missing().what(), "Missing host credentials.");
}

TEST_F(HostCredentialsStoreTest, ErrorTextsNeverCarryTheToken) {
  const std::string token = "secret-token-value";
  // The inner space makes the token unusable, so the error is raised while the store is holding
  // the very text that must not show up in it.
  store.save("H1", HostCredentials{.deviceToken = token + " x"});
  try {
    store.requireCredentials(hostNamed("H1"));
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr(token)));
  }
}

TEST(HostCredentialsStorePlaceholder, GivesHttpsPlaceholdersForEveryHost) {
  const auto store = HostCredentialsStore::placeholder();
  // Neither call affects the result: the fixed placeholder credentials come back even for the id
  // "any", which was never saved.
  store.save("H1", HostCredentials{.deviceToken = "x"});
  store.remove("H1");
  const auto credentials = store.requireCredentials(hostNamed("any"));
  EXPECT_EQ(credentials, HostCredentialsStore::placeholderCredentials());
  EXPECT_EQ(credentials.scheme, Scheme::https);
}

}  // namespace
}  // namespace tessaran
