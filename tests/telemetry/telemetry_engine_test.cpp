/*
 * Checks which telemetry samples are kept, who hears of them, and when a stored override beats the
 * build's default. Samples made by at differ only in their timestamp, which timestamps reads back
 * out for the comparisons. Most calls go through runSync, one finished before the next starts, so
 * the order of the results is fixed.
 */
#include "telemetry/telemetry_engine.h"

#include <gtest/gtest.h>

#include "platform/defaults/user_defaults.h"
#include "support/run_sync.h"
#include "telemetry/streaming_pipeline_flag.h"

namespace tessaran {
namespace {

using testing::runSync;
using testing::testContext;

StreamingSample at(std::int64_t timestamp) { return CaptureSample{timestamp, 0, 0, 0, 0}; }

// Keeps the order of the samples, so the comparisons check order as well as content.
std::vector<std::int64_t> timestamps(const std::vector<StreamingSample>& samples) {
  std::vector<std::int64_t> result;
  for (const auto& sample : samples) result.push_back(sample.timestamp());
  return result;
}

struct TrimRow {
  std::int64_t capacity;
  std::optional<double> maxAgeSeconds;
  std::vector<std::int64_t> appended;
  std::vector<std::int64_t> kept;
};

TEST(TelemetryRingBufferTest, TrimmingSequences) {
  // The age limit is given in seconds while timestamps count nanoseconds: 10e-9 lets the rows use
  // small whole numbers.
  const double tenNs = 10e-9;
  // The newest sample sets the cutoff. In the second row 20 - 10 = 10, so 0 and 5 go. In the
  // third, 40 - 10 = 30 keeps the 30 that lies just on it, and the older 5 stays behind it, as
  // trimming goes from the front and stops at the first sample young enough. A negative age trims
  // nothing.
  for (const auto& row : {TrimRow{3, std::nullopt, {1, 2, 3, 4, 5}, {3, 4, 5}},
                          TrimRow{100, tenNs, {0, 5, 20}, {20}},
                          TrimRow{100, tenNs, {0, 30, 5, 40}, {30, 5, 40}},
                          TrimRow{2, 100e-9, {0, 50, 300}, {300}},
                          TrimRow{0, std::nullopt, {1, 2}, {}},
                          TrimRow{5, -10e-9, {0, 1}, {0, 1}}}) {
    auto buffer = TelemetryRingBuffer::create(testContext().get_executor(), row.capacity, row.maxAgeSeconds);
    for (auto t : row.appended) runSync(buffer->append(at(t)));
    EXPECT_EQ(timestamps(runSync(buffer->snapshot())), row.kept) << row.capacity;
  }
}

TEST(TelemetryRingBufferTest, WrapsAroundAndAgesE2EByCaptureTime) {
  TelemetrySampleRing ring(4, std::nullopt);
  // Forty appends go round the four slots ten times; the snapshot must still come out oldest
  // first.
  for (std::int64_t t = 0; t < 40; ++t) ring.append(at(t));
  EXPECT_EQ(timestamps(ring.snapshot()), (std::vector<std::int64_t>{36, 37, 38, 39}));
  ring.clear();
  EXPECT_TRUE(ring.snapshot().empty());

  TelemetrySampleRing aged(10, 10e-9);
  // Captured at 0 but presented at 100: by capture time it is 20 ns older than the next probe and
  // goes, by present time it would stay.
  aged.append(E2EProbe{0, 100, 1});
  aged.append(E2EProbe{20, 0, 1});
  EXPECT_EQ(timestamps(aged.snapshot()), std::vector<std::int64_t>{20});
  EXPECT_EQ(TelemetrySampleRing(1, 300.0).maxAgeNs(), 300'000'000'000);
}

TEST(TelemetryEngineTest, SubscribersSeeEverySampleEvenWithCapacityZero) {
  auto engine = TelemetryEngine::create(testContext().get_executor(), TelemetryEngine::Role::client, 0, std::nullopt);
  EXPECT_EQ(engine->role(), TelemetryEngine::Role::client);
  std::vector<std::int64_t> seen, other;
  auto id = runSync(engine->subscribe([&](const StreamingSample& s) { seen.push_back(s.timestamp()); }));
  auto otherID = runSync(engine->subscribe([&](const StreamingSample& s) { other.push_back(s.timestamp()); }));
  EXPECT_NE(id, otherID);
  runSync(engine->record(at(1)));
  runSync(engine->unsubscribe(otherID));
  // An id that names no subscriber is ignored, and the first subscriber still gets the next
  // sample.
  runSync(engine->unsubscribe("00000000-0000-0000-0000-000000000000"));
  runSync(engine->record(at(2)));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(other, std::vector<std::int64_t>{1});
  EXPECT_TRUE(runSync(engine->snapshot()).empty());
}

TEST(TelemetryEngineTest, RecordsIntoItsBuffer) {
  auto engine = TelemetryEngine::create(testContext().get_executor(), TelemetryEngine::Role::host, 2, 300.0);
  // The 300 s age limit is far beyond these timestamps, so the capacity of 2 alone drops the first
  // sample.
  for (auto t : {1, 2, 3}) runSync(engine->record(at(t)));
  EXPECT_EQ(timestamps(runSync(engine->snapshot())), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(TelemetryEngine::shared(), TelemetryEngine::shared());
  EXPECT_EQ(TelemetryEngine::shared()->role(), TelemetryEngine::Role::host);
}

TEST(TelemetryEngineTest, DetachedRecordsReachBufferAndSubscribers) {
  auto engine = TelemetryEngine::create(testContext().get_executor(), TelemetryEngine::Role::host, 10, std::nullopt);
  std::vector<std::int64_t> seen;
  // The returned id is dropped, yet the subscription stays: only unsubscribe would need it.
  runSync(engine->subscribe([&](const StreamingSample& s) { seen.push_back(s.timestamp()); }));
  engine->recordDetached(at(1));
  engine->recordDetached(E2EProbe{2, 3, 1});
  // Nothing waited for the two detached records, so this snapshot relies on running after both, in
  // the order they were made.
  EXPECT_EQ(timestamps(runSync(engine->snapshot())), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

TEST(StreamingPipelineFlagTest, OverrideAndDefault) {
  auto defaults = std::make_shared<InMemoryUserDefaults>();
  // The override is set to the opposite of the default in both rounds, so a flag that ignored
  // either one would fail.
  for (bool buildDefault : {false, true}) {
    StreamingPipelineFlag flag(defaults, buildDefault);
    EXPECT_EQ(flag.isEnabled(), buildDefault);
    flag.setRuntimeOverride(!buildDefault);
    EXPECT_EQ(flag.isEnabled(), !buildDefault);
    flag.clearRuntimeOverride();
    EXPECT_EQ(flag.isEnabled(), buildDefault);
    // Only a stored bool overrides. With a default of false, a flag that converted the text "true"
    // or the integer 1 would turn on here.
    defaults->set(DefaultsValue(std::string("true")), StreamingPipelineFlag::key);
    EXPECT_EQ(flag.isEnabled(), buildDefault);
    defaults->set(DefaultsValue(std::int64_t{1}), StreamingPipelineFlag::key);
    EXPECT_EQ(flag.isEnabled(), buildDefault);
    // The store is shared by both rounds, so the second must start without a leftover value.
    defaults->removeObject(StreamingPipelineFlag::key);
  }
}

}  // namespace
}  // namespace tessaran
