/*
 * Exercises signposters from two sources: a probe-backed one, which must be usable with no tracer
 * attached, and ones handed out by a recorder, whose marks land in that recorder's single list.
 * Enabling and clearing go through the recorder, so their effect shows in the signposters it made.
 */
#include <gtest/gtest.h>

#include "platform/signposts/signpost_recorder.h"
#include "platform/signposts/signposter.h"

namespace tessaran::signposts {
namespace {

TEST(Signposter, ProbesAreDisabledWithoutATracerAndFireHarmlessly) {
  auto signposter = makeProbeSignposter("io.tessaran.tests", "signposts");
  EXPECT_FALSE(signposter->isEnabled());
  const SignpostID first = signposter->makeSignpostID();
  const SignpostID second = signposter->makeSignpostID();
  EXPECT_NE(first, second);
  signposter->beginInterval("work", first, "%{public}s", "message");
  signposter->endInterval("work", first, "", std::nullopt);
  signposter->emitEvent("point", second, "", std::nullopt);
}

TEST(Signposter, RecorderKeepsMarksOfEverySignposterInOrder) {
  SignpostRecorder recorder;
  auto capture = recorder.makeSignposter("host", "capture");
  auto http = recorder.makeSignposter("host", "http");
  capture->beginInterval("encode", 7, "%{public}s", "frame");
  http->emitEvent("request", 8, "", std::nullopt);
  capture->endInterval("encode", 7, "", std::nullopt);
  // One list serves both signposters in call order: the http event sits between the begin and end
  // of the capture interval, and id 7 pairs those two.
  const std::vector<SignpostRecord> expected{
      {SignpostRecord::Kind::beginInterval, "host", "capture", "encode", 7, "%{public}s", "frame"},
      {SignpostRecord::Kind::event, "host", "http", "request", 8, "", std::nullopt},
      {SignpostRecord::Kind::endInterval, "host", "capture", "encode", 7, "", std::nullopt},
  };
  EXPECT_EQ(recorder.records(), expected);
  EXPECT_TRUE(capture->isEnabled());
  recorder.setEnabled(false);
  EXPECT_FALSE(http->isEnabled());
  recorder.clear();
  EXPECT_TRUE(recorder.records().empty());
}

}  // namespace
}  // namespace tessaran::signposts
