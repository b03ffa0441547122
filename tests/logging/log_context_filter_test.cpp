/*
 * Checks how two contexts merge, how a filter decides on an event, and how contexts and filters
 * survive a trip through JSON. The filter cases run through both entry points, the one taking a
 * tag set and the one taking tag texts, which must agree. Sampling rates get separate tests,
 * because constructing a rate clamps it while decoding one does not.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "logging/log_context.h"
#include "logging/log_filter.h"

namespace tessaran {
namespace {

using Policy = LogContext::MergePolicy;

TEST(LogContext, MergeKeepsBothTagSetsAndResolvesKeysByPolicy) {
  LogContext existing{{LogTag("a")}, {{"k", 1}, {"only-existing", true}}};
  LogContext incoming{{LogTag("b")}, {{"k", 2}, {"only-new", "x"}}};

  // Only "k" is on both sides, so only it depends on the policy: 2 from the incoming context here,
  // 1 under keepExisting below. Tags and unshared keys are united either way.
  auto replaced = existing.merging(incoming, Policy::replaceWithNew);
  EXPECT_EQ(replaced.tags, (LogTagSet{LogTag("a"), LogTag("b")}));
  EXPECT_EQ(replaced.metadata, (LogMetadata{{"k", 2}, {"only-existing", true}, {"only-new", "x"}}));

  auto kept = existing.merging(incoming, Policy::keepExisting);
  EXPECT_EQ(kept.metadata.at("k"), LogValue(1));
  EXPECT_EQ(kept.tags.size(), 2u);
}

TEST(LogContext, JsonNeedsBothKeysAndTheExactPolicyText) {
  LogContext context{{LogTag("t")}, {{"n", 1}}};
  // The exact text pins the stored form: "metadata" before "tags", and each tag as an object with
  // a rawValue, not as a bare string.
  EXPECT_EQ(json::encodeText(context), R"({"metadata":{"n":1},"tags":[{"rawValue":"t"}]})");
  EXPECT_EQ(json::decodeText<LogContext>(json::encodeText(context)), context);
  // An empty tag list does not make up for the absent "metadata" key; decoding throws instead of
  // assuming an empty map.
  EXPECT_THROW(json::decodeText<LogContext>(R"({"tags":[]})"), json::DecodingError);
  EXPECT_EQ(fromRaw<Policy>("keepExisting"), Policy::keepExisting);
  EXPECT_EQ(fromRaw<Policy>("keep_existing"), std::nullopt);
}

// Exclusion wins over inclusion, and an include list of tags refuses an event that carries none.
// The sampling rows use only rates at or beyond 0 and 1, so no row depends on a random draw; a
// rate of 0 drops even a critical event.
TEST(LogFilter, AppliesLevelCategoriesAndTagsInOrder) {
  struct Case {
    const char* name;
    LogFilter filter;
    LogLevel level;
    const char* category;
    LogTagSet tags;
    bool passes;
  } cases[] = {
      {"below minimum", {.minimumLevel = LogLevel::warning}, LogLevel::info, "c", {}, false},
      {"at minimum", {.minimumLevel = LogLevel::warning}, LogLevel::warning, "c", {}, true},
      {"not included", {.includeCategories = {"x"}}, LogLevel::info, "c", {}, false},
      {"included and excluded", {.includeCategories = {"c"}, .excludeCategories = {"c"}}, LogLevel::info, "c", {}, false},
      {"category case matters", {.excludeCategories = {"C"}}, LogLevel::info, "c", {}, true},
      {"include tags, none carried", {.includeTags = {"a"}}, LogLevel::info, "c", {}, false},
      {"include tags, one shared", {.includeTags = {"a"}}, LogLevel::info, "c", {LogTag("b"), LogTag("a")}, true},
      {"exclude tags, none carried", {.excludeTags = {"a"}}, LogLevel::info, "c", {}, true},
      {"exclude tags, one shared", {.excludeTags = {"a"}}, LogLevel::info, "c", {LogTag("a")}, false},
      {"sampling zero", {.sampling = LogFilter::Sampling(0.0)}, LogLevel::critical, "c", {}, false},
      {"decoded rate 2", {.sampling = LogFilter::Sampling::unclamped(2.0)}, LogLevel::info, "c", {}, true},
      {"decoded rate -1", {.sampling = LogFilter::Sampling::unclamped(-1.0)}, LogLevel::info, "c", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.filter.allows(c.level, c.category, c.tags), c.passes) << c.name;
    auto texts = tagTexts(c.tags);
    EXPECT_EQ(c.filter.allowsTagTexts(c.level, c.category, texts), c.passes) << c.name;
  }
}

TEST(LogFilter, SamplingClampsOnConstructionOnly) {
  EXPECT_EQ(LogFilter::Sampling(1.5).rate, 1.0);
  EXPECT_EQ(LogFilter::Sampling(-0.2).rate, 0.0);
  // NaN compares false with everything, so it needs a defined result: it becomes 1.0, which keeps
  // events rather than losing them. The last check expects the same from a raw NaN rate.
  EXPECT_EQ(LogFilter::Sampling(std::nan("")).rate, 1.0);
  EXPECT_EQ(LogFilter::Sampling().rate, 1.0);
  EXPECT_EQ(json::decodeText<LogFilter::Sampling>(R"({"rate":3})").rate, 3.0);
  EXPECT_TRUE(logSamplingKeeps(std::nan("")));
}

TEST(LogFilter, HalfSamplingKeepsAboutHalf) {
  int kept = 0;
  // For 20000 independent draws at one half the standard deviation is about 71, so the limits of
  // 1000 either side of 10000 lie some 14 deviations out and chance will practically never break
  // them.
  for (int i = 0; i < 20000; ++i) kept += logSamplingKeeps(0.5) ? 1 : 0;
  EXPECT_GT(kept, 9000);
  EXPECT_LT(kept, 11000);
  for (int i = 0; i < 1000; ++i) {
    double draw = logSamplingDraw();
    ASSERT_GE(draw, 0.0);
    // The upper end has to stay excluded: a rate of 1 is then above every draw, and a rate of 0 is
    // above none.
    ASSERT_LT(draw, 1.0);
  }
}

TEST(LogFilter, JsonNeedsAllSixKeysAndReadsTheLevelLeniently) {
  LogFilter filter{.minimumLevel = LogLevel::notice, .includeTags = {"a"}, .sampling = LogFilter::Sampling(0.25)};
  EXPECT_EQ(json::decodeText<LogFilter>(json::encodeText(filter)), filter);
  auto decoded = json::decodeText<LogFilter>(
      R"({"minimumLevel":"LOUD","includeCategories":[],"excludeCategories":[],"includeTags":[],"excludeTags":[],"sampling":{"rate":1}})");
  // An unknown level name falls back to info instead of throwing, unlike an absent key, which is
  // an error even when the level itself is valid.
  EXPECT_EQ(decoded.minimumLevel, LogLevel::info);
  EXPECT_THROW(json::decodeText<LogFilter>(R"({"minimumLevel":"info"})"), json::DecodingError);
}

}  // namespace
}  // namespace tessaran
