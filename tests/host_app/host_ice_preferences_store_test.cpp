/*
 * Checks how the ICE settings are split between plain defaults and the secret store, and how they
 * are joined again on loading. The provider, token id, TTL and a list of server URLs go to the
 * defaults; the API token and the full server list with credentials go to the secret store. Tests
 * save through a store object, then inspect both places directly or load the result. Loading
 * tolerates a broken secret store and falls back to the public part, while saving throws and must
 * leave the previous configuration in place.
 */
#include "host_app/host_ice_preferences_store.h"

#include <gtest/gtest.h>

#include "host_app/settings_defaults.h"
#include "platform/defaults/user_defaults.h"
#include "platform/secrets/memory_secret_store.h"

namespace tessaran {
namespace {

using Keys = std::vector<std::string>;

class HostICEPreferencesStoreTest : public ::testing::Test {
 protected:
  // Makes a new store object for each call, so a value can pass from save() to load() only through
  // defaults_ and secrets_, as it would across a restart.
  HostICEPreferencesStore store() {
    return HostICEPreferencesStore(defaults_, HostKeychain(std::string(HostICEPreferencesStore::kKeychainService), secrets_));
  }
  // Reads the secret store directly, bypassing the class under test. An absent item gives nullopt,
  // which the tests use to prove a deletion.
  std::optional<std::string> secret(std::string_view account) {
    auto bytes = secrets_.read(HostICEPreferencesStore::kKeychainService, account);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  std::optional<DefaultsValue> stored(std::string_view key) { return defaults_.object(key); }

  InMemoryUserDefaults defaults_;
  secrets::MemorySecretStore secrets_;
};

TEST_F(HostICEPreferencesStoreTest, NothingStoredLoadsTheEmptyConfiguration) {
  EXPECT_EQ(store().load(), HostICEConfiguration::empty());
  EXPECT_FALSE(store().isConfigured());
  // Provider names are matched exactly, including case: "Cloudflare" is not "cloudflare" and loads
  // as none, just like an unknown name.
  for (const char* provider : {"Cloudflare", "CUSTOM", "other"}) {
    defaults_.set(DefaultsValue(std::string(provider)), SettingsKeys::kICEProvider);
    EXPECT_EQ(store().load().provider, HostICEProvider::none) << provider;
  }
  // Zero and negative TTLs load as the default 3600, while 100000 is kept as it is.
  for (auto [ttl, loaded] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3600}, {-4, 3600}, {100000, 100000}}) {
    defaults_.set(DefaultsValue(ttl), SettingsKeys::kCloudflareTTLSeconds);
    EXPECT_EQ(store().load().cloudflareTTLSeconds, loaded);
  }
}

TEST_F(HostICEPreferencesStoreTest, CloudflareKeepsTheTokenInTheSecretStoreOnly) {
  // Starts from a custom list so that the switch to Cloudflare has something to clean up: both the
  // public and the secret copy must be gone afterwards.
  store().save({.provider = HostICEProvider::custom, .customServers = {{{"stun:s:1"}}}});
  store().save({.provider = HostICEProvider::cloudflare,
                .cloudflareTokenId = "  id ",
                .cloudflareAPIToken = "  token\n",
                .cloudflareTTLSeconds = 120});
  // The token is trimmed before it is stored, but the token id is kept exactly as typed, blanks
  // included.
  EXPECT_EQ(secret(HostICEPreferencesStore::kAPITokenAccount), "token");
  EXPECT_EQ(stored(SettingsKeys::kCloudflareTokenID), DefaultsValue(std::string("  id ")));
  EXPECT_EQ(stored(SettingsKeys::kCustomICEServers), std::nullopt);
  EXPECT_EQ(secret(HostICEPreferencesStore::kCustomServersAccount), std::nullopt);
  // Searches the values, not the key names, for the token's text, so a leak under an unexpected
  // key would be found too. The key comes from storedKeys(), so the value is there to dereference.
  for (const auto& key : defaults_.storedKeys()) {
    auto value = defaults_.object(key);
    if (auto* text = std::get_if<std::string>(&*value)) {
      EXPECT_EQ(text->find("token"), std::string::npos);
    }
  }
  // A blank token keeps the stored one.
  store().save({.provider = HostICEProvider::cloudflare, .cloudflareTokenId = "id", .cloudflareAPIToken = " \n "});
  auto loaded = store().load();
  EXPECT_EQ(loaded.cloudflareAPIToken, "token");
  EXPECT_TRUE(loaded.isConfigured());
  // Blank token id: stored, but not configured.
  store().save({.provider = HostICEProvider::cloudflare, .cloudflareTokenId = "  ", .cloudflareAPIToken = "t"});
  EXPECT_EQ(stored(SettingsKeys::kCloudflareTokenID), DefaultsValue(std::string("  ")));
  EXPECT_FALSE(store().isConfigured());
  // None deletes the token but keeps the id and the TTL.
  store().save({.provider = HostICEProvider::none, .cloudflareTokenId = "id", .cloudflareTTLSeconds = 90});
  EXPECT_EQ(secret(HostICEPreferencesStore::kAPITokenAccount), std::nullopt);
  // Comparing the whole configuration also proves that no token or server list comes back.
  EXPECT_EQ(store().load(), (HostICEConfiguration{.provider = HostICEProvider::none, .cloudflareTokenId = "id",
                                                  .cloudflareTTLSeconds = 90}));
}

TEST_F(HostICEPreferencesStoreTest, CustomListsKeepCredentialsInTheSecretStore) {
  store().save({.provider = HostICEProvider::custom,
                .customServers = {{{"  turn:t:3478 ", " "}, std::string(" "), std::string("pass")}, {{"  "}}}});
  // The public copy holds only URLs. The blank URL is dropped, the second server disappears
  // because it has no other URL, and "pass" must not show up here.
  EXPECT_EQ(stored(SettingsKeys::kCustomICEServers), DefaultsValue(std::string(R"([{"urls":["turn:t:3478"]}])")));
  // The secret copy is a complete list with the credential, not just an addition to the public
  // one. The blank user name is left out, not stored as a blank.
  EXPECT_EQ(secret(HostICEPreferencesStore::kCustomServersAccount), R"([{"credential":"pass","urls":["turn:t:3478"]}])");
  // The secret copy wins when it is usable, which is how "pass" returns.
  EXPECT_EQ(store().load().customServers, (std::vector<SessionICEServer>{{{"turn:t:3478"}, std::nullopt, "pass"}}));

  // Without the secret copy (or with an empty one) the public copy is used.
  secrets_.write(HostICEPreferencesStore::kKeychainService, HostICEPreferencesStore::kCustomServersAccount,
                 std::vector<std::uint8_t>{'[', ']'});
  // The fallback keeps the URL but has no credential to offer.
  EXPECT_EQ(store().load().customServers, (std::vector<SessionICEServer>{{{"turn:t:3478"}}}));
  // An unreadable item is handled like an empty one: load() falls back and does not throw.
  secrets_.markCorrupt(HostICEPreferencesStore::kKeychainService, HostICEPreferencesStore::kCustomServersAccount);
  EXPECT_EQ(store().load().customServers, (std::vector<SessionICEServer>{{{"turn:t:3478"}}}));

  // Only blank URLs: no list at all.
  store().save({.provider = HostICEProvider::custom, .customServers = {{{" "}}}});
  EXPECT_EQ(stored(SettingsKeys::kCustomICEServers), std::nullopt);
  EXPECT_TRUE(store().load().customServers.empty());

  struct Case {
    std::vector<std::string> urls;
    bool configured;
  } cases[] = {{{" TURNS:t:5349"}, true}, {{"host:3478"}, false}, {{"http://x", "stun:s"}, true}};
  for (const auto& item : cases) {
    HostICEConfiguration configuration{.provider = HostICEProvider::custom, .customServers = {{item.urls}}};
    EXPECT_EQ(configuration.isConfigured(), item.configured) << item.urls.front();
  }
}

// After a reset the provider and the TTL are stored explicitly as "none" and 3600, while the token
// id and the token are removed.
TEST_F(HostICEPreferencesStoreTest, ResetWritesTheDefaultsAndRemovesSecretsEvenWhenTheStoreFails) {
  store().save({.provider = HostICEProvider::cloudflare, .cloudflareTokenId = "id", .cloudflareAPIToken = "token"});
  store().reset();
  EXPECT_EQ(stored(SettingsKeys::kICEProvider), DefaultsValue(std::string("none")));
  EXPECT_EQ(stored(SettingsKeys::kCloudflareTTLSeconds), DefaultsValue(std::int64_t{3600}));
  EXPECT_EQ(stored(SettingsKeys::kCloudflareTokenID), std::nullopt);
  EXPECT_EQ(secret(HostICEPreferencesStore::kAPITokenAccount), std::nullopt);
  secrets_.setUnavailable(true);
  // reset() swallows a secret store failure, so it can finish its work on the defaults. save()
  // must report the same failure, or the caller would believe the token was stored.
  EXPECT_NO_THROW(store().reset());
  EXPECT_THROW(store().save({.provider = HostICEProvider::cloudflare, .cloudflareAPIToken = "t"}), HostKeychainError);
}

// A failed secret write leaves the previous configuration whole: never a new
// provider (or a new public list) over the old secrets.
TEST_F(HostICEPreferencesStoreTest, AFailedSecretWriteKeepsThePreviousConfiguration) {
  // Carries an old token id as well, although its provider is custom, so a save that fails after
  // changing the id would be noticed.
  const HostICEConfiguration custom{.provider = HostICEProvider::custom,
                                    .cloudflareTokenId = "old-id",
                                    .customServers = {{{"turn:old:3478"}, std::string("u"), std::string("p")}}};
  const HostICEConfiguration cloudflare{
      .provider = HostICEProvider::cloudflare, .cloudflareTokenId = "id", .cloudflareAPIToken = "old-token"};
  // Covers a change of provider in both directions and a new list under the same provider. The
  // last attempt has no credentials, yet it must still fail, because the full list goes to the
  // secret store in any case.
  struct Case {
    const char* name;
    HostICEConfiguration before;
    HostICEConfiguration attempt;
  } cases[] = {
      {"custom over cloudflare", cloudflare,
       {.provider = HostICEProvider::custom, .customServers = {{{"turn:new:3478"}, std::string("n"), std::string("c")}}}},
      {"cloudflare over custom", custom,
       {.provider = HostICEProvider::cloudflare, .cloudflareTokenId = "new-id", .cloudflareAPIToken = "new"}},
      {"custom over custom", custom, {.provider = HostICEProvider::custom, .customServers = {{{"stun:new:1"}}}}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Clears what the previous case left, since all cases share the same defaults and secrets.
    store().reset();
    store().save(item.before);
    // Taken from load() and not from item.before, because saving may normalize what it is given.
    const auto previous = store().load();
    // Checked separately because load() prefers the secret copy: a public list that was wrongly
    // replaced would stay hidden behind the old secret one.
    const auto previousPublic = stored(SettingsKeys::kCustomICEServers);
    secrets_.setUnavailable(true);
    EXPECT_THROW(store().save(item.attempt), HostKeychainError);
    // Needed before loading: with the store still unavailable, load() would return the public
    // fallback and the comparison would fail for custom lists.
    secrets_.setUnavailable(false);
    EXPECT_EQ(store().load(), previous);
    EXPECT_EQ(stored(SettingsKeys::kCustomICEServers), previousPublic);
  }
}

// Walks one pair of stores through a chain of saves without resetting between them, so each step
// starts from what the step before left behind. Changing the order changes what the later checks
// prove.
TEST_F(HostICEPreferencesStoreTest, SaveStoresWhatEachProviderKeeps) {
  store().save({.provider = HostICEProvider::cloudflare, .cloudflareTokenId = "id", .cloudflareAPIToken = "token"});
  // Blank token after one was stored: the old token stays.
  store().save({.provider = HostICEProvider::cloudflare, .cloudflareTokenId = "id", .cloudflareAPIToken = " "});
  EXPECT_EQ(secret(HostICEPreferencesStore::kAPITokenAccount), "token");
  // none: the token and both lists go, the id and the TTL stay.
  store().save({.provider = HostICEProvider::custom, .customServers = {{{"stun:s:1"}}}});
  store().save({.provider = HostICEProvider::cloudflare, .cloudflareTokenId = "id", .cloudflareAPIToken = "token"});
  store().save({.provider = HostICEProvider::none, .cloudflareTokenId = "id", .cloudflareTTLSeconds = 600});
  EXPECT_EQ(secret(HostICEPreferencesStore::kAPITokenAccount), std::nullopt);
  EXPECT_EQ(secret(HostICEPreferencesStore::kCustomServersAccount), std::nullopt);
  EXPECT_EQ(stored(SettingsKeys::kCustomICEServers), std::nullopt);
  EXPECT_EQ(stored(SettingsKeys::kCloudflareTokenID), DefaultsValue(std::string("id")));
  // The 600 comes from the save with provider none, which shows that the TTL is written even when
  // no provider uses it.
  EXPECT_EQ(stored(SettingsKeys::kCloudflareTTLSeconds), DefaultsValue(std::int64_t{600}));
  // custom: the URL trimmed, a blank user name absent, the token deleted.
  store().save({.provider = HostICEProvider::cloudflare, .cloudflareTokenId = "id", .cloudflareAPIToken = "token"});
  store().save({.provider = HostICEProvider::custom, .customServers = {{{" turn:x:3478 "}, std::string(" ")}}});
  EXPECT_EQ(store().load().customServers, (std::vector<SessionICEServer>{{{"turn:x:3478"}}}));
  EXPECT_EQ(secret(HostICEPreferencesStore::kAPITokenAccount), std::nullopt);
  // Keychain list empty: the defaults list of one is loaded.
  secrets_.write(HostICEPreferencesStore::kKeychainService, HostICEPreferencesStore::kCustomServersAccount,
                 std::vector<std::uint8_t>{'[', ']'});
  EXPECT_EQ(store().load().customServers, (std::vector<SessionICEServer>{{{"turn:x:3478"}}}));
  // A locked secret store: load() falls back, reading nothing of it.
  secrets_.setUnavailable(true);
  // Reading a locked store is not an error for load(), unlike save(), so a host can still start
  // with the public URLs.
  EXPECT_EQ(store().load().customServers, (std::vector<SessionICEServer>{{{"turn:x:3478"}}}));
  EXPECT_EQ(store().load().cloudflareAPIToken, "");
}

}  // namespace
}  // namespace tessaran
