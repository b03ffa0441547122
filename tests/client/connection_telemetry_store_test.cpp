/*
 * Exercises a store that counts connection events in memory and mirrors them to a versioned JSON
 * file. Tests record events through runSync, then compare the snapshot, the file or the logged
 * warnings. The store reads its file on first use, not when created, so a test can still write the
 * file after makeStore() but must do so before the first call. After that the counts in memory
 * lead, and each event writes them out again. The fixture gives every test its own folder, clock
 * and log capture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "client/client_store_file.h"
#include "client/connection_telemetry_store.h"
#include "support/client_test_support.h"
#include "support/run_sync.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::runSync;
using Snapshot = ConnectionTelemetryStore::Snapshot;
using State = ConnectionTelemetryStore::State;

class ConnectionTelemetryStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder / "connection-metrics-v1.json"; }
  std::shared_ptr<ConnectionTelemetryStore> makeStore() {
    return ConnectionTelemetryStore::create(testing::testContext().get_executor(), file(), clock.source());
  }
  Snapshot snapshot() { return runSync(store->snapshot()); }
  // Parses the file afresh on each call, so it shows what is on disk rather than what the store
  // holds.
  nlohmann::json fileJSON() const { return nlohmann::json::parse(testing::readText(file())); }
  void writeFile(const std::string& text) const { testing::writeText(file(), text); }

  testing::LogCapture logs;
  testing::TempFolder folder;
  testing::FakeWallClock clock;
  // Must stay the last member: makeStore() uses the folder and the clock, which have to exist by
  // then.
  std::shared_ptr<ConnectionTelemetryStore> store = makeStore();
};

TEST_F(ConnectionTelemetryStoreTest, FreshStoreReadsEmptyAndWritesNothing) {
  EXPECT_EQ(snapshot(), Snapshot{});
  EXPECT_EQ(snapshot().updatedAt, kDistantPast);
  // Reading alone must not create the file, and a missing file is a normal start without a
  // warning.
  EXPECT_FALSE(files::pathExists(file()));
  EXPECT_TRUE(connectionWarnings(logs).empty());
}

TEST_F(ConnectionTelemetryStoreTest, RequestsCountAndOnlyUsableTimesAreSampled) {
  // Zero, negative, infinite and NaN times still count as requests but add no sample. A single NaN
  // or infinity in the sum would spoil the mean for good.
  for (double unusable : {0.0, -3.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    runSync(store->recordRequest(true, unusable));
  }
  EXPECT_EQ(snapshot().requestSuccessCount, 4);
  // With no samples the mean reads 0 instead of dividing by zero.
  EXPECT_EQ(snapshot().meanTTFBMs, 0);

  runSync(store->recordRequest(true, 10));
  // A failed request's time is sampled too: (10 + 20) / 2 gives the mean of 15 below.
  runSync(store->recordRequest(false, 20));
  const auto readOut = snapshot();
  EXPECT_EQ(readOut.requestSuccessCount, 5);
  EXPECT_EQ(readOut.requestFailureCount, 1);
  EXPECT_EQ(readOut.meanTTFBMs, 15);
  EXPECT_EQ(readOut.updatedAt, clock.now());

  // Every event rewrites the file at once.
  const auto state = fileJSON()["state"];
  EXPECT_EQ(fileJSON()["version"], 1);
  // The file holds the sum and the sample count, not the mean, so averaging can go on after a
  // restart.
  EXPECT_EQ(state["totalTTFBMs"], 30.0);
  EXPECT_EQ(state["ttfbSamples"], 2);
  // A field added to or removed from the stored state changes this count.
  EXPECT_EQ(state.size(), 15u);
}

TEST_F(ConnectionTelemetryStoreTest, RacesFailoversAndTransitions) {
  // A race without a winner raises raceCount only; the next one, with an endpoint, raises
  // raceWinCount as well.
  runSync(store->recordRace(std::nullopt));
  runSync(store->recordRace("https://10.0.0.5:4280"));
  runSync(store->recordFailover());
  runSync(store->recordPathTransition());
  // Returns without being awaited and leaves its work queued on the executor. Together with the
  // recorded transition it makes two.
  store->notePathTransition();
  const auto readOut = snapshot();  // runs after the queued transition
  EXPECT_EQ(readOut.raceCount, 2);
  EXPECT_EQ(readOut.raceWinCount, 1);
  EXPECT_EQ(readOut.failoverCount, 1);
  EXPECT_EQ(readOut.pathTransitionCount, 2);
}

TEST_F(ConnectionTelemetryStoreTest, RecoveryMediansAndSamples) {
  // Given unsorted on purpose. Sorted, 1, 3, 5 has the middle value 3, while the even set 1, 2, 3,
  // 4 averages its middle two to 2.5.
  for (double latency : {5.0, 1.0, 3.0}) runSync(store->recordRecovery("socket", true, latency));
  for (double latency : {4.0, 1.0, 3.0, 2.0}) runSync(store->recordRecovery("http", true, latency));
  runSync(store->recordRecovery("http", false, 100.0));  // a failure adds no sample
  // Without a latency the mode gets attempt and success counts but no entry among the medians.
  runSync(store->recordRecovery("quiet", true, std::nullopt));
  const auto readOut = snapshot();
  EXPECT_EQ(readOut.recoveryMedianMsByMode, (std::map<std::string, double>{{"http", 2.5}, {"socket", 3}}));
  EXPECT_EQ(readOut.recoveryAttemptCountByMode, (std::map<std::string, std::int64_t>{{"http", 5}, {"quiet", 1}, {"socket", 3}}));
  EXPECT_EQ(readOut.recoverySuccessCountByMode, (std::map<std::string, std::int64_t>{{"http", 4}, {"quiet", 1}, {"socket", 3}}));
}

TEST_F(ConnectionTelemetryStoreTest, KeepsTheNewest200SamplesPerMode) {
  // One more than the cap: sample 1 is dropped, and 2 to 201 remain in the order they arrived.
  for (int i = 1; i <= 201; ++i) runSync(store->recordRecovery("m", true, i));
  const auto samples = fileJSON()["state"]["recoveryLatenciesMsByMode"]["m"];
  ASSERT_EQ(samples.size(), 200u);
  EXPECT_EQ(samples.front(), 2.0);
  EXPECT_EQ(samples.back(), 201.0);
}

TEST_F(ConnectionTelemetryStoreTest, ModesBeyondTheCapGoByAttemptsThenKey) {
  for (int i = 0; i < 64; ++i) {
    char mode[8];
    // Zero padding makes text order match number order, so m63 sorts last among these modes.
    std::snprintf(mode, sizeof mode, "m%02d", i);
    runSync(store->recordRecovery(mode, true, 1.0));
  }
  runSync(store->recordRecovery("m00", false, std::nullopt));  // m00 has two attempts now

  // A new mode that sorts after every other goes again at once.
  runSync(store->recordRecovery("zz", true, 5.0));
  auto readOut = snapshot();
  EXPECT_EQ(readOut.recoveryAttemptCountByMode.size(), 64u);
  EXPECT_FALSE(readOut.recoveryAttemptCountByMode.contains("zz"));

  // One that sorts first stays, and the last count-1 mode goes with all it had.
  runSync(store->recordRecovery("a", true, 5.0));
  readOut = snapshot();
  EXPECT_EQ(readOut.recoveryAttemptCountByMode.size(), 64u);
  EXPECT_TRUE(readOut.recoveryAttemptCountByMode.contains("a"));
  EXPECT_TRUE(readOut.recoveryAttemptCountByMode.contains("m00"));
  EXPECT_FALSE(readOut.recoveryAttemptCountByMode.contains("m63"));
  // The attempt, success and latency maps are pruned together; otherwise a dropped mode would
  // leave a success count or median without attempts.
  EXPECT_FALSE(readOut.recoverySuccessCountByMode.contains("m63"));
  EXPECT_FALSE(readOut.recoveryMedianMsByMode.contains("m63"));
}

TEST_F(ConnectionTelemetryStoreTest, SwitchBucketsAreCappedButTheTotalCountsEverySwitch) {
  // 33 phases against a cap of 32: with one switch each, the last key, p32, goes. The reason
  // bucket reaches 33, as does the total, so the total can't be a sum over the phase buckets.
  for (int i = 0; i < 33; ++i) {
    char phase[8];
    std::snprintf(phase, sizeof phase, "p%02d", i);
    runSync(store->recordEndpointSwitch(phase, "race_winner"));
  }
  const auto readOut = snapshot();
  EXPECT_EQ(readOut.endpointSwitchCountByPhase.size(), 32u);
  EXPECT_FALSE(readOut.endpointSwitchCountByPhase.contains("p32"));
  EXPECT_EQ(readOut.endpointSwitchCountByReason, (std::map<std::string, std::int64_t>{{"race_winner", 33}}));
  EXPECT_EQ(readOut.endpointSwitchCount, 33);
}

TEST(TopKeys, OrdersByCountThenKey) {
  const std::map<std::string, std::int64_t> counts{{"b", 1}, {"a", 1}, {"c", 5}, {"d", 2}};
  // Highest count first: c with 5, d with 2, and then "a" before "b" because they tie at 1. A
  // limit above the number of keys returns them all.
  EXPECT_THAT(topKeys(counts, 3), ElementsAre("c", "d", "a"));
  EXPECT_THAT(topKeys(counts, 10), ElementsAre("c", "d", "a", "b"));
  EXPECT_TRUE(topKeys(counts, 0).empty());
}

TEST_F(ConnectionTelemetryStoreTest, LoadRepairsImplausibleValues) {
  // One hour ahead of the store's clock, so the loaded update time is one that can't have happened
  // yet.
  const double future = secondsSinceReferenceDate(clock.now() + 1h);
  writeFile(R"({"version":1,"state":{"raceCount":5,"raceWinCount":7,"failoverCount":-4,"totalTTFBMs":100,)"
            R"("ttfbSamples":0,"updatedAt":)" + std::to_string(future) +
            R"(,"recoveryAttemptCountByMode":{"a":2,"b":0},"recoverySuccessCountByMode":{"a":9,"c":3},)"
            R"("recoveryLatenciesMsByMode":{"a":[-1,5,null],"c":[4],"d":[]},"endpointSwitchCount":1,)"
            R"("endpointSwitchCountByPhase":{"x":2,"y":-1},"unknownKey":true}})");
  // A sample that is null fails the read as a whole; drop it and try again.
  EXPECT_EQ(snapshot(), Snapshot{});
  EXPECT_EQ(connectionWarnings(logs).size(), 1u);

  // A store tries its file only once, so the corrected text needs a new store to read it.
  store = makeStore();
  writeFile(R"({"version":1,"state":{"raceCount":5,"raceWinCount":7,"failoverCount":-4,"totalTTFBMs":100,)"
            R"("ttfbSamples":0,"updatedAt":)" + std::to_string(future) +
            R"(,"recoveryAttemptCountByMode":{"a":2,"b":0},"recoverySuccessCountByMode":{"a":9,"c":3},)"
            R"("recoveryLatenciesMsByMode":{"a":[-1,5],"c":[4],"d":[]},"endpointSwitchCount":1,)"
            R"("endpointSwitchCountByPhase":{"x":2,"y":-1},"unknownKey":true}})");
  const auto readOut = snapshot();
  EXPECT_EQ(readOut.raceCount, 5);
  // Wins can't exceed races, so 7 is cut to 5. The negative failover count becomes 0, and a total
  // of 100 with no samples gives a mean of 0.
  EXPECT_EQ(readOut.raceWinCount, 5);
  EXPECT_EQ(readOut.failoverCount, 0);
  EXPECT_EQ(readOut.meanTTFBMs, 0);
  // A time in the future is pulled back to now.
  EXPECT_EQ(readOut.updatedAt, clock.now());
  // The attempt map decides which modes exist: "b" with 0 attempts goes, and "c", which has
  // successes and a latency but no attempts, goes from the other maps too.
  EXPECT_EQ(readOut.recoveryAttemptCountByMode, (std::map<std::string, std::int64_t>{{"a", 2}}));
  // Nine successes are cut to the two attempts.
  EXPECT_EQ(readOut.recoverySuccessCountByMode, (std::map<std::string, std::int64_t>{{"a", 2}}));
  // The -1 sample is dropped, leaving 5 as the only one and so the median.
  EXPECT_EQ(readOut.recoveryMedianMsByMode, (std::map<std::string, double>{{"a", 5}}));
  EXPECT_EQ(readOut.endpointSwitchCountByPhase, (std::map<std::string, std::int64_t>{{"x", 2}}));
  // The stored total of 1 is raised to the 2 switches that the phase buckets hold; the negative
  // bucket "y" is gone by then.
  EXPECT_EQ(readOut.endpointSwitchCount, 2);
}

TEST_F(ConnectionTelemetryStoreTest, EmptyStateObjectLoadsAsEmpty) {
  // Keys absent from the state take their defaults, so a file with fewer fields still loads
  // without a warning.
  writeFile(R"({"version":1,"state":{}})");
  EXPECT_EQ(snapshot(), Snapshot{});
  EXPECT_TRUE(connectionWarnings(logs).empty());
}

TEST_F(ConnectionTelemetryStoreTest, OtherVersionIsKeptAsideAndReplaced) {
  const std::string newer = R"({"version":2,"state":{"raceCount":40}})";
  writeFile(newer);
  // The count of 40 is not taken over: a file of another version is not interpreted at all.
  EXPECT_EQ(snapshot().raceCount, 0);
  EXPECT_THAT(connectionWarnings(logs),
              ElementsAre("telemetry load unsupported_version file=connection-metrics-v1.json version=2 expected=1"));

  runSync(store->recordFailover());
  EXPECT_EQ(fileJSON()["version"], 1);
  EXPECT_EQ(fileJSON()["state"]["raceCount"], 0);
  EXPECT_EQ(fileJSON()["state"]["failoverCount"], 1);
  // Once the new file has been written, the old text still exists under this name, byte for byte,
  // so data from another version isn't lost.
  EXPECT_EQ(testing::readText(folder / "connection-metrics-v1.json.unreadable"), newer);
}

TEST_F(ConnectionTelemetryStoreTest, UndecodableFileIsLoggedOnceAndNotReadAgain) {
  writeFile("not json");
  EXPECT_EQ(snapshot(), Snapshot{});
  runSync(store->recordFailover());
  EXPECT_EQ(snapshot().failoverCount, 1);
  // The failed load is followed by a write and a second snapshot, yet there is one warning: the
  // load isn't tried again.
  const auto warnings = connectionWarnings(logs);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("telemetry load decode_failed file=connection-metrics-v1.json error="));

  // No version, no state, and text where a number belongs. Unlike an absent counter, each of these
  // makes the whole file unusable, and the store starts empty.
  for (const char* wrongShape : {R"({"state":{}})", R"({"version":1})", R"({"version":1,"state":{"raceCount":"1"}})"}) {
    store = makeStore();
    writeFile(wrongShape);
    EXPECT_EQ(snapshot(), Snapshot{}) << wrongShape;
  }
}

TEST_F(ConnectionTelemetryStoreTest, UnreadableFileIsLogged) {
  // The path exists but can't be read as a file, which gives read_failed rather than the silent
  // start of a missing file.
  std::filesystem::create_directory(file());  // a folder where the file should be
  EXPECT_EQ(snapshot(), Snapshot{});
  const auto warnings = connectionWarnings(logs);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("telemetry load read_failed file=connection-metrics-v1.json error="));
  EXPECT_THAT(warnings[0], HasSubstr("#"));
}

TEST_F(ConnectionTelemetryStoreTest, WriteFailuresAreLoggedPerEventAndCountsKeepGrowing) {
  const auto blocked = folder / "blocked";
  // The store's parent path is a regular file, so no file can be created below it and every write
  // fails.
  testing::writeText(blocked, "a file where the folder should be");
  store = ConnectionTelemetryStore::create(testing::testContext().get_executor(), blocked / "connection-metrics-v1.json",
                                           clock.source());
  runSync(store->recordFailover());
  runSync(store->recordFailover());
  EXPECT_EQ(snapshot().failoverCount, 2);
  const auto warnings = connectionWarnings(logs);
  // One warning for each of the two events, while the snapshot keeps counting from memory.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_THAT(warnings[0], HasSubstr("telemetry persist write_failed file=connection-metrics-v1.json error="));
}

TEST_F(ConnectionTelemetryStoreTest, AFolderThatIsALinkIsRefused) {
  const auto elsewhere = folder / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  // The link leads to a real, empty folder, so an ordinary write would follow it and succeed. That
  // folder staying empty shows that the write was refused.
  std::filesystem::create_directory_symlink(elsewhere, folder / "link");
  store = ConnectionTelemetryStore::create(testing::testContext().get_executor(),
                                           storeFileURL(ConnectionTelemetryStore::kFileName, folder / "link"),
                                           clock.source());
  runSync(store->recordFailover());
  EXPECT_EQ(connectionWarnings(logs).size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(ConnectionTelemetryStoreTest, ResetForgetsEverythingAndTheOldFile) {
  runSync(store->recordFailover());
  runSync(store->recordRace(std::nullopt));
  runSync(store->reset());
  // Reset removes the file as well as the counts; if it stayed, a later store would load the old
  // numbers.
  EXPECT_FALSE(files::pathExists(file()));
  EXPECT_EQ(snapshot(), Snapshot{});
  runSync(store->recordRequest(true, 1));
  // The first event after the reset writes a file from the cleared state, without the earlier
  // race.
  EXPECT_EQ(fileJSON()["state"]["raceCount"], 0);
  EXPECT_EQ(fileJSON()["state"]["requestSuccessCount"], 1);
}

TEST_F(ConnectionTelemetryStoreTest, ResetOfAFreshStoreNeverReadsTheFile) {
  writeFile(R"({"version":1,"state":{"raceCount":3}})");
  // Reset comes before the first load here and has to stand in for it, or the next snapshot would
  // bring back the 3 races.
  runSync(store->reset());
  EXPECT_EQ(snapshot().raceCount, 0);
}

TEST_F(ConnectionTelemetryStoreTest, StateSurvivesANewStore) {
  runSync(store->recordEndpointSwitch("endpoint_selection", "sticky_preference"));
  runSync(store->recordRecovery("socket", true, 12.5));
  const auto before = snapshot();
  // The new store has nothing in memory, so its snapshot can only come from the file that the
  // earlier events wrote.
  store = makeStore();
  EXPECT_EQ(snapshot(), before);
}

TEST(ConnectionTelemetrySnapshot, JSONRoundTripNeedsEveryKey) {
  Snapshot snapshot;
  snapshot.raceCount = 3;
  snapshot.recoveryMedianMsByMode = {{"m", 2.5}};
  // Put through storableDate first, so that the date compares equal after encoding and decoding.
  snapshot.updatedAt = storableDate(Date(std::chrono::seconds(1'800'000'000)));
  const auto text = json::encodeText(snapshot);
  EXPECT_EQ(json::decodeText<Snapshot>(text), snapshot);

  auto document = nlohmann::json::parse(text);
  // Decoding a snapshot is stricter than loading the store's state: a single missing key throws
  // instead of taking a default.
  document.erase("meanTTFBMs");
  EXPECT_THROW(json::decode<Snapshot>(document), json::DecodingError);
}

}  // namespace
}  // namespace tessaran
