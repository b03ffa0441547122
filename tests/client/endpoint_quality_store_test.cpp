/*
 * Checks a store that remembers, by host, endpoint and path class, how connection attempts went,
 * and uses that to order candidates and to stick with one. Attempts and races update entries in
 * memory and are written to a JSON file, which a store reads only when an operation first needs
 * it. Ranking scores the candidates, lowest first, from position, latency, successes and failures,
 * while the sticky choice takes the short-lived hot preference or else the fastest eligible
 * candidate. Ages come from the fake clock, so breakers, windows and stale entries are tested to
 * the exact instant.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/client_store_file.h"
#include "client/endpoint_quality_store.h"
#include "support/client_test_support.h"
#include "support/endpoint_test_support.h"
#include "support/run_sync.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::keysOf;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::runSync;
using Entry = EndpointQualityStore::Entry;
using Key = EndpointQualityStore::StorageKey;
using Scheme = HostEndpoint::Scheme;
constexpr auto kWifi = EndpointPathClass::wifi;

// Sets both flags from one argument, since a tailnet DNS name is also a tailnet host.
HostEndpointCandidate qualityCandidate(std::string host, bool isTailnetDNS = false) {
  HostEndpoint endpoint{std::move(host), 4280, Scheme::https};
  return HostEndpointCandidate{.endpoint = endpoint,
                               .key = endpointKey(endpoint),
                               .isTailnet = isTailnetDNS,
                               .isTailnetDNS = isTailnetDNS};
}

class EndpointQualityStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder / "endpoint-quality-v1.json"; }
  std::shared_ptr<EndpointQualityStore> makeStore() {
    return EndpointQualityStore::create(testing::testContext().get_executor(), file(), clock.source());
  }
  // Fails the test when there is no entry, but returns a default one so that the remaining checks
  // still run.
  Entry entryOf(const HostEndpointCandidate& c, EndpointPathClass pathClass = kWifi) {
    auto found = runSync(store->entry(Key{"H", c.key, pathClass}));
    EXPECT_TRUE(found.has_value()) << c.key;
    return found.value_or(Entry{});
  }
  void succeed(const HostEndpointCandidate& c, double latency, EndpointPathClass pathClass = kWifi) {
    runSync(store->recordAttemptSuccess(c, "H", pathClass, latency));
  }
  // The defaults describe a failure that is no time-out and brings no latency, which leaves the
  // average alone.
  void fail(const HostEndpointCandidate& c, bool timedOut = false, std::optional<double> latency = std::nullopt) {
    runSync(store->recordAttemptFailure(c, "H", kWifi, timedOut, latency));
  }
  std::vector<std::string> rank(const std::vector<HostEndpointCandidate>& candidates) {
    return keysOf(runSync(store->rankCandidates(candidates, "H", kWifi)));
  }
  std::optional<std::string> sticky(const std::vector<HostEndpointCandidate>& candidates,
                                    std::chrono::nanoseconds maxAge = 15s) {
    auto chosen = runSync(store->stickyCandidate(candidates, "H", kWifi, maxAge));
    if (!chosen) return std::nullopt;
    return chosen->key;
  }
  // Parses the file afresh at each call, so it shows what was last written, not what the store
  // holds in memory.
  nlohmann::json fileJSON() const { return nlohmann::json::parse(testing::readText(file())); }
  double seconds(Date date) const { return secondsSinceReferenceDate(date); }

  testing::LogCapture logs;
  testing::TempFolder folder;
  testing::FakeWallClock clock;
  std::shared_ptr<EndpointQualityStore> store = makeStore();
  const HostEndpointCandidate a = qualityCandidate("10.0.0.1");
  const HostEndpointCandidate b = qualityCandidate("10.0.0.2");
  const HostEndpointCandidate c = qualityCandidate("10.0.0.3");
};

// ---- Recording

TEST_F(EndpointQualityStoreTest, FirstSuccessSetsTheEntryAndAHotPreference) {
  succeed(a, 120);
  const Entry entry = entryOf(a);
  EXPECT_EQ(entry.successCount, 1);
  EXPECT_EQ(entry.consecutiveFailures, 0);
  EXPECT_EQ(entry.ewmaLatencyMs, 120);
  EXPECT_EQ(entry.lastSuccessAt, clock.now());
  EXPECT_EQ(entry.updatedAt, clock.now());
  EXPECT_EQ(entry.breakerUntil, std::nullopt);
  EXPECT_EQ(runSync(store->hotPreference({"H", kWifi})),
            (EndpointQualityStore::HotPreference{a.key, clock.now() + 15s}));

  succeed(a, 220);
  // The new average is 0.65 * 120 + 0.35 * 220 = 78 + 77 = 155.
  EXPECT_DOUBLE_EQ(*entryOf(a).ewmaLatencyMs, 155);
  // A latency of 0 is no usable measurement: the success counts, the average stays.
  succeed(a, 0);
  EXPECT_EQ(entryOf(a).successCount, 3);
  EXPECT_DOUBLE_EQ(*entryOf(a).ewmaLatencyMs, 155);
}

TEST_F(EndpointQualityStoreTest, UnusableLatencyLeavesNoAverage) {
  succeed(a, -5);
  EXPECT_EQ(entryOf(a).ewmaLatencyMs, std::nullopt);
  EXPECT_EQ(entryOf(a).successCount, 1);
}

TEST_F(EndpointQualityStoreTest, BreakerOpensFromTheSecondConsecutiveFailure) {
  const Date start = clock.now();
  std::vector<std::optional<Date>> breakers;
  for (int i = 0; i < 6; ++i) {
    fail(a);
    breakers.push_back(entryOf(a).breakerUntil);
    // Failure number i + 1 falls i seconds after the start, which is the first term in the sums
    // below.
    clock.advance(1s);
  }
  // One failure opens nothing. From the second on, the breaker runs from the latest failure and
  // lasts 5 s longer for each one in a row, up to 20 s: the fifth failure reaches that limit and
  // the sixth stays there.
  EXPECT_EQ(breakers[0], std::nullopt);
  EXPECT_EQ(breakers[1], start + 1s + 5s);
  EXPECT_EQ(breakers[2], start + 2s + 10s);
  EXPECT_EQ(breakers[3], start + 3s + 15s);
  EXPECT_EQ(breakers[4], start + 4s + 20s);
  EXPECT_EQ(breakers[5], start + 5s + 20s);
  EXPECT_EQ(entryOf(a).ewmaLatencyMs, std::nullopt);
  EXPECT_EQ(entryOf(a).consecutiveFailures, 6);
}

TEST_F(EndpointQualityStoreTest, SuccessClosesTheBreakerAndKeepsFailureHistory) {
  fail(a);
  fail(a);
  // The first latency starts the average even though the attempt failed, so the success below is
  // blended with 300: 195 + 35 = 230.
  fail(a, true, 300);
  const Date failedAt = clock.now();
  clock.advance(2s);
  succeed(a, 100);
  const Entry entry = entryOf(a);
  EXPECT_EQ(entry.consecutiveFailures, 0);
  EXPECT_EQ(entry.breakerUntil, std::nullopt);
  EXPECT_EQ(entry.failureCount, 3);
  EXPECT_EQ(entry.timeoutCount, 1);
  EXPECT_EQ(entry.lastFailureAt, failedAt);
  EXPECT_DOUBLE_EQ(*entry.ewmaLatencyMs, 0.65 * 300 + 0.35 * 100);
}

TEST_F(EndpointQualityStoreTest, FailureLeavesTheHotPreferenceInPlace) {
  succeed(a, 50);
  // The clock has not moved, so the failure has the same time as the success; that is already
  // enough to make the candidate ineligible.
  fail(a);
  EXPECT_TRUE(runSync(store->hotPreference({"H", kWifi})).has_value());
  EXPECT_EQ(sticky({a}), std::nullopt);  // refused: it failed since
}

TEST_F(EndpointQualityStoreTest, RaceRecordsEveryObservationAndPrefersTheWinner) {
  // An observation gives key, success, latency and time-out. c is faster at 60 ms, but b becomes
  // the hot preference as the first success in the list, so the order of the observations matters.
  runSync(store->recordRace({{a.key, false, 220, true}, {b.key, true, 80, false}, {c.key, true, 60, false}}, "H", kWifi));
  EXPECT_EQ(entryOf(a).timeoutCount, 1);
  EXPECT_EQ(entryOf(a).ewmaLatencyMs, 220);
  EXPECT_EQ(entryOf(b).successCount, 1);
  EXPECT_EQ(entryOf(c).successCount, 1);
  EXPECT_EQ(runSync(store->hotPreference({"H", kWifi}))->endpointKey, b.key);
  EXPECT_EQ(fileJSON()["entries"].size(), 3u);
}

TEST_F(EndpointQualityStoreTest, EmptyRaceChangesAndWritesNothing) {
  runSync(store->recordRace({}, "H", kWifi));
  EXPECT_EQ(runSync(store->entryCount()), 0u);
  EXPECT_FALSE(files::pathExists(file()));
}

TEST_F(EndpointQualityStoreTest, EntriesBeyondTheCapLoseTheLeastRecentlyUpdated) {
  // 10000 entries written straight into the file, all one second old.
  nlohmann::json entries = nlohmann::json::array();
  const double updated = seconds(clock.now() - 1s);
  for (int i = 0; i < 10000; ++i) {
    char host[16];
    // Zero-padded, so the text order of the hosts is their numeric order and h00000 sorts first.
    std::snprintf(host, sizeof host, "h%05d", i);
    entries.push_back({{"hostID", host}, {"endpointKey", "k"}, {"pathClass", "wifi"},
                       {"entry", {{"successCount", 1}, {"failureCount", 0}, {"timeoutCount", 0},
                                  {"consecutiveFailures", 0}, {"updatedAt", updated}}}});
  }
  testing::writeText(file(), nlohmann::json({{"version", 1}, {"entries", entries}}).dump());
  // The fixture's store has not read the file yet; this success makes it load the 10000 entries
  // and then adds one more than the cap.
  succeed(a, 10);
  EXPECT_EQ(runSync(store->entryCount()), 10000u);
  // The loaded entries share one update time, so the tie falls to the first in key order and
  // h00000 is the one to go.
  EXPECT_FALSE(runSync(store->entry(Key{"h00000", "k", kWifi})).has_value());
  EXPECT_TRUE(runSync(store->entry(Key{"h00001", "k", kWifi})).has_value());
  EXPECT_EQ(fileJSON()["entries"].size(), 10000u);
}

// ---- Ranking

TEST_F(EndpointQualityStoreTest, FewerThanTwoCandidatesComeBackAsGiven) {
  fail(a);
  fail(a);
  EXPECT_THAT(rank({a}), ElementsAre(a.key));
  EXPECT_TRUE(rank({}).empty());
}

TEST_F(EndpointQualityStoreTest, WithoutStatisticsTheIncomingOrderHolds) {
  // Without an entry only the position counts, at 25 for each place: 0, 25 and 50.
  EXPECT_THAT(rank({c, a, b}), ElementsAre(c.key, a.key, b.key));
  const auto dns = qualityCandidate("mac.tail1.ts.net", true);
  EXPECT_THAT(rank({a, dns}), ElementsAre(a.key, dns.key));  // no bonus without an entry
}

TEST_F(EndpointQualityStoreTest, IdenticalStatisticsKeepTheEarlierFirst) {
  succeed(a, 40);
  succeed(b, 40);
  EXPECT_THAT(rank({b, a}), ElementsAre(b.key, a.key));
  EXPECT_THAT(rank({a, b}), ElementsAre(a.key, b.key));
}

TEST_F(EndpointQualityStoreTest, EqualScoresAreOrderedByKey) {
  // b at position 0 with one success at 55 ms scores 0 + 55 - 30 = 25, like a at position 1.
  const auto later = qualityCandidate("10.0.0.9");
  succeed(later, 55);
  // a has no entry, so it scores only the 25 for its place. The tie then goes to the smaller key,
  // which moves a ahead of the earlier candidate.
  EXPECT_THAT(rank({later, a}), ElementsAre(a.key, later.key));
}

TEST_F(EndpointQualityStoreTest, FailuresAndOpenBreakersSink) {
  succeed(a, 30);
  fail(b);
  fail(b);  // breaker open
  // a: 25 + 30 - 30 = 25; c (no statistics): 50; b: 4000 + 850 + 540.
  EXPECT_THAT(rank({b, a, c}), ElementsAre(a.key, c.key, b.key));

  // A breaker that ends exactly now no longer counts.
  clock.advance(5s);
  const Entry entry = entryOf(b);
  // The end of the breaker is exclusive, so at this instant the 4000 for an open breaker falls
  // away, while the 850 for a missing average and the 540 for two failures remain.
  EXPECT_EQ(entry.breakerUntil, clock.now());
  // b: 0 + 850 + 500 + 40 = 1390; c without statistics: 25.
  EXPECT_THAT(rank({b, c}), ElementsAre(c.key, b.key));
}

TEST_F(EndpointQualityStoreTest, SuccessBonusStopsAtTwelve) {
  // Without the limit a would earn 600 instead of 360 and win even from second place: 25 + 100 -
  // 600 = -475 against 100 - 360 = -260.
  for (int i = 0; i < 20; ++i) succeed(a, 100);
  for (int i = 0; i < 12; ++i) succeed(b, 100);
  // Equal scores (100 - 360 + position): the earlier stays ahead either way.
  EXPECT_THAT(rank({b, a}), ElementsAre(b.key, a.key));
  EXPECT_THAT(rank({a, b}), ElementsAre(a.key, b.key));
}

TEST_F(EndpointQualityStoreTest, TailnetDNSWithStatisticsEarnsItsBonus) {
  const auto dns = qualityCandidate("mac.tail1.ts.net", true);
  // a: 0 + 100 - 30 = 70; dns: 25 + 130 - 30 - 40 = 85.
  succeed(a, 100);
  succeed(dns, 130);
  EXPECT_THAT(rank({a, dns}), ElementsAre(a.key, dns.key));
  // dns: 25 + 110 - 30 - 40 = 65, ahead of a.
  runSync(store->recordAttemptSuccess(a, "H2", kWifi, 100));
  runSync(store->recordAttemptSuccess(dns, "H2", kWifi, 110));
  EXPECT_THAT(keysOf(runSync(store->rankCandidates({a, dns}, "H2", kWifi))), ElementsAre(dns.key, a.key));
}

TEST_F(EndpointQualityStoreTest, StaleEntriesAreIgnoredAndDropped) {
  succeed(b, 10);
  clock.advance(86401s);
  EXPECT_THAT(rank({a, b}), ElementsAre(a.key, b.key));
  EXPECT_EQ(runSync(store->entryCount()), 0u);
}

// ---- Sticky choice

TEST_F(EndpointQualityStoreTest, HotPreferenceWinsWhenEligible) {
  succeed(a, 10);
  clock.advance(1s);
  succeed(b, 90);  // the hot preference now names b
  clock.advance(3s);
  // a is faster, at 10 ms against 90, but the hot preference comes first.
  EXPECT_EQ(sticky({a, b}), b.key);

  fail(b);
  EXPECT_EQ(sticky({a, b}), a.key);  // b failed since: the fastest eligible one
}

TEST_F(EndpointQualityStoreTest, FallbackKeepsTheEarlierAmongEqualLatencies) {
  runSync(store->recordRace({{a.key, true, 0, false}, {b.key, true, 0, false}}, "H", EndpointPathClass::wired));
  // No hot preference on wifi; both eligible without an average (850 each).
  runSync(store->recordAttemptSuccess(b, "H", kWifi, 0));
  runSync(store->recordAttemptSuccess(a, "H", kWifi, 0));
  clock.advance(16s);  // the hot preference (a) has expired, the successes have not
  // The successes are 16 s old, which the default limit of 15 s would refuse. With equal latencies
  // the order of the list decides, although b was recorded before a.
  EXPECT_EQ(sticky({b, a}, 20s), b.key);
  EXPECT_EQ(sticky({a, b}, 20s), a.key);
}

TEST_F(EndpointQualityStoreTest, SuccessOlderThanMaxAgeIsNotSticky) {
  succeed(a, 10);
  EXPECT_EQ(sticky({a}, 0s), a.key);  // recorded at exactly this instant
  // An age equal to the limit was still accepted; 1 ms more is not.
  clock.advance(1ms);
  EXPECT_EQ(sticky({a}, 0s), std::nullopt);
  // Makes the age 15.001 s, past both the 15 s limit and the life of the hot preference.
  clock.advance(15s);
  EXPECT_EQ(sticky({a}, 15s), std::nullopt);
  EXPECT_FALSE(runSync(store->hotPreference({"H", kWifi})).has_value());  // expired and removed
  EXPECT_EQ(sticky({}, 15s), std::nullopt);
}

TEST_F(EndpointQualityStoreTest, RankingAndStickyNeverWrite) {
  EXPECT_THAT(rank({a, b}), ElementsAre(a.key, b.key));
  EXPECT_EQ(sticky({a, b}), std::nullopt);
  EXPECT_FALSE(files::pathExists(file()));
}

// ---- The file

TEST_F(EndpointQualityStoreTest, WrittenFileIsSortedCompactAndOmitsAbsentFields) {
  // Recorded in an order that differs from the written one: the file is sorted by host, then path
  // class text, then key, so G precedes H and "wifi" precedes "wired".
  runSync(store->recordAttemptSuccess(b, "H", EndpointPathClass::wired, 20));
  fail(a);
  // A latency of 0 leaves no average, which lets the first entry show that absent fields are left
  // out.
  runSync(store->recordAttemptSuccess(a, "G", kWifi, 0));
  const std::string text = testing::readText(file());
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  const auto document = nlohmann::json::parse(text);
  EXPECT_EQ(document["version"], 1);
  std::vector<std::string> order;
  for (const auto& element : document["entries"]) {
    order.push_back(element["hostID"].get<std::string>() + "|" + element["pathClass"].get<std::string>() + "|" +
                    element["endpointKey"].get<std::string>());
  }
  EXPECT_THAT(order, ElementsAre("G|wifi|" + a.key, "H|wifi|" + a.key, "H|wired|" + b.key));
  const auto& first = document["entries"][0]["entry"];
  EXPECT_FALSE(first.contains("ewmaLatencyMs"));
  EXPECT_FALSE(first.contains("lastFailureAt"));
  EXPECT_FALSE(first.contains("breakerUntil"));
  EXPECT_EQ(first["lastSuccessAt"], seconds(clock.now()));
  EXPECT_EQ(document["entries"][1]["entry"]["failureCount"], 1);
}

TEST_F(EndpointQualityStoreTest, NoFileMeansAnEmptyStoreAndNoLog) {
  EXPECT_THAT(rank({a, b}), ElementsAre(a.key, b.key));
  EXPECT_TRUE(connectionWarnings(logs).empty());
  succeed(a, 5);
  EXPECT_EQ(fileJSON()["entries"].size(), 1u);
}

TEST_F(EndpointQualityStoreTest, StatisticsSurviveANewStore) {
  succeed(a, 120);
  fail(b, true, 700);
  // The second failure opens a breaker, so the record carries an average, a time-out and a breaker
  // date when it is read back.
  fail(b);
  const Entry before = entryOf(b);
  store = makeStore();
  EXPECT_THAT(rank({b, a}), ElementsAre(a.key, b.key));  // loads
  EXPECT_EQ(entryOf(b), before);
  EXPECT_FALSE(runSync(store->hotPreference({"H", kWifi})).has_value());  // hot preferences are not kept
}

// Feeds the store hand-written records instead of recorded attempts, to test what loading accepts,
// drops and repairs.
class EndpointQualityFileTest : public EndpointQualityStoreTest {
 protected:
  // Loads a file of these elements (each {"hostID","endpointKey","pathClass","entry"}).
  void load(const nlohmann::json& elements, std::int64_t version = 1) {
    testing::writeText(file(), nlohmann::json({{"version", version}, {"entries", elements}}).dump());
    store = makeStore();
    rank({a, b});  // the first operation that needs the file
  }
  // Starts from a complete record dated 10 s ago and lays the given fields over it, so a test
  // names only what it is about.
  nlohmann::json element(std::string endpointKey, nlohmann::json entry, std::string pathClass = "wifi",
                         std::string hostID = "H") const {
    nlohmann::json full{{"successCount", 1}, {"failureCount", 0}, {"timeoutCount", 0}, {"consecutiveFailures", 0},
                        {"updatedAt", seconds(clock.now() - 10s)}};
    // An argument of {} arrives as a null value, which update would reject with an exception, so
    // it leaves the defaults as they are.
    if (entry.is_object()) full.update(entry);
    return {{"hostID", hostID}, {"endpointKey", endpointKey}, {"pathClass", pathClass}, {"entry", full}};
  }
};

TEST_F(EndpointQualityFileTest, OtherVersionIsNotLoadedAndGetsOverwritten) {
  load(nlohmann::json::array({element(a.key, {})}), 2);
  EXPECT_EQ(runSync(store->entryCount()), 0u);
  EXPECT_THAT(connectionWarnings(logs), ElementsAre("endpoint_quality load unsupported_version file=endpoint-quality-v1.json "
                                           "version=2 expected=1"));
  // The first write replaces the file of the other version, and a file with the ending .unreadable
  // must then lie beside it.
  succeed(b, 5);
  EXPECT_EQ(fileJSON()["version"], 1);
  EXPECT_EQ(fileJSON()["entries"].size(), 1u);
  EXPECT_TRUE(files::pathExists(folder / "endpoint-quality-v1.json.unreadable"));
}

TEST_F(EndpointQualityFileTest, NotJSONIsLoggedOnceAndNotRetried) {
  // The fixture's store has not loaded yet, so it finds this text at the first ranking; the second
  // ranking must not load or log again.
  testing::writeText(file(), "{not json");
  rank({a, b});
  rank({a, b});
  const auto warnings = connectionWarnings(logs);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("endpoint_quality load decode_failed file=endpoint-quality-v1.json error="));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr(":"));
}

TEST_F(EndpointQualityFileTest, MissingRequiredKeyFailsTheWholeFile) {
  auto broken = element(a.key, {});
  broken["entry"].erase("timeoutCount");
  // The record of b is complete, yet it is lost too: a missing required key rejects the whole
  // file, whereas a stale date costs only its own record.
  load(nlohmann::json::array({element(b.key, {}), broken}));
  EXPECT_EQ(runSync(store->entryCount()), 0u);
  EXPECT_EQ(connectionWarnings(logs).size(), 1u);
}

TEST_F(EndpointQualityFileTest, DuplicatesKeepTheLaterThenThePreferredRecord) {
  const double t = seconds(clock.now() - 10s);
  load(nlohmann::json::array({
      element(a.key, {{"failureCount", 1}, {"updatedAt", t}}),
      element(a.key, {{"failureCount", 5}, {"updatedAt", t + 1}}),  // later wins
      element(b.key, {{"failureCount", 2}, {"consecutiveFailures", 2}, {"breakerUntil", seconds(clock.now() + 5s)}}),
      element(b.key, {{"failureCount", 2}, {"consecutiveFailures", 1}}),  // no breaker beats a breaker
      element(c.key, {{"successCount", 2}}),
      element(c.key, {{"successCount", 2}}),  // alike in every rule: the first stays
  }));
  EXPECT_EQ(entryOf(a).failureCount, 5);
  // The two b records share their update time and failure count, so the missing breaker decides.
  EXPECT_EQ(entryOf(b).breakerUntil, std::nullopt);
  EXPECT_EQ(entryOf(b).consecutiveFailures, 1);
  EXPECT_EQ(entryOf(c).successCount, 2);
}

// A case changes a single field, so the earlier rules tie and the named one has to decide. The
// base has 3 failures so that one case can have fewer.
TEST(EndpointQualityPreference, RulesInOrder) {
  Entry base;
  base.updatedAt = Date(std::chrono::seconds(1'800'000'000));
  base.failureCount = 3;
  struct Case {
    const char* name;
    Entry better;
    Entry worse;
  };
  auto with = [&](auto change) {
    Entry entry = base;
    change(entry);
    return entry;
  };
  const Date earlier = base.updatedAt - 10s;
  const Case cases[] = {
      {"no breaker", base, with([&](Entry& e) { e.breakerUntil = base.updatedAt; })},
      {"fewer consecutive failures", base, with([](Entry& e) { e.consecutiveFailures = 1; })},
      {"fewer failures", with([](Entry& e) { e.failureCount = 2; }), base},
      {"fewer time-outs", base, with([](Entry& e) { e.timeoutCount = 1; })},
      {"lower latency", with([](Entry& e) { e.ewmaLatencyMs = 849; }), base},
      {"absent latency is 850", base, with([](Entry& e) { e.ewmaLatencyMs = 851; })},
      {"more successes", with([](Entry& e) { e.successCount = 1; }), base},
      {"later success", with([&](Entry& e) { e.lastSuccessAt = base.updatedAt; }),
       with([&](Entry& e) { e.lastSuccessAt = earlier; })},
      {"any success beats none", with([&](Entry& e) { e.lastSuccessAt = earlier; }), base},
      {"earlier failure", with([&](Entry& e) { e.lastFailureAt = earlier; }),
       with([&](Entry& e) { e.lastFailureAt = base.updatedAt; })},
      // An absent failure time counts as later than any real one.
      {"a real failure time beats none", with([&](Entry& e) { e.lastFailureAt = earlier; }), base},
  };
  for (const auto& c : cases) {
    // Asked both ways, as a preference that held in both directions could not settle which
    // duplicate to keep.
    EXPECT_TRUE(EndpointQualityStore::isPreferred(c.better, c.worse)) << c.name;
    EXPECT_FALSE(EndpointQualityStore::isPreferred(c.worse, c.better)) << c.name;
  }
  // An entry is not preferred to its equal, which is why the first of two like records stays.
  EXPECT_FALSE(EndpointQualityStore::isPreferred(base, base));
}

TEST_F(EndpointQualityFileTest, FutureAndStaleRecordsAreDroppedAndFieldsRepaired) {
  const Date now = clock.now();
  load(nlohmann::json::array({
      element(a.key, {{"updatedAt", seconds(now + 60s)}}),  // dated in the future: dropped
      element(b.key, {{"lastSuccessAt", seconds(now + 60s)}, {"ewmaLatencyMs", 0}}),
      element(c.key, {{"updatedAt", seconds(now - 25h)}}),  // stale: dropped
      element("http://x:1", {{"failureCount", 2}, {"consecutiveFailures", 3}, {"timeoutCount", -1},
                             {"breakerUntil", seconds(now + 5min)}}, "ethernet"),
      element("http://y:1", {{"failureCount", 1}, {"consecutiveFailures", 0}, {"breakerUntil", seconds(now + 5s)}}),
      element("", {}),
      element(a.key, {}, "wifi", ""),
  }));
  EXPECT_FALSE(runSync(store->entry(Key{"H", a.key, kWifi})).has_value());
  EXPECT_FALSE(runSync(store->entry(Key{"H", c.key, kWifi})).has_value());
  // A success dated after now is moved back to now, and a latency of 0 is turned into no average.
  const Entry repairedB = entryOf(b);
  EXPECT_EQ(repairedB.lastSuccessAt, now);
  EXPECT_EQ(repairedB.ewmaLatencyMs, std::nullopt);
  EXPECT_EQ(repairedB.successCount, 1);
  // The text "ethernet" names no known path class, so the record is kept under unknown.
  const auto unknownPath = runSync(store->entry(Key{"H", "http://x:1", EndpointPathClass::unknown}));
  ASSERT_TRUE(unknownPath.has_value());
  // Consecutive failures cannot exceed all failures, so 3 becomes 2. The negative time-out count
  // becomes 0, and the breaker of 5 minutes is cut to the 20 s maximum.
  EXPECT_EQ(unknownPath->consecutiveFailures, 2);
  EXPECT_EQ(unknownPath->timeoutCount, 0);
  EXPECT_EQ(unknownPath->breakerUntil, now + 20s);
  // With no consecutive failures there is no ground for a breaker, so it is removed.
  EXPECT_EQ(runSync(store->entry(Key{"H", "http://y:1", kWifi}))->breakerUntil, std::nullopt);
  // Of seven records, the future one, the stale one and the two with an empty key or host are
  // gone, which leaves b and the two http endpoints.
  EXPECT_EQ(runSync(store->entryCount()), 3u);
}

TEST(EndpointQualitySanitizer, DistantPastUpdateTakesTheLatestOutcome) {
  const Date now = Date(std::chrono::seconds(1'800'000'000));
  Entry entry;
  // An update time in the distant past is replaced by the later of the last success and the last
  // failure, here 10 s ago rather than 30.
  entry.updatedAt = kDistantPast;
  entry.lastSuccessAt = now - 30s;
  entry.lastFailureAt = now - 10s;
  entry.failureCount = 1;
  EXPECT_EQ(EndpointQualityStore::sanitized(entry, now).updatedAt, now - 10s);
  // The year 1 of other writers is the distant past too.
  EXPECT_EQ(dateFromStored(-63114076800.0), kDistantPast);
}

TEST_F(EndpointQualityStoreTest, FailedWriteIsLoggedAndKeepsThePreviousFile) {
  succeed(a, 10);
  const std::string before = testing::readText(file());
  // A folder where the temporary file would go makes every write fail.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
  // This is a plain file used in the place of a directory: nothing can be created below it, so the
  // store's write has to fail.
  const auto blocked = folder / "blocked";
  testing::writeText(blocked, "");
  store = EndpointQualityStore::create(testing::testContext().get_executor(), blocked / "endpoint-quality-v1.json",
                                       clock.source());
  succeed(b, 10);
  ASSERT_EQ(connectionWarnings(logs).size(), 1u);
  EXPECT_THAT(connectionWarnings(logs)[0],
              ::testing::StartsWith("endpoint_quality persist write_failed file=endpoint-quality-v1.json error="));
  EXPECT_EQ(testing::readText(file()), before);
  EXPECT_EQ(entryOf(b).successCount, 1);  // memory keeps the outcome
}

}  // namespace
}  // namespace tessaran
