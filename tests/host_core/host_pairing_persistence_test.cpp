/*
 * Drives the encrypted pairing state file through saving, loading and failure, with its key in an
 * in-memory secret store. A save encodes the state as JSON, seals it under a 32-byte key and
 * writes the file; a load reads key and file back and reports an outcome, with details when the
 * state cannot be opened. Between the two, tests damage the file, the key item or an older key
 * file, then check the outcome, the log and what remains on disk. The common rule is that sealed
 * data is not lost because its key is missing, wrong or out of reach.
 */
#include "host_core/host_pairing_persistence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/crypto/crypto.h"
#include "base/json/json_writer.h"
#include "platform/files/private_files.h"
#include "platform/secrets/memory_secret_store.h"
#include "support/file_inspection.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Outcome = HostPairingPersistence::LoadResult::Outcome;
using Bytes = std::vector<std::uint8_t>;

// Tests use this service name to reach the key item directly, so it must be the one the fixture
// passes to the keychain store.
constexpr std::string_view kService = HostPairingPersistence::kKeyService;

// One host's files, key store and log. Every persistence made here shares them, and its log
// callback holds a pointer to the fixture, so the fixture must outlive it and stay in place.
struct Fixture {
  tessaran::testing::TempFolder temp;
  secrets::MemorySecretStore secrets;
  std::vector<std::string> log;
  std::string hostID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  // Built from temp and hostID, so it must be declared after both: members are initialised in
  // declaration order.
  std::filesystem::path url = temp / "Tessaran" / ("pairing-state-" + hostID + ".json");

  // Each call makes a new object over the same file, store and log. Loading through a second one
  // acts as a restart: the state has to come from disk, not from memory.
  HostPairingPersistence persistence() {
    return HostPairingPersistence::file(url, hostID, HostSecretDataStore::keychain(std::string(kService), secrets),
                                        [this](std::string_view line) { log.emplace_back(line); });
  }
  // Reads the store directly, past the persistence, so a test sees what was really written there.
  std::optional<Bytes> key() { return secrets.read(kService, HostPairingPersistence::keyAccount(hostID)); }
  std::filesystem::path legacyKey() { return HostPairingPersistence::legacyKeyURL(url, hostID); }
};

