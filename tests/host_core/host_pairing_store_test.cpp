/*
 * Runs HostPairingStore through pairing by code, two-step sessions, saving and reloading, and the
 * rights each token carries. Tests that need files, secrets or hand-moved time build a
 * StoreFixture and wait for each store call with runSync. The fixture has two clocks: the wall
 * clock ages codes, sessions and tokens, while pauseClock times the pauses after wrong codes, so a
 * test must move the one its rule depends on. A second call to store() on the same fixture acts as
 * a restart, since both stores share one state file and one secret store. The fixture must outlive
 * its stores, whose save and log callbacks point back into it.
 */
#include "host_core/host_pairing_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "models/bearer_token.h"
#include "platform/files/private_files.h"
#include "platform/secrets/memory_secret_store.h"
#include "support/run_sync.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using tessaran::testing::runSync;
using tessaran::testing::testContext;
using Status = HostPairingStore::PersistenceStatus;

// Held in hours, so 30 * kDay is 720 h, the same span as the 2'592'000 seconds that pairing
// replies report.
constexpr auto kDay = 24h;

// A wall clock the test moves by hand.
struct WallClock {
  // Shared rather than held by value: source() copies the pointer into its lambda, so a store
  // created earlier sees every later advance(). The fixed start keeps results independent of the
  // day the tests run.
  std::shared_ptr<Date> now = std::make_shared<Date>(std::chrono::system_clock::from_time_t(1'750'000'000));
  WallNow source() const {
    return [state = now] { return *state; };
  }
  // The cast is needed because nanoseconds do not convert implicitly to a coarser system_clock
  // duration; anything finer than that clock's tick is cut off.
  void advance(std::chrono::nanoseconds by) { *now += std::chrono::duration_cast<Date::duration>(by); }
};

// Members are initialised in order and url is built from temp, so temp has to stay declared before
// it.
struct StoreFixture {
  tessaran::testing::TempFolder temp;
  secrets::MemorySecretStore secrets;
  WallClock clock;
  // Times the pauses after repeated wrong codes.
  ManualClock pauseClock;
  std::vector<std::string> log;
  // Counts the saves of all stores made by this fixture, not of one store, so tests compare it
  // with an earlier reading or set it to 0 first.
  int saves = 0;
  std::string hostID = "HOST";
  std::filesystem::path url = temp / "Tessaran" / "pairing-state-HOST.json";

  // Uses the real file persistence and wraps only its save. The original function is copied out
  // first because the wrapper replaces that same member: calling file.save from inside the wrapper
  // would not reach the file.
  HostPairingPersistence persistence() {
    auto file = HostPairingPersistence::file(url, hostID, HostSecretDataStore::keychain("com.tessaran.host-pairing-state", secrets),
                                             [this](std::string_view line) { log.emplace_back(line); });
    auto save = file.save;
    file.save = [this, save](const PairingState& state) {
      ++saves;
      return save(state);
    };
    return file;
  }

  // The two clocks replace whatever the caller put in options, but a persistence already set is
  // kept. Other options, such as codeGenerator or authTokenTTL, go through unchanged.
  std::shared_ptr<HostPairingStore> store(HostPairingStore::Options options = {}) {
    options.now = clock.source();
    options.clock = pauseClock.source();
    if (!options.persistence) options.persistence = persistence();
    return HostPairingStore::create(testContext().get_executor(), std::move(options));
  }
};

PairRequest request(std::string code, std::string name = "Ana's iPad") {
  return PairRequest{.pairingCode = std::move(code), .deviceName = std::move(name), .systemName = "iPadOS", .systemVersion = "18"};
}

// Returns the reason a pairing was refused. When the pairing succeeds, ADD_FAILURE is what fails
// the test: the value returned after it is only a filler and may equal the case the caller
// expects. Exceptions of other types are not caught here.
HostPairingError::Case pairFailure(const std::shared_ptr<HostPairingStore>& store, std::string code) {
  try {
    runSync(store->pair(request(std::move(code)), std::nullopt));
  } catch (const HostPairingError& error) {
    return error.errorCase();
  }
  ADD_FAILURE() << "paired";
  return HostPairingError::Case::sessionNotFound;
}

// Pairs with the code now on show and uses it up, so a second call gets a new code and a second
// client. The code is dereferenced unchecked: pairing must be enabled and the store must not be
// holding it back.
std::string pairedToken(const std::shared_ptr<HostPairingStore>& store) {
  auto code = runSync(store->currentPairingCode());
  return runSync(store->pair(request(*code), std::nullopt)).deviceToken;
}

// ---- Pairing code

TEST(HostPairingStore, ACodeLivesExactly600Seconds) {
  StoreFixture f;
  auto store = f.store();
  auto code = *runSync(store->currentPairingCode());
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(runSync(store->currentPairingCode()), code);
  // The limit is inclusive: at exactly 600 s the code still pairs.
  f.clock.advance(600s);
  EXPECT_FALSE(runSync(store->pair(request(code), std::nullopt)).deviceToken.empty());

  // The pairing used up the first code, so this one is issued at the moved time and its own 600 s
  // start here. One millisecond past them it is gone, and asking again issues another.
  auto next = *runSync(store->currentPairingCode());
  f.clock.advance(600s + 1ms);
  EXPECT_EQ(pairFailure(store, next), HostPairingError::Case::sessionNotFound);
  EXPECT_TRUE(runSync(store->currentPairingCode()).has_value());
}

TEST(HostPairingStore, SubmittedCodesAreNormalisedBeforeTheComparison) {
  StoreFixture f;
  // The generator's output is reduced to digits as well, so "12-34-56" is shown as "123456".
  auto store = f.store({.codeGenerator = [] { return std::optional<std::string>("12-34-56"); }});
  EXPECT_EQ(runSync(store->currentPairingCode()), "123456");
  // Input without digits counts as a wrong code, not as a missing one, and leaves the current code
  // usable for the next line.
  EXPECT_EQ(pairFailure(store, "no digits"), HostPairingError::Case::invalidCode);
  EXPECT_NO_THROW(runSync(store->pair(request(" 12 34-5a6\n"), std::nullopt)));
  // Consumed: the same code again finds no code until one is issued.
  EXPECT_EQ(pairFailure(store, "123456"), HostPairingError::Case::sessionNotFound);
}

TEST(HostPairingStore, AWrongCodeLeavesTheCodeValidAndRotationEndsItAtOnce) {
  StoreFixture f;
  auto store = f.store();
  auto code = *runSync(store->currentPairingCode());
  // Chooses a wrong code that cannot equal the random one: "000000", or "000001" if the real code
  // happens to be "000000".
  EXPECT_EQ(pairFailure(store, code == "000000" ? "000001" : "000000"), HostPairingError::Case::invalidCode);
  EXPECT_NO_THROW(runSync(store->pair(request(code), std::nullopt)));

  auto old = *runSync(store->currentPairingCode());
  auto rotated = runSync(store->rotatePairingCode());
  ASSERT_TRUE(rotated);
  // Rotation can draw the same six digits again, and then the old code would rightly pair. When
  // they differ the answer is invalidCode, not sessionNotFound, because another code is now
  // active.
  if (*rotated != old) {
    EXPECT_EQ(pairFailure(store, old), HostPairingError::Case::invalidCode);
  }
}

TEST(HostPairingStore, FiveWrongCodesReplaceTheCode) {
  StoreFixture f;
  int issued = 0;
  // Issues 100001, 100002 and so on, so successive codes differ and "999999" is a wrong one
  // throughout the test.
  auto store = f.store({.codeGenerator = [&issued] { return std::optional<std::string>(std::to_string(100000 + ++issued)); }});
  auto first = *runSync(store->currentPairingCode());
  for (int attempt = 1; attempt <= 4; ++attempt) EXPECT_EQ(pairFailure(store, "999999"), HostPairingError::Case::invalidCode);
  EXPECT_EQ(runSync(store->currentPairingCode()), first) << "four failures keep the code";
  // The fifth failure gets the same answer as the four before it; the replacement shows only when
  // the code is read again.
  EXPECT_EQ(pairFailure(store, "999999"), HostPairingError::Case::invalidCode);
  auto second = *runSync(store->currentPairingCode());
  EXPECT_NE(second, first);
  // This attempt falls into the pause and must not count against the second code. If it did, the
  // four failures below would make five, the second code would be replaced, and the last pairing
  // would fail.
  EXPECT_EQ(pairFailure(store, first), HostPairingError::Case::invalidCode);
  // The counter starts again for the new code, once the pause has passed.
  f.pauseClock.advance(HostPairingStore::kFirstPairingPause);
  for (int attempt = 1; attempt <= 4; ++attempt) EXPECT_EQ(pairFailure(store, "999999"), HostPairingError::Case::invalidCode);
  EXPECT_NO_THROW(runSync(store->pair(request(second), std::nullopt)));
}

// Five wrong codes: a new code, and a pause (1 s, doubling at each further
// replacement up to 15 minutes) during which no code is checked.
TEST(HostPairingStore, RepeatedWrongCodesPauseEveryCheckForADoublingTime) {
  StoreFixture f;
  int issued = 0;
  auto store = f.store({.codeGenerator = [&issued] { return std::optional<std::string>(std::to_string(100000 + ++issued)); }});
  // Needs an active code and no running pause for its attempts to count. Without a code the store
  // answers sessionNotFound, and the expectation inside would fail.
  auto wrongCodes = [&](int count) {
    for (int attempt = 0; attempt < count; ++attempt) {
      EXPECT_EQ(pairFailure(store, "999999"), HostPairingError::Case::invalidCode);
    }
  };
  runSync(store->currentPairingCode());
  EXPECT_EQ(runSync(store->pairingPausedUntil()), std::nullopt);

  // Doubling from 1 s reaches 512 s at the tenth entry; the next would be 1024 s and is held at
  // 900 s. The second 900 s shows that the cap stays.
  const std::vector<std::chrono::seconds> pauses{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 900s, 900s};
  for (const auto pause : pauses) {
    // As the owner's screen asks each second: a code outlived by a long pause is replaced.
    runSync(store->currentPairingCode());
    wrongCodes(5);
    // The end of the pause is reported in wall-clock time although the pause runs on pauseClock.
    // Each round therefore moves both by the full pause: pauseClock in two steps, to test the last
    // millisecond, and the wall clock in one.
    EXPECT_EQ(runSync(store->pairingPausedUntil()), *f.clock.now + pause) << pause.count();
    // The right code is refused as a wrong one, and not used up.
    const auto code = *runSync(store->currentPairingCode());
    f.pauseClock.advance(pause - 1ms);
    EXPECT_EQ(pairFailure(store, code), HostPairingError::Case::invalidCode) << pause.count();
    // The refused attempt neither consumed nor replaced the code. The wall clock has not moved
    // yet, so the code cannot have aged out either.
    EXPECT_EQ(runSync(store->currentPairingCode()), code);
    // Refusals during the pause count towards no code: the next five after it do.
    f.pauseClock.advance(1ms);
    f.clock.advance(pause);
    EXPECT_EQ(runSync(store->pairingPausedUntil()), std::nullopt) << pause.count();
  }
  const auto code = *runSync(store->currentPairingCode());
  // One short of the five that would replace the code and start another pause, so the right code
  // still pairs.
  wrongCodes(4);
  // A pairing starts the pauses again from 1 s.
  EXPECT_NO_THROW(runSync(store->pair(request(code), std::nullopt)));
  // The pairing used up the code, so a new one has to be issued before wrong codes can be counted
  // against it.
  runSync(store->currentPairingCode());
  wrongCodes(5);
  // Without the reset by the successful pairing this would be another 900 s.
  EXPECT_EQ(runSync(store->pairingPausedUntil()), *f.clock.now + 1s);
  // Pairing switched off shows no pause.
  runSync(store->setPairingEnabled(false));
  EXPECT_EQ(runSync(store->pairingPausedUntil()), std::nullopt);
}

TEST(HostPairingStore, AnHourWithoutFailedAttemptsStartsThePausesAgainSmall) {
  StoreFixture f;
  auto store = f.store();
  // Gives the length of the pause that five wrong codes cause, or nothing if none began. The wall
  // clock stands still in this test, so the reported end minus now is exactly that length.
  auto pauseAfterFiveWrongCodes = [&] {
    runSync(store->currentPairingCode());
    const auto code = *runSync(store->currentPairingCode());
    for (int attempt = 0; attempt < 5; ++attempt) {
      EXPECT_EQ(pairFailure(store, code == "000000" ? "000001" : "000000"), HostPairingError::Case::invalidCode);
    }
    const auto until = runSync(store->pairingPausedUntil());
    return until ? std::optional(std::chrono::duration_cast<std::chrono::seconds>(*until - *f.clock.now)) : std::nullopt;
  };
  EXPECT_EQ(pauseAfterFiveWrongCodes(), 1s);
  f.pauseClock.advance(1s);
  EXPECT_EQ(pauseAfterFiveWrongCodes(), 2s);
  // An attempt during the pause is a failed one too: the quiet hour starts after it.
  f.pauseClock.advance(1s);
  // One second of the 2 s pause is left, so even a chance match with the random code would be
  // refused.
  EXPECT_EQ(pairFailure(store, "123456"), HostPairingError::Case::invalidCode);
  // Counted from the attempt above, the quiet time is 1 ms short and the doubling goes on to 4 s.
  // Counted from the fifth wrong code, one second earlier, it would already be over and the next
  // pause would be 1 s.
  f.pauseClock.advance(HostPairingStore::kPairingPauseReset - 1ms);
  EXPECT_EQ(pauseAfterFiveWrongCodes(), 4s);
  // The boundary is inclusive: a quiet time of exactly kPairingPauseReset is enough to start again
  // from 1 s.
  f.pauseClock.advance(HostPairingStore::kPairingPauseReset);
  EXPECT_EQ(pauseAfterFiveWrongCodes(), 1s);
}

TEST(HostPairingStore, GeneratorsWithoutDigitsFallBackToARandomCodeAndNoRandomnessMeansNoCode) {
  StoreFixture f;
  int calls = 0;
  auto store = f.store({.codeGenerator = [&calls] {
    ++calls;
    return std::optional<std::string>("no digits");
  }});
  auto code = runSync(store->currentPairingCode());
  ASSERT_TRUE(code);
  // The generator gets three tries before the store makes a random code itself, so a useless
  // generator cannot loop forever or leave the owner without a code.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(code->size(), 6u);
  EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos);
  EXPECT_FALSE(runSync(store->isPairingCodeUnavailable()));

  // Codes are text, not numbers: the leading zeros must survive, or the owner would see "42" in
  // place of six digits.
  auto leading = f.store({.codeGenerator = [] { return std::optional<std::string>("000042"); }});
  EXPECT_EQ(runSync(leading->currentPairingCode()), "000042");
}

TEST(HostPairingStore, DisablingClearsTheCodeKeepsClientsAndIsSaved) {
  StoreFixture f;
  auto store = f.store();
  auto token = pairedToken(store);
  // Issued after the pairing, so it is unused and fresh when pairing is switched off; only the
  // switch can explain why it fails below.
  auto before = *runSync(store->currentPairingCode());
  runSync(store->setPairingEnabled(false));
  EXPECT_FALSE(runSync(store->currentPairingCode()).has_value());
  EXPECT_FALSE(runSync(store->rotatePairingCode()).has_value());
  EXPECT_EQ(pairFailure(store, before), HostPairingError::Case::sessionNotFound);
  // The switch stops new pairings only; a device that is already paired keeps its access.
  EXPECT_TRUE(runSync(store->isAuthorized(token)));
  EXPECT_FALSE(runSync(f.store()->isPairingEnabled())) << "the switch was saved";

  runSync(store->setPairingEnabled(true));
  EXPECT_TRUE(runSync(f.store()->isPairingEnabled()));
  EXPECT_TRUE(runSync(store->currentPairingCode()).has_value());
}

// ---- Pairing by code

TEST(HostPairingStore, APairingAnswersAndStoresAController) {
  StoreFixture f;
  auto store = f.store();
  auto code = *runSync(store->currentPairingCode());
  const Date pairedAt = *f.clock.now;
  // The name is only spaces, which the stored client shows as "Unknown Device". The second
  // argument comes back in the reply as the certificate fingerprint.
  auto reply = runSync(store->pair(request(code, "  "), std::string("ab12")));
  EXPECT_EQ(reply.deviceToken.size(), 43u);
  EXPECT_TRUE(BearerToken::isValid(reply.deviceToken));
  EXPECT_EQ(reply.serverCertificateFingerprint, "ab12");
  EXPECT_EQ(reply.expiresInSeconds, 2'592'000);
  EXPECT_EQ(reply.protocolVersion, 1);
  EXPECT_EQ(reply.minimumSupportedProtocolVersion, 1);

  auto client = *runSync(store->validatedClient(reply.deviceToken));
  EXPECT_EQ(client.role, HostClientRole::controller);
  // A request by code carries no public key, so the field stays empty; two-step pairing fills it
  // from its start request.
  EXPECT_EQ(client.clientPublicKey, "");
  EXPECT_EQ(client.deviceInfo.deviceName, "Unknown Device");
  EXPECT_EQ(client.createdAt, pairedAt);
  EXPECT_EQ(client.authTokenExpiresAt, pairedAt + 30 * kDay);
  EXPECT_NE(client.refreshToken, client.authToken);
}

TEST(HostPairingStore, PairingsSurviveARestart) {
  StoreFixture f;
  // The first store is a temporary, so the test holds no reference to it when the second one opens
  // the same state file.
  auto token = pairedToken(f.store());
  auto restarted = f.store();
  EXPECT_EQ(runSync(restarted->persistenceStatus()), Status::active);
  EXPECT_TRUE(runSync(restarted->isAuthorized(token)));
  EXPECT_TRUE(runSync(restarted->currentPairingCode()).has_value()) << "a new code is issued on demand";
}

TEST(HostPairingStore, AStoreWithoutHostIDNeverTouchesDiskOrSecrets) {
  StoreFixture f;
  // Calls create directly, because f.store() would add the fixture's file persistence. The secrets
  // and url checked at the end are the fixture's own, so they show whether anything was written
  // there.
  auto store = HostPairingStore::create(testContext().get_executor(), {.now = f.clock.source()});
  auto token = pairedToken(store);
  EXPECT_TRUE(runSync(store->isAuthorized(token)));
  EXPECT_EQ(runSync(store->persistenceStatus()), Status::inMemory);
  EXPECT_EQ(f.secrets.itemCount(), 0u);
  EXPECT_FALSE(files::pathExists(f.url));
}

TEST(HostPairingStore, AnUnavailableKeyLosesNoPairing) {
  StoreFixture f;
  auto token = pairedToken(f.store());
  // The raw bytes are kept, not the decoded state, so that any rewrite of the file shows up later.
  const auto sealed = *files::readFile(f.url);

  f.secrets.setUnavailable(true);
  auto locked = f.store();
  // Read while the secrets are still unavailable, so the store has settled on running without its
  // saved state before they come back.
  EXPECT_EQ(runSync(locked->persistenceStatus()), Status::unavailable);
  EXPECT_FALSE(runSync(locked->isAuthorized(token)));
  f.secrets.setUnavailable(false);  // the keyring unlocks during the run
  // This store never loaded the earlier pairing. If it began saving once the key was readable, it
  // would write a state without the first token, so what it learns now stays in memory and ends
  // with it.
  auto another = pairedToken(locked);
  runSync(locked->setPairingEnabled(false));
  EXPECT_TRUE(runSync(locked->isAuthorized(another))) << "pairing still works in memory";
  EXPECT_EQ(*files::readFile(f.url), sealed) << "nothing was written over the state";

  // A store opened with the key available reads the untouched file and knows the first device
  // again.
  EXPECT_TRUE(runSync(f.store()->isAuthorized(token)));
}

// A key item that is missing or damaged while paired devices are kept under
// it: the store saves nothing and pairs nobody, so restoring the item brings
// every device back.
TEST(HostPairingStore, AnUnreadableKeyHoldsPairingUntilItIsBack) {
  // The name under which the key is kept for this host; the cases use it to damage exactly the
  // item that the state file depends on.
  const std::string account = HostPairingPersistence::keyAccount("HOST");
  struct Case {
    const char* name;
    std::function<void(secrets::MemorySecretStore&)> damage;
  };
  const Case cases[] = {
      {"missing", [&](secrets::MemorySecretStore& store) { store.remove("com.tessaran.host-pairing-state", account); }},
      {"corrupt", [&](secrets::MemorySecretStore& store) { store.markCorrupt("com.tessaran.host-pairing-state", account); }},
      {"short", [&](secrets::MemorySecretStore& store) {
         // Replaces the key with an item that can be read but is too short, so reading it
         // successfully is not enough: its length matters too.
         store.write("com.tessaran.host-pairing-state", account, std::vector<std::uint8_t>(16, 7));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    auto token = pairedToken(f.store());
    const auto sealed = *files::readFile(f.url);
    // The real key is copied before the damage, since only these same bytes can open the sealed
    // file again.
    const auto key = *f.secrets.read("com.tessaran.host-pairing-state", account);
    c.damage(f.secrets);

    auto held = f.store();
    // Reset after the store is created, so the count covers only what the calls below would save.
    f.saves = 0;
    // Unlike an unavailable key, which still allows pairing in memory, an unreadable one stops
    // pairing altogether.
    EXPECT_EQ(runSync(held->persistenceStatus()), Status::keyUnreadable);
    ASSERT_TRUE(held->loadTrouble().has_value());
    EXPECT_EQ(held->loadTrouble()->stateURL, f.url);
    EXPECT_EQ(held->loadTrouble()->keyAccount, account);
    EXPECT_FALSE(runSync(held->isAuthorized(token)));
    EXPECT_FALSE(runSync(held->currentPairingCode()).has_value()) << "no code that could not work";
    EXPECT_FALSE(runSync(held->rotatePairingCode()).has_value());
    // Being held has an exception type of its own, so callers can tell it from a wrong or expired
    // code.
    EXPECT_THROW(runSync(held->pair(request("123456"), std::nullopt)), HostPairingHeldError);
    // Starting a session does not throw here; an empty session ID is the refusal, as it is when
    // pairing is switched off.
    EXPECT_EQ(runSync(held->startPairingSession({})).pairingSessionID, "");
    // Changing settings would normally save the whole state, and that would replace the kept
    // devices, so these calls must not reach the file.
    runSync(held->setPairingEnabled(false));
    runSync(held->setSimulatorAccess({false, false}, "UDID"));
    EXPECT_EQ(f.saves, 0) << "nothing is written over the kept devices";
    EXPECT_EQ(*files::readFile(f.url), sealed);

    f.secrets.write("com.tessaran.host-pairing-state", account, key);
    auto restored = f.store();
    EXPECT_EQ(runSync(restored->persistenceStatus()), Status::active);
    EXPECT_FALSE(restored->loadTrouble().has_value());
    EXPECT_TRUE(runSync(restored->isAuthorized(token)));
    EXPECT_TRUE(runSync(restored->currentPairingCode()).has_value());
  }
}

TEST(HostPairingStore, LoadingDropsMalformedEntriesAndGivesMissingExpiriesAFreshLifetime) {
  StoreFixture f;
  const std::string good = BearerToken::generate(32);
  const std::string other = BearerToken::generate(32);
  // Builds a client with no known expiry, whose name and token each case can spoil on its own.
  auto makeClient = [&](std::string token, std::string name) {
    return PairedClient{.deviceInfo = {std::move(name), "iOS", "1", "m", std::nullopt}, .authToken = std::move(token),
                        .refreshToken = "r", .createdAt = *f.clock.now, .authTokenExpiresAt = PairedClient::kUnknownExpiry};
  };
  // One entry is sound. The second has a trailing space in key and token alike, and the third has
  // a valid key that differs from the token inside its client. Only the first may survive loading.
  PairingState state;
  state.clientsByAuthToken[good] = makeClient(good, "");
  state.clientsByAuthToken[other + " "] = makeClient(other + " ", "trailing space");
  state.clientsByAuthToken[other] = makeClient(BearerToken::generate(32), "mismatched");
  ASSERT_TRUE(f.persistence().save(state));

  // Separates loading from creation by an hour, which shows that the fresh 30 days run from
  // loadTime and not from createdAt.
  f.clock.advance(1h);
  const Date loadTime = *f.clock.now;
  auto store = f.store();
  ASSERT_EQ(runSync(store->pairedClientCount()), 1u);
  auto client = *runSync(store->validatedClient(good));
  EXPECT_EQ(client.deviceInfo.deviceName, "Unknown Device");
  EXPECT_EQ(client.authTokenExpiresAt, loadTime + 30 * kDay);
  f.clock.advance(30 * kDay + 1s);
  EXPECT_FALSE(runSync(store->isAuthorized(good))) << "it expires like any other client";
}

// ---- Two-step pairing

TEST(HostPairingStore, PairingSessions) {
  StoreFixture f;
  auto store = f.store({.codeGenerator = [] { return std::optional<std::string>("654321"); }});
  PairingStartRequest start{"pk", {"Phone", "iOS", "18", "iPhone", std::nullopt}};
  auto started = runSync(store->startPairingSession(start));
  EXPECT_EQ(started.pairingSessionID.size(), 22u);
  EXPECT_TRUE(started.codeRequired);
  auto summaries = runSync(store->pairingSessionSummaries());
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].code, "654321");

  // The session counterpart of pairFailure: a confirmation that succeeds is reported by
  // ADD_FAILURE, not by the value returned.
  auto confirmFailure = [&](PairingConfirmRequest confirm) {
    try {
      runSync(store->confirmPairingSession(confirm));
    } catch (const HostPairingError& error) {
      return error.errorCase();
    }
    ADD_FAILURE() << "confirmed";
    return HostPairingError::Case::sessionNotFound;
  };
  EXPECT_EQ(confirmFailure({"never-issued", "654321"}), HostPairingError::Case::sessionNotFound);
  // A wrong code for a known session differs from an unknown session, and the session remains open
  // for the right code on the next line.
  EXPECT_EQ(confirmFailure({started.pairingSessionID, "111111"}), HostPairingError::Case::invalidCode);
  auto confirmed = runSync(store->confirmPairingSession({started.pairingSessionID, "654-321"}));
  EXPECT_EQ(confirmed.expiresInSeconds, 2'592'000);
  // The key was given when the session started; confirming sends only the session ID and the code.
  EXPECT_EQ(runSync(store->validatedClient(confirmed.authToken))->clientPublicKey, "pk");

  // Five wrong codes end a session; so does age.
  auto guessed = runSync(store->startPairingSession(start));
  // The fifth failure still answers invalidCode. After it the session is gone, so even the right
  // code finds nothing and the device has to start over.
  for (int attempt = 0; attempt < 5; ++attempt) EXPECT_EQ(confirmFailure({guessed.pairingSessionID, "000000"}), HostPairingError::Case::invalidCode);
  EXPECT_EQ(confirmFailure({guessed.pairingSessionID, "654321"}), HostPairingError::Case::sessionNotFound);
  auto old = runSync(store->startPairingSession(start));
  // A session is over at exactly 600 s, whereas a plain pairing code still works at that age.
  f.clock.advance(600s);
  EXPECT_EQ(confirmFailure({old.pairingSessionID, "654321"}), HostPairingError::Case::sessionNotFound);

  runSync(store->setPairingEnabled(false));
  auto closed = runSync(store->startPairingSession(start));
  EXPECT_EQ(closed.pairingSessionID, "");
  EXPECT_FALSE(closed.codeRequired);
  EXPECT_TRUE(runSync(store->pairingSessionSummaries()).empty());
}

// ---- Tokens, roles and access

TEST(HostPairingStore, TokensAreTrimmedButNeverBent) {
  StoreFixture f;
  auto store = f.store();
  auto token = pairedToken(store);
  EXPECT_TRUE(runSync(store->isAuthorized(" " + token + "\n")));
  // Only whitespace at the ends is trimmed. A space in the middle makes the token invalid and is
  // not removed to repair it.
  EXPECT_FALSE(runSync(store->isAuthorized(token.substr(0, 10) + " " + token.substr(10))));
  EXPECT_FALSE(runSync(store->isAuthorized(token + "!")));
  EXPECT_FALSE(runSync(store->isAuthorized(std::string(300, 'a'))));
  EXPECT_FALSE(runSync(store->isAuthorized(std::nullopt)));
  // Well formed but never issued: a valid shape alone gives no access.
  EXPECT_FALSE(runSync(store->isAuthorized(BearerToken::generate(32))));
}

TEST(HostPairingStore, ExpirySlidesOnlyInsideTheRenewalWindow) {
  // The window is a quarter of the lifetime, at most 12 hours: the 30-day
  // default meets the cap, an 8-hour lifetime the fraction (a 2-hour window).
  struct Case {
    const char* name;
    std::chrono::seconds lifetime;
    std::chrono::seconds notYetRenewed;  // after pairing
    std::chrono::seconds thenRenewed;    // later still
  };
  // With 30 days the window opens at 29 days 12 h: 29 days is too early, and 13 h later is inside
  // it. With 8 hours it opens at 6 h: 5 h is too early, and 90 min later, at 6 h 30 min, is
  // inside.
  const Case cases[] = {
      {"30 days, capped window", 30 * kDay, 29 * kDay, 13h},
      {"8 hours, quarter window", 8h, 5h, 90min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    // A function rather than one value, because each store takes its options by move. The reopened
    // store below gets the same lifetime this way.
    auto options = [&] {
      return HostPairingStore::Options{.authTokenTTL = std::chrono::duration<double>(c.lifetime).count()};
    };
    auto store = f.store(options());
    const Date pairedAt = *f.clock.now;
    auto token = pairedToken(store);
    const int savesAfterPairing = f.saves;

    f.clock.advance(c.notYetRenewed);
    EXPECT_EQ(runSync(store->validatedClient(token))->authTokenExpiresAt, pairedAt + c.lifetime);
    EXPECT_EQ(f.saves, savesAfterPairing);

    f.clock.advance(c.thenRenewed);
    const Date renewedAt = *f.clock.now;
    // Validating is itself what renews: the new expiry is a full lifetime from now, not from the
    // old expiry.
    EXPECT_EQ(runSync(store->validatedClient(token))->authTokenExpiresAt, renewedAt + c.lifetime);
    EXPECT_EQ(f.saves, savesAfterPairing + 1);
    // The client now has its whole lifetime left and is outside the window again, so a repeated
    // check changes and saves nothing.
    EXPECT_EQ(runSync(store->validatedClient(token))->authTokenExpiresAt, renewedAt + c.lifetime);
    EXPECT_EQ(f.saves, savesAfterPairing + 1) << "written once";
    EXPECT_EQ(runSync(f.store(options())->validatedClient(token))->authTokenExpiresAt, renewedAt + c.lifetime);
  }
}

TEST(HostPairingStore, AClientAtItsExpiryIsExpired) {
  StoreFixture f;
  auto store = f.store();
  auto token = pairedToken(store);
  // The expiry instant itself already counts as expired, and the client also drops out of the
  // count.
  f.clock.advance(30 * kDay);
  EXPECT_FALSE(runSync(store->isAuthorized(token)));
  EXPECT_EQ(runSync(store->pairedClientCount()), 0u);
}

TEST(HostPairingStore, RolesAndSimulatorAccessDecideTheRights) {
  StoreFixture f;
  auto store = f.store();
  auto viewer = pairedToken(store);
  auto controller = pairedToken(store);
  auto admin = pairedToken(store);
  // Pairing gives the controller role, so only the other two need changing. Roles are set by
  // client ID, which clientID derives from the token.
  ASSERT_TRUE(runSync(store->setRole(HostClientRole::viewer, clientID(viewer))));
  ASSERT_TRUE(runSync(store->setRole(HostClientRole::admin, clientID(admin))));

  struct Case {
    const char* name;
    std::string token;
    bool stream, control, admin;
  };
  for (const auto& c : std::vector<Case>{
           {"viewer", viewer, true, false, false},
           {"controller", controller, true, true, false},
           {"admin", admin, true, true, true},
           {"stranger", BearerToken::generate(32), false, false, false},
       }) {
    EXPECT_EQ(runSync(store->canStream(c.token, "SIM")), c.stream) << c.name;
    EXPECT_EQ(runSync(store->canControl(c.token, "SIM")), c.control) << c.name;
    EXPECT_EQ(runSync(store->isAdmin(c.token)), c.admin) << c.name;
  }

  // The limit per simulator applies on top of the role, so even an admin loses control of this
  // one.
  runSync(store->setSimulatorAccess({.streamAllowed = true, .controlAllowed = false}, "SIM"));
  EXPECT_FALSE(runSync(store->canControl(admin, "SIM")));
  EXPECT_TRUE(runSync(store->canControl(admin, "sim"))) << "UDIDs are exact keys";
  EXPECT_TRUE(runSync(store->canStream(admin, "SIM")));
  runSync(store->setSimulatorAccess({.streamAllowed = false, .controlAllowed = true}, "SIM"));
  EXPECT_FALSE(runSync(store->canStream(controller, "SIM")));
  // A simulator without an entry allows both, so access only ever narrows where the owner has set
  // it.
  EXPECT_EQ(runSync(store->simulatorAccess("never set")), (HostSimulatorAccess{true, true}));
  EXPECT_EQ(runSync(f.store()->simulatorAccess("SIM")), (HostSimulatorAccess{false, true})) << "saved";
}

TEST(HostPairingStore, TheOwnerNamesClientsByTheirIdNeverByToken) {
  StoreFixture f;
  auto store = f.store();
  auto first = pairedToken(store);
  // Gives the two clients different creation times, so newest first has one definite order.
  f.clock.advance(1s);
  auto second = pairedToken(store);
  auto summaries = runSync(store->pairedClientSummaries());
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].id, clientID(second)) << "newest first";
  EXPECT_EQ(summaries[1].id, clientID(first));
  for (const auto& summary : summaries) {
    EXPECT_NE(summary.id, first);
    EXPECT_NE(summary.id, second);
    EXPECT_EQ(summary.id.size(), 64u);
  }
  // The store's lookup by token and the free function must agree, or an ID from a summary would
  // not fit one derived from a token.
  EXPECT_EQ(runSync(store->clientID(first)), clientID(first));
  EXPECT_EQ(runSync(store->deviceName(first)), "Ana's iPad");

  EXPECT_FALSE(runSync(store->setRole(HostClientRole::admin, first))) << "a token is not an id";
  const int before = f.saves;
  EXPECT_TRUE(runSync(store->setRole(HostClientRole::controller, clientID(first))));
  EXPECT_EQ(f.saves, before + 1) << "saved even when the role did not change";

  EXPECT_TRUE(runSync(store->revoke(clientID(first))));
  // False tells the caller that no such client was left to remove.
  EXPECT_FALSE(runSync(store->revoke(clientID(first))));
  EXPECT_FALSE(runSync(store->isAuthorized(first)));

  // Past the 30-day lifetime a role change is refused as well, so it cannot bring an expired
  // client back.
  f.clock.advance(31 * kDay);
  EXPECT_FALSE(runSync(store->setRole(HostClientRole::admin, clientID(second))));
  EXPECT_TRUE(runSync(store->pairedClientSummaries()).empty());
}

}  // namespace
}  // namespace tessaran
