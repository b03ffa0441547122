// The content classifier: the label rules and the dwell before a new label
// replaces the one in force.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host_core/content_classifier.h"
#include "support/run_sync.h"

namespace tessaran {
namespace {

using testing::runSync;
using testing::testContext;

// Checks how three measurements become a label with a confidence, and how a classifier object
// holds on to its label. classify() judges one observation without memory; observe() also weighs
// the current label and a pending candidate, and a different label has to last for the dwell
// before it takes over. Time is read from the timestamps of the observations, so the tests move
// through it with at() and never sleep.
TEST(ContentClassifier, ClassifiesByTheFirstRuleThatMatches) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    double a, c, e;
    ContentMode mode;
    double confidence;
  };
  // Each row holds the inputs in the order classify() takes them, then the expected label and
  // confidence. Rows with the same label show how the confidence moves: raising the third input
  // from 0.2 to 0.5 takes animating from 0.6 to 0.1. All NaN gives static with confidence 0,
  // whereas all zero gives static with 1.
  const Case cases[] = {
      {0.6, 0.9, 0.5, ContentMode::video, 0.7857},  // the video rule comes before scrolling
      {0.3, 0.8, 0.1, ContentMode::scrolling, 0.55},
      {0.1, 0.0, 0.2, ContentMode::animating, 0.6},
      {0.1, 0.0, 0.5, ContentMode::animating, 0.1},
      {0.05, 0.0, 0.2, ContentMode::animating, 0.55},
      {0.02, 0.0, 0.0, ContentMode::staticContent, 0.6},
      {0.0, 0.0, 0.0, ContentMode::staticContent, 1.0},
      // Measurements out of range never push the confidence out of 0…1.
      {5.0, 0.0, 9.0, ContentMode::video, 1.0},
      {-1.0, 0.0, 0.0, ContentMode::staticContent, 1.0},
      {infinity, 0.0, infinity, ContentMode::video, 1.0},
      {nan, nan, nan, ContentMode::staticContent, 0.0},
      {0.3, infinity, 0.1, ContentMode::scrolling, 1.0},
      {0.1, 0.0, nan, ContentMode::animating, 0.1},
  };
  for (const auto& c : cases) {
    auto result = ContentClassifier::classify({c.a, c.c, c.e, 77});
    EXPECT_EQ(result.mode, c.mode) << c.a << " " << c.c << " " << c.e;
    // The tolerance is half a unit of the fourth decimal, to which 0.7857 is rounded. The range is
    // checked apart, since the tolerance alone would let 1.00004 pass.
    EXPECT_NEAR(result.confidence, c.confidence, 5e-5) << c.a << " " << c.c << " " << c.e;
    EXPECT_GE(result.confidence, 0.0);
    EXPECT_LE(result.confidence, 1.0);
    EXPECT_EQ(result.timestamp, 77);
  }
  EXPECT_EQ(rawValue(ContentMode::staticContent), "static");
  EXPECT_EQ(fromRaw<ContentMode>("Video"), std::nullopt);
}

// Nanoseconds in a millisecond; timestamps and the dwell are in nanoseconds.
constexpr std::int64_t kMs = 1'000'000;
const ContentObservation kStatic{0.0, 0.0, 0.0, 0};
const ContentObservation kVideo{0.6, 0.9, 0.5, 0};
const ContentObservation kScrolling{0.3, 0.8, 0.1, 0};

ContentObservation at(ContentObservation observation, std::int64_t timestamp) {
  observation.timestamp = timestamp;
  return observation;
}

TEST(ContentClassifier, ANewLabelTakesOverOnlyAfterTheDwell) {
  auto classifier = ContentClassifier::create(testContext().get_executor(), 500 * kMs);
  EXPECT_EQ(runSync(classifier->current()), std::nullopt);
  // With no label in force the first observation is taken at once, without a dwell.
  EXPECT_EQ(runSync(classifier->observe(at(kStatic, -100 * kMs))).mode, ContentMode::staticContent);

  EXPECT_EQ(runSync(classifier->observe(at(kVideo, 0))).mode, ContentMode::staticContent);
  EXPECT_EQ(runSync(classifier->pendingCandidate())->mode, ContentMode::video);
  EXPECT_EQ(runSync(classifier->observe(at(kVideo, 300 * kMs))).mode, ContentMode::staticContent);
  EXPECT_EQ(runSync(classifier->pendingCandidate())->timestamp, 0);  // keeps its first sighting
  // 500 - 0 equals the dwell, and reaching it is enough. The new label carries the time of this
  // observation, not of its first sighting.
  auto taken = runSync(classifier->observe(at(kVideo, 500 * kMs)));
  EXPECT_EQ(taken.mode, ContentMode::video);
  EXPECT_EQ(taken.timestamp, 500 * kMs);
  EXPECT_EQ(runSync(classifier->pendingCandidate()), std::nullopt);

  runSync(classifier->reset());
  EXPECT_EQ(runSync(classifier->current()), std::nullopt);
}

TEST(ContentClassifier, AThirdLabelRestartsThePendingOneAndTheCurrentLabelClearsIt) {
  auto classifier = ContentClassifier::create(testContext().get_executor(), 500 * kMs);
  runSync(classifier->observe(at(kStatic, -100 * kMs)));
  runSync(classifier->observe(at(kVideo, 0)));
  EXPECT_EQ(runSync(classifier->observe(at(kScrolling, 200 * kMs))).mode, ContentMode::staticContent);
  EXPECT_EQ(runSync(classifier->pendingCandidate())->mode, ContentMode::scrolling);
  // Scrolling has waited 600 - 200 = 400 ms; the time since video was first seen at 0 does not
  // count for it. At 700 it has its 500 ms.
  EXPECT_EQ(runSync(classifier->observe(at(kScrolling, 600 * kMs))).mode, ContentMode::staticContent);
  EXPECT_EQ(runSync(classifier->observe(at(kScrolling, 700 * kMs))).mode, ContentMode::scrolling);

  runSync(classifier->observe(at(kVideo, 800 * kMs)));
  // Seeing the label in force again drops the pending video.
  EXPECT_EQ(runSync(classifier->observe(at(kScrolling, 900 * kMs))).confidence, 0.55);
  EXPECT_EQ(runSync(classifier->pendingCandidate()), std::nullopt);
}

TEST(ContentClassifier, TimestampDifferencesBeyondSixtyFourBitsSaturate) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  auto classifier = ContentClassifier::create(testContext().get_executor(), kMax);
  runSync(classifier->observe(at(kStatic, 0)));
  runSync(classifier->observe(at(kVideo, kMin)));
  // kMax − kMin saturates to kMax: the dwell is reached, never wrapped negative.
  EXPECT_EQ(runSync(classifier->observe(at(kVideo, kMax))).mode, ContentMode::video);

  // A dwell of 1 exposes wrapping: kMin - kMax in wrapping 64-bit arithmetic is 1, which would
  // reach it.
  auto other = ContentClassifier::create(testContext().get_executor(), 1);
  runSync(other->observe(at(kStatic, 0)));
  runSync(other->observe(at(kVideo, kMax)));
  // kMin − kMax saturates to kMin: far short of the dwell.
  EXPECT_EQ(runSync(other->observe(at(kVideo, kMin))).mode, ContentMode::staticContent);
}

}  // namespace
}  // namespace tessaran