// The client is filed under its own auth token, so map key and member agree. Times are whole
// seconds, which leaves no fraction to lose in the round trip through JSON; the expiry is
// 2,592,000 seconds, or 30 days, after creation.
PairingState sampleState() {
  PairedClient client{
      .clientPublicKey = "",
      .deviceInfo = {"iPad", "iPadOS", "18", "M", std::nullopt},
      .authToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      .refreshToken = "r",
      .createdAt = std::chrono::system_clock::from_time_t(1'700'000'000),
      .authTokenExpiresAt = std::chrono::system_clock::from_time_t(1'702'592'000),
      .role = HostClientRole::controller,
  };
  return {{{client.authToken, client}}, {{"UDID", {true, false}}}, false};
}

// A first start is not an error, so nothing is logged. Creating the key is left to a save; a load
// that finds no file must leave the store empty.
TEST(HostPairingPersistence, NoFileLoadsNothingQuietlyAndMakesNoKey) {
  Fixture f;
  auto result = f.persistence().load();
  EXPECT_EQ(result.outcome, Outcome::noFile);
  EXPECT_TRUE(f.log.empty());
  EXPECT_EQ(f.secrets.itemCount(), 0u);
}

TEST(HostPairingPersistence, SavedStateHasTheExactLayoutAndLoadsBack) {
  Fixture f;
  auto persistence = f.persistence();
  ASSERT_TRUE(persistence.save(sampleState()));
  // Owner read and write only, because the file carries the clients' tokens.
  EXPECT_EQ(tessaran::testing::modeOf(f.url), 0600u);
  auto payload = *files::readFile(f.url);
  const std::string json = json::encodeText(sampleState());
  // The layout is a 4-byte magic, a 12-byte nonce, ciphertext as long as the JSON, and a 16-byte
  // authentication tag. A state of 500 JSON bytes therefore takes 532 bytes on disk.
  ASSERT_EQ(payload.size(), 4 + 12 + json.size() + 16);
  EXPECT_EQ(std::string(payload.begin(), payload.begin() + 4), "TSP1");
  auto key = f.key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  auto decrypted = HostPairingPersistence::decryptedState(payload, *key);
  EXPECT_EQ(decrypted, sampleState());

  auto result = f.persistence().load();
  EXPECT_EQ(result.outcome, Outcome::loaded);
  EXPECT_EQ(result.state, sampleState());
}

// State and key are the same in both saves, so only a new nonce can make the files differ. With a
// fixed one they would be identical and show that nothing had changed.
TEST(HostPairingPersistence, EverySaveTakesAFreshNonce) {
  Fixture f;
  auto persistence = f.persistence();
  persistence.save(sampleState());
  auto first = *files::readFile(f.url);
  persistence.save(sampleState());
  auto second = *files::readFile(f.url);
  EXPECT_NE(first, second);
  EXPECT_EQ(persistence.load().state, sampleState());
}

TEST(HostPairingPersistence, DamagedFilesAreUnreadableAndLogged) {
  Fixture f;
  auto persistence = f.persistence();
  persistence.save(sampleState());
  const auto good = *files::readFile(f.url);
  struct Case {
    const char* name;
    Bytes content;
    std::string logStart;
  };
  // Nonce and tag alone take 12 + 16 = 28 bytes, the smallest possible box. With 27 the size check
  // fails before any decryption; with 28 zero bytes the size passes and authentication fails,
  // hence the two different messages.
  Bytes shortBox = {'T', 'S', 'P', '1'};
  shortBox.resize(4 + 27);
  Bytes zeroBox = {'T', 'S', 'P', '1'};
  zeroBox.resize(4 + 28);
  Bytes wrongMagic = good;
  wrongMagic[0] = 'X';
  std::vector<Case> cases = {
      {"27 bytes after the magic", shortBox, "file load failed: The sealed data or the key has an incorrect size."},
      {"28 zero bytes", zeroBox, "file load failed: The sealed data failed authentication."},
      {"other magic", wrongMagic, "file load failed: unreadable pairing persistence format"},
  };
  // Starts past the magic and flips one bit in every seventh byte. That stride lands in the
  // 12-byte nonce, the ciphertext and the 16-byte tag, so damage to any of the three parts must be
  // noticed.
  for (std::size_t index = 4; index < good.size(); index += 7) {
    Bytes flipped = good;
    flipped[index] ^= 0x01;
    cases.push_back({"flipped byte", flipped, "file load failed: "});
  }
  for (const auto& c : cases) {
    files::writeFileAtomically(f.url, std::span<const std::uint8_t>(c.content));
    // Cleared for each case, so the size check below counts the lines of this load alone.
    f.log.clear();
    auto result = f.persistence().load();
    EXPECT_EQ(result.outcome, Outcome::unreadable) << c.name;
    ASSERT_EQ(f.log.size(), 1u) << c.name;
    EXPECT_THAT(f.log[0], StartsWith(c.logStart)) << c.name;
  }
}

TEST(HostPairingPersistence, AnInvalidKeychainItemGivesWayToAValidLegacyKeyFile) {
  Fixture f;
  auto persistence = f.persistence();
  persistence.save(sampleState());
  auto key = *f.key();
  files::writeFileAtomically(f.legacyKey(), std::span<const std::uint8_t>(key));
  // One byte short of the required 32, which makes the item invalid. The older key file still
  // holds the real key, so the load opens the state with it, writes it back to the item and then
  // deletes the file.
  f.secrets.write(kService, HostPairingPersistence::keyAccount(f.hostID), Bytes(31, 7));

  auto result = f.persistence().load();
  EXPECT_EQ(result.outcome, Outcome::loaded);
  EXPECT_THAT(f.log, ElementsAre("pairing keychain item invalid; regenerating encrypted pairing state"));
  EXPECT_EQ(f.key(), key);
  EXPECT_FALSE(files::pathExists(f.legacyKey()));
}

TEST(HostPairingPersistence, AKeychainKeyWinsOverALegacyFileWhichIsDeleted) {
  Fixture f;
  f.persistence().save(sampleState());
  // This older key has the right length but the wrong content. The load can only succeed by using
  // the keychain item, and the leftover file is removed all the same.
  files::writeFileAtomically(f.legacyKey(), std::span<const std::uint8_t>(Bytes(32, 1)));
  EXPECT_EQ(f.persistence().load().outcome, Outcome::loaded);
  EXPECT_FALSE(files::pathExists(f.legacyKey()));
}

// A file sealed under another key than the item's (a key restored from
// another backup): unreadable, and kept aside, never overwritten, at the next save.
TEST(HostPairingPersistence, AFileUnderAnotherKeyIsMovedAsideBeforeTheNextSave) {
  Fixture f;
  f.persistence().save(sampleState());
  const auto sealed = *files::readFile(f.url);
  // A full 32 bytes, so the item itself counts as valid. The mismatch shows only at
  // authentication, which is why the outcome is unreadable and not keyDamaged.
  f.secrets.write(kService, HostPairingPersistence::keyAccount(f.hostID), Bytes(32, 9));

  auto persistence = f.persistence();
  auto result = persistence.load();
  EXPECT_EQ(result.outcome, Outcome::unreadable);
  ASSERT_TRUE(result.trouble && result.trouble->setAsideURL);
  EXPECT_EQ(result.trouble->reason, "The sealed data failed authentication.");
  // The same object loads and then saves, and the path it reported at the load must be where the
  // old bytes are found after the save.
  const auto aside = *result.trouble->setAsideURL;
  EXPECT_EQ(aside.parent_path(), f.url.parent_path());
  EXPECT_THAT(aside.filename().string(), StartsWith(f.url.filename().string() + ".unreadable-"));

  PairingState fresh;
  ASSERT_TRUE(persistence.save(fresh));
  EXPECT_EQ(f.persistence().load().state, fresh);
  // The old file still exists, untouched, under the name the load gave.
  EXPECT_EQ(*files::readFile(aside), sealed);
}

// While a sealed state is there, a key item that is missing or damaged is
// never replaced, by a load or a save: the load says where the file and the
// item are, and putting the item back brings the state back.
TEST(HostPairingPersistence, AMissingOrDamagedKeyIsNeverReplacedWhileItsStateIsThere) {
  // The damage touches only the key side, never the state file. An item that exists but is empty
  // counts as damaged, not missing.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> damage;
    Outcome outcome;
  };
  const Case cases[] = {
      {"item removed", [](Fixture& f) { f.secrets.remove(kService, HostPairingPersistence::keyAccount(f.hostID)); },
       Outcome::keyMissing},
      {"item corrupt", [](Fixture& f) { f.secrets.markCorrupt(kService, HostPairingPersistence::keyAccount(f.hostID)); },
       Outcome::keyDamaged},
      {"item cut short", [](Fixture& f) { f.secrets.write(kService, HostPairingPersistence::keyAccount(f.hostID), Bytes(16, 1)); },
       Outcome::keyDamaged},
      {"item empty", [](Fixture& f) { f.secrets.write(kService, HostPairingPersistence::keyAccount(f.hostID), Bytes{}); },
       Outcome::keyDamaged},
      // An older key file that does not open the state changes nothing either.
      {"item removed, other legacy key", [](Fixture& f) {
         f.secrets.remove(kService, HostPairingPersistence::keyAccount(f.hostID));
         // Well formed at 32 bytes, but not the key that sealed the state. It must not be adopted
         // as the key item, and the file itself must stay.
         files::writeFileAtomically(f.legacyKey(), std::span<const std::uint8_t>(Bytes(32, 3)));
       },
       Outcome::keyMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so each case starts with its own folder, store and log.
    Fixture f;
    f.persistence().save(sampleState());
    const auto sealed = *files::readFile(f.url);
    const auto key = *f.key();
    c.damage(f);
    // Counted after the damage, because some cases write to the store or create the older key file
    // themselves. From here on, neither may change.
    const std::size_t writes = f.secrets.writeCount();
    const bool legacy = files::pathExists(f.legacyKey());

    auto persistence = f.persistence();
    auto result = persistence.load();
    EXPECT_EQ(result.outcome, c.outcome);
    ASSERT_TRUE(result.trouble.has_value());
    EXPECT_EQ(result.trouble->outcome, c.outcome);
    EXPECT_EQ(result.trouble->stateURL, f.url);
    EXPECT_EQ(result.trouble->keyService, kService);
    EXPECT_EQ(result.trouble->keyAccount, HostPairingPersistence::keyAccount(f.hostID));
    EXPECT_EQ(result.trouble->keyLocation, "the test's memory");
    EXPECT_FALSE(result.trouble->setAsideURL.has_value());
    EXPECT_THAT(f.log.back(), StartsWith("file load failed: the pairing key item is "));

    // The save must refuse: writing under a new key would replace a state that can still be
    // recovered by restoring the item.
    EXPECT_FALSE(persistence.save(PairingState{}));
    EXPECT_THAT(f.log.back(), StartsWith("file save failed: the pairing key item is "));
    EXPECT_EQ(f.secrets.writeCount(), writes) << "no key was written";
    EXPECT_EQ(files::pathExists(f.legacyKey()), legacy);
    EXPECT_EQ(*files::readFile(f.url), sealed);
    // Nothing is set aside either, since the file is intact and has to stay where a restored key
    // will find it.
    EXPECT_THAT(tessaran::testing::folderNames(f.url.parent_path()),
                ::testing::Each(::testing::Not(::testing::HasSubstr(".unreadable-"))));

    // Restoring the original key is enough to load the old state, which shows that the failed load
    // and save destroyed nothing.
    f.secrets.write(kService, HostPairingPersistence::keyAccount(f.hostID), key);
    EXPECT_EQ(f.persistence().load().state, sampleState());
  }
}

// With nothing sealed under it (no state file yet, or one the owner moved
// away to pair anew), a damaged item gives way to a new key at the first save.
TEST(HostPairingPersistence, ADamagedKeyWithoutAStateIsReplacedAtTheFirstSave) {
  Fixture f;
  f.secrets.markCorrupt(kService, HostPairingPersistence::keyAccount(f.hostID));
  auto persistence = f.persistence();
  // Without a file there is no state to protect, so the damaged item does not matter yet. Load and
  // save together log a single line, about the replaced key.
  EXPECT_EQ(persistence.load().outcome, Outcome::noFile);
  ASSERT_TRUE(persistence.save(sampleState()));
  EXPECT_THAT(f.log, ElementsAre("pairing keychain item invalid; regenerating encrypted pairing state"));
  EXPECT_EQ(f.persistence().load().state, sampleState());
}

TEST(HostPairingPersistence, AnUnavailableKeyLeavesTheFileAlone) {
  Fixture f;
  f.persistence().save(sampleState());
  const auto sealed = *files::readFile(f.url);
  // A store that cannot be read says nothing about whether the key exists. The outcome is
  // therefore unavailable, not keyMissing, and the save fails without touching the file or making
  // a new key the excuse to overwrite it.
  f.secrets.setUnavailable(true);
  auto persistence = f.persistence();
  auto result = persistence.load();
  EXPECT_EQ(result.outcome, Outcome::unavailable);
  EXPECT_THAT(f.log.back(), HasSubstr("file load failed: Keychain read failed: -5"));
  EXPECT_FALSE(persistence.save(PairingState{}));
  EXPECT_THAT(f.log.back(), StartsWith("file save failed: Keychain read failed: -5"));
  EXPECT_EQ(*files::readFile(f.url), sealed);
}

// The account name is a fixed prefix plus the SHA-256 of the host ID in 64 hex digits, so hosts
// sharing one store keep separate keys. The older key file carries the same hash and sits in the
// state file's folder.
TEST(HostPairingPersistence, HostIDsNameTheirOwnKeysAndLegacyFiles) {
  EXPECT_EQ(HostPairingPersistence::keyAccount("A"), "pairing-state-key-" + crypto::toHex(crypto::sha256("A")));
  EXPECT_NE(HostPairingPersistence::keyAccount("A"), HostPairingPersistence::keyAccount("B"));
  EXPECT_EQ(HostPairingPersistence::legacyKeyURL("/d/pairing-state-A.json", "A"),
            std::filesystem::path("/d/pairing-state-A-" + crypto::toHex(crypto::sha256("A")) + ".key"));
}

}  // namespace
}  // namespace tessaran
