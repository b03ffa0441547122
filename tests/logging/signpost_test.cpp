/*
 * Checks what the signpost helpers emit by sending it to a recorder. The helpers get their
 * signposter from the process-wide SignpostCache, whose factory the fixture points at recorder_,
 * and the tests then compare the recorded entries in the order they were made. An interval gives a
 * begin and an end record that share an id; an event gives a single record.
 */
#include "logging/signpost.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/signposts/signpost_recorder.h"

namespace tessaran {
namespace {

using signposts::SignpostRecord;
using Kind = SignpostRecord::Kind;

class SignpostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SignpostCache::shared().setFactory([this](std::string subsystem, std::string category) {
      return recorder_.makeSignposter(std::move(subsystem), std::move(category));
    });
  }
  // The factory lambda holds a pointer to this fixture, so it must be removed before the fixture
  // and its recorder are destroyed.
  void TearDown() override { SignpostCache::shared().setFactory(nullptr); }

  signposts::SignpostRecorder recorder_;
};

TEST_F(SignpostTest, OneSignposterPerSubsystemAndCategory) {
  auto& cache = SignpostCache::shared();
  EXPECT_EQ(cache.signposter("host", "capture"), cache.signposter("host", "capture"));
  EXPECT_NE(cache.signposter("host", "capture"), cache.signposter("host", "http"));
  EXPECT_NE(cache.signposter("host", "capture"), cache.signposter("other", "capture"));
}

TEST_F(SignpostTest, AnIntervalWrapsTheOperationAndReturnsItsResult) {
  const int result = withSignpostInterval("host", "capture", "encode", "frame 12", [](SignpostIntervalState& state) {
    EXPECT_TRUE(state.isOpen());
    return 7;
  });
  EXPECT_EQ(result, 7);
  const auto records = recorder_.records();
  ASSERT_EQ(records.size(), 2u);
  // The id is not known beforehand and is taken from the record itself; using records[0].id again
  // for the end record is what proves that the two belong together.
  EXPECT_EQ(records[0], (SignpostRecord{Kind::beginInterval, "host", "capture", "encode", records[0].id, "%{public}s", "frame 12"}));
  EXPECT_EQ(records[1], (SignpostRecord{Kind::endInterval, "host", "capture", "encode", records[0].id, "", std::nullopt}));

  recorder_.clear();
  withSignpostInterval("host", "capture", "quiet", std::nullopt, [](SignpostIntervalState&) {});
  // A missing message gives an empty format and no argument at all, not an empty argument.
  EXPECT_EQ(recorder_.records().at(0).format, "");
  EXPECT_EQ(recorder_.records().at(0).argument, std::nullopt);
}

TEST_F(SignpostTest, AFailingOperationStillEndsTheIntervalAndTheErrorPassesThrough) {
  EXPECT_THROW(withSignpostInterval("host", "capture", "encode", std::nullopt,
                                    [](SignpostIntervalState&) -> int { throw std::out_of_range("boom"); }),
               std::out_of_range);
  const auto records = recorder_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].kind, Kind::endInterval);
  // The synchronous form does not describe the error in its end record; withSignpostIntervalAsync
  // puts the error text there.
  EXPECT_EQ(records[1].format, "");
}

TEST_F(SignpostTest, AnIntervalEndedByItsOperationIsReportedAsAlreadyEnded) {
  withSignpostInterval("host", "capture", "encode", std::nullopt, [](SignpostIntervalState& state) {
    endSignpostInterval("host", "capture", "encode", state);
    EXPECT_FALSE(state.isOpen());
  });
  const auto records = recorder_.records();
  // The three records are the begin, the end made by the operation, and the wrapper's own attempt
  // to end, which finds the state closed and reports that.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].format, "");
  EXPECT_EQ(records[2].format, "[Error] Interval already ended");
  EXPECT_EQ(records[2].argument, std::nullopt);
}

TEST_F(SignpostTest, NothingIsEmittedWhileDisabledYetTheOperationRuns) {
  recorder_.setEnabled(false);
  bool ran = false;
  // Disabling affects the records only: the operation must still run and its result must still
  // come back.
  EXPECT_EQ(withSignpostInterval("host", "capture", "encode", "m", [&](SignpostIntervalState&) { ran = true; return 1; }), 1);
  signpostEvent("host", "capture", "tick", "m");
  EXPECT_TRUE(ran);
  EXPECT_TRUE(recorder_.records().empty());
}

TEST_F(SignpostTest, EventsCarryTheirMessagePublicly) {
  signpostEvent("host", "http", "request", "GET /v1/host");
  signpostEvent("host", "http", "tick", std::nullopt);
  const auto records = recorder_.records();
  ASSERT_EQ(records.size(), 2u);
  // The message travels as the argument of a fixed format, not as the format itself, so a percent
  // sign in it has no special meaning.
  EXPECT_EQ(records[0], (SignpostRecord{Kind::event, "host", "http", "request", records[0].id, "%{public}s", "GET /v1/host"}));
  EXPECT_EQ(records[1].format, "");
  EXPECT_NE(records[0].id, records[1].id);
}

}  // namespace
}  // namespace tessaran
