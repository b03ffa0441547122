/*
 * Pins down how a LogConfiguration is built, asked and changed: its constructors, the filter
 * decision, the text parsers, the environment overrides and the JSON form. The parsers come before
 * the overrides because they accept the same syntaxes, so a failure in both groups points to the
 * parser first. Overrides read from an Environment map passed in by the test, so the process
 * environment plays no part. Bounds differ by route: constructors and overrides adjust certain
 * out-of-range numbers, while decoded JSON keeps them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "logging/log_configuration.h"

namespace tessaran {
namespace {

using Environment = LogConfiguration::Environment;

// Takes the configuration by value, so a test can reuse one base for several independent
// overrides. The prefix contains its own underscore: the variable for LEVEL is APP_LEVEL.
LogConfiguration overridden(LogConfiguration configuration, const Environment& environment) {
  configuration.applyEnvironmentOverrides("APP_", environment);
  return configuration;
}

// The parameterless constructor and the three-argument one give different defaults: pretty against
// compact text, no redacted keys against three, no message cap against 4096. Tests below choose
// their base with this in mind.
TEST(LogConfiguration, ReadyMadeConfigurationsDifferWhereTheyShould) {
  LogConfiguration parameterless;
  EXPECT_EQ(parameterless.filter.minimumLevel, LogLevel::info);
  EXPECT_EQ(parameterless.textStyle, LogTextStyle::pretty);
  EXPECT_TRUE(parameterless.redactedMetadataKeys.empty());
  EXPECT_EQ(parameterless.maxMessageBytes, std::nullopt);
  EXPECT_EQ(parameterless.streamBufferCapacity, 1024);
  EXPECT_EQ(parameterless.oslogPrivacy, LogPrivacy::private_);

  // The two flags are the source location and the execution context, in that order; giving them
  // different values exposes a swap.
  LogConfiguration standard(LogLevel::debug, true, false);
  EXPECT_EQ(standard.filter.minimumLevel, LogLevel::debug);
  EXPECT_TRUE(standard.includeSourceLocation);
  EXPECT_FALSE(standard.includeExecutionContext);
  EXPECT_EQ(standard.textStyle, LogTextStyle::compact);
  EXPECT_EQ(standard.redactedMetadataKeys, (LogStringSet{"authorization", "password", "token"}));
  EXPECT_EQ(standard.maxMessageBytes, 4096);
}

TEST(LogConfiguration, InitialisersApplyTheirBounds) {
  // Arguments are positional: the 0 is the buffer capacity, which is raised to 16, and the -5 is
  // the message cap, which is kept as given.
  LogConfiguration memberwise({}, LogPrivacy::public_, false, false, LogTextStyle::verbose, {}, LogContext::MergePolicy::keepExisting,
                              0, {}, {}, std::nullopt, {}, {}, -5, false);
  EXPECT_EQ(memberwise.streamBufferCapacity, 16);
  EXPECT_EQ(memberwise.maxMessageBytes, -5);  // no check of the cap
  // unclamped builds the expected value without applying the bounds, so the comparison does not
  // depend on the rule under test. Each number below 1 becomes 1 on its own: (5, 0) gives 5 and 1,
  // (-3, 7) gives 1 and 7.
  EXPECT_EQ(RateLimit(0), RateLimit::unclamped(1, 1));
  EXPECT_EQ(RateLimit(5, 0), RateLimit::unclamped(5, 1));
  EXPECT_EQ(RateLimit(-3, 7), RateLimit::unclamped(1, 7));
}

// A category entry replaces the general minimum and may lower it; a tag entry can only raise the
// result. The last argument asks for sampling, which refuses nothing here.
TEST(LogConfiguration, ThresholdComesFromCategoryThenRisesWithTags) {
  LogConfiguration configuration;  // minimum info
  // Debug lies below the general info, so pairing lets debug through while http, having no entry,
  // still refuses it.
  configuration.setMinimumLevelForCategory(LogLevel::debug, "pairing");
  EXPECT_TRUE(configuration.allows(LogLevel::debug, "pairing", {}, true));
  EXPECT_FALSE(configuration.allows(LogLevel::debug, "http", {}, true));

  configuration.setMinimumLevelForTag(LogLevel::error, "noisy");
  // For pairing with this tag the threshold is the higher of debug and error, so warning is
  // refused and error itself passes.
  const LogTagSet noisy{LogTag("noisy")};
  EXPECT_FALSE(configuration.allows(LogLevel::warning, "pairing", noisy, true));
  EXPECT_TRUE(configuration.allows(LogLevel::error, "pairing", noisy, true));
  EXPECT_TRUE(configuration.allows(LogLevel::critical, "pairing", noisy, true));

  LogConfiguration strict;
  strict.filter.minimumLevel = LogLevel::warning;
  strict.setMinimumLevelForTag(LogLevel::trace, "verbose");  // a tag entry never lowers the threshold
  // If the trace entry replaced the threshold, info would pass; it stays at warning.
  EXPECT_FALSE(strict.allows(LogLevel::info, "c", LogTagSet{LogTag("verbose")}, true));
}

// The tag sets are judged together, without first being merged into one by the caller. An excluded
// tag in any set refuses the event, even when another set holds an included one.
TEST(LogConfiguration, SeesTheUnionOfSeveralTagSets) {
  LogConfiguration configuration;
  configuration.filter.includeTags = {"call"};
  configuration.filter.excludeTags = {"muted"};
  const LogTagSet logger{LogTag("a")}, task{LogTag("muted")}, call{LogTag("call")};
  // Holds both call and muted, so it meets the include rule and is still refused: exclusion wins.
  const LogTagSet* withMuted[] = {&logger, &task, &call};
  // The include rule is met by the second set alone; the first holds only a tag that neither list
  // names.
  const LogTagSet* withoutMuted[] = {&logger, &call};
  const LogTagSet* withoutCall[] = {&logger};
  EXPECT_FALSE(configuration.allowsUnion(LogLevel::info, "c", withMuted, true));
  EXPECT_TRUE(configuration.allowsUnion(LogLevel::info, "c", withoutMuted, true));
  EXPECT_FALSE(configuration.allowsUnion(LogLevel::info, "c", withoutCall, true));
  // The same decision from plain strings instead of LogTag values.
  std::vector<std::string> texts{"a", "call"};
  EXPECT_TRUE(configuration.allowsTagTexts(LogLevel::info, "c", texts, false));
}

TEST(LogConfiguration, SamplingAppliesOnlyWhenAsked) {
  LogConfiguration configuration;
  // Rate 0 drops every event that is sampled, critical included, so only the last argument can
  // make the two results differ.
  configuration.filter.sampling = LogFilter::Sampling(0.0);
  EXPECT_FALSE(configuration.allows(LogLevel::critical, "c", {}, true));
  EXPECT_TRUE(configuration.allows(LogLevel::critical, "c", {}, false));
}

TEST(LogConfigurationParsers, ReadTheirSyntaxes) {
  // Surrounding blanks, the newline included, and letter case are ignored; a word that is not
  // recognised gives nullopt, not false.
  EXPECT_EQ(LogConfiguration::parseBool(" YES\n"), true);
  EXPECT_EQ(LogConfiguration::parseBool("off"), false);
  EXPECT_EQ(LogConfiguration::parseBool("2"), std::nullopt);
  EXPECT_EQ(LogConfiguration::parseTextStyle(" Verbose "), LogTextStyle::verbose);
  // Hyphen and underscore are interchangeable and case is ignored, but a shortened name is
  // refused.
  EXPECT_EQ(LogConfiguration::parseMergePolicy("Keep-Existing"), LogContext::MergePolicy::keepExisting);
  EXPECT_EQ(LogConfiguration::parseMergePolicy("replace_with_new"), LogContext::MergePolicy::replaceWithNew);
  EXPECT_EQ(LogConfiguration::parseMergePolicy("replace"), std::nullopt);
  // Items are trimmed and empty ones dropped, while order and letter case are kept.
  EXPECT_EQ(LogConfiguration::parseList(" a, ,B ,,c"), (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_TRUE(LogConfiguration::parseList("").empty());

  // The whole text must be a decimal integer: unlike the word parsers, this one refuses blanks.
  // Both ends of the 64-bit range are accepted, and one past the maximum gives nullopt instead of
  // wrapping.
  struct IntegerCase {
    const char* text;
    std::optional<std::int64_t> value;
  } integers[] = {
      {"42", 42}, {"+7", 7}, {"-3", -3}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : integers) EXPECT_EQ(LogConfiguration::parseInteger(c.text), c.value) << c.text;

  EXPECT_EQ(LogConfiguration::parseNumber("0.25"), 0.25);
  // Hexadecimal floating point is accepted: 1 times 2 to the power -2 is 0.25.
  EXPECT_EQ(LogConfiguration::parseNumber("0x1p-2"), 0.25);
  EXPECT_EQ(LogConfiguration::parseNumber("1e-3"), 0.001);
  // NaN compares unequal even to itself, so an equality check could not confirm this result.
  EXPECT_TRUE(std::isnan(*LogConfiguration::parseNumber("nan")));
  EXPECT_TRUE(std::isinf(*LogConfiguration::parseNumber("-inf")));
  EXPECT_EQ(LogConfiguration::parseNumber(" 1"), std::nullopt);
  EXPECT_EQ(LogConfiguration::parseNumber("1 "), std::nullopt);
  EXPECT_EQ(LogConfiguration::parseNumber(""), std::nullopt);
  EXPECT_EQ(LogConfiguration::parseNumber("abc"), std::nullopt);
}

TEST(LogConfigurationParsers, MapsSkipMalformedEntriesOneByOne) {
  // A bad entry is skipped without spoiling its neighbours: broken has no equals sign, loud is no
  // level and x has an empty value. The second pairing entry replaces the first, so error remains,
  // not debug.
  auto levels = LogConfiguration::parseLevelMap("pairing=debug, broken, http=loud,==net = Warn , ==lost=info,x=,pairing=error");
  EXPECT_EQ(levels, (LogConfiguration::LevelMap{{"pairing", LogLevel::error}, {"net", LogLevel::warning}}));
  // Names keep their letter case, unlike level words.
  EXPECT_EQ(LogConfiguration::parseLevelMap("Http=info"), (LogConfiguration::LevelMap{{"Http", LogLevel::info}}));
  EXPECT_TRUE(LogConfiguration::parseLevelMap("").empty());
  // The name is blank once trimmed, so the entry is dropped.
  EXPECT_TRUE(LogConfiguration::parseLevelMap(" =info").empty());

  // One number fills both parts of the limit. Here 0 and -1 drop the entry, whereas the RateLimit
  // constructor would raise them to 1. The value is trimmed before it is read, so d is accepted
  // although parseInteger refuses blanks.
  auto limits = LogConfiguration::parseRateLimitMap("a=5, b=0, c=-1, d= 7 , e=x, f=1.5");
  EXPECT_EQ(limits, (LogConfiguration::RateLimitMap{{"a", RateLimit(5, 5)}, {"d", RateLimit(7, 7)}}));
}

TEST(LogConfigurationEnvironment, MinLevelShadowsLevelEvenWhenRejected) {
  LogConfiguration base;
  // MIN_LEVEL is present, so LEVEL is not consulted even though shout is refused; the base value
  // info remains, not debug.
  EXPECT_EQ(overridden(base, {{"APP_MIN_LEVEL", "shout"}, {"APP_LEVEL", "debug"}}).filter.minimumLevel, LogLevel::info);
  EXPECT_EQ(overridden(base, {{"APP_MIN_LEVEL", "  WARN "}}).filter.minimumLevel, LogLevel::warning);
  EXPECT_EQ(overridden(base, {{"APP_LEVEL", "debug"}}).filter.minimumLevel, LogLevel::debug);
  // The prefix is used exactly as given.
  EXPECT_EQ(overridden(base, {{"app_LEVEL", "debug"}}).filter.minimumLevel, LogLevel::info);
}

TEST(LogConfigurationEnvironment, EachRowSetsItsField) {
  // This base has compact text, both flags off and the standard redacted keys, so each override
  // below has something visible to change.
  LogConfiguration base(LogLevel::info, false, false);
  base.filter.includeCategories = {"old"};
  auto result = overridden(base, {
                                     {"APP_INCLUDE_CATEGORIES", ""},
                                     {"APP_EXCLUDE_CATEGORIES", "http, tls"},
                                     {"APP_INCLUDE_TAGS", "a"},
                                     {"APP_EXCLUDE_TAGS", "b,c"},
                                     {"APP_OSLOG_PRIVACY", "PUBLIC"},
                                     {"APP_SOURCE", "yes"},
                                     {"APP_CONTEXT", "on"},
                                     {"APP_TEXT_STYLE", "pretty"},
                                     {"APP_REDACT_KEYS", "Api_Key, SECRET"},
                                     {"APP_BUFFER", "5"},
                                     {"APP_SAMPLE_RATE", "2"},
                                     {"APP_CATEGORY_LEVELS", "pairing=debug"},
                                     {"APP_TAG_LEVELS", "noisy=error"},
                                     {"APP_RATE_LIMIT", "10"},
                                     {"APP_CATEGORY_RATE_LIMITS", "pairing=3,zero=0"},
                                     {"APP_TAG_RATE_LIMITS", "t=4"},
                                     {"APP_MERGE_POLICY", "keep_existing"},
                                     {"APP_MAX_MESSAGE_BYTES", "100"},
                                     {"APP_DETERMINISTIC_JSON", "1"},
                                 });
  // A variable that is present but empty clears the list; it is not treated as missing, or old
  // would remain.
  EXPECT_TRUE(result.filter.includeCategories.empty());
  EXPECT_EQ(result.filter.excludeCategories, (LogStringSet{"http", "tls"}));
  EXPECT_EQ(result.filter.includeTags, (LogStringSet{"a"}));
  EXPECT_EQ(result.filter.excludeTags, (LogStringSet{"b", "c"}));
  EXPECT_EQ(result.oslogPrivacy, LogPrivacy::public_);
  EXPECT_TRUE(result.includeSourceLocation);
  EXPECT_TRUE(result.includeExecutionContext);
  EXPECT_EQ(result.textStyle, LogTextStyle::pretty);
  EXPECT_EQ(result.redactedMetadataKeys, (LogStringSet{"api_key", "secret"}));  // the standard keys are gone
  // 5 is positive but below the minimum, so it is raised to 16. The sample rate 2 is likewise
  // lowered to 1.
  EXPECT_EQ(result.streamBufferCapacity, 16);
  EXPECT_EQ(result.filter.sampling.rate, 1.0);
  EXPECT_EQ(result.categoryMinimumLevels, (LogConfiguration::LevelMap{{"pairing", LogLevel::debug}}));
  EXPECT_EQ(result.tagMinimumLevels, (LogConfiguration::LevelMap{{"noisy", LogLevel::error}}));
  EXPECT_EQ(result.rateLimit, RateLimit(10, 10));
  // The zero=0 entry is dropped and pairing beside it is kept.
  EXPECT_EQ(result.categoryRateLimits, (LogConfiguration::RateLimitMap{{"pairing", RateLimit(3, 3)}}));
  EXPECT_EQ(result.tagRateLimits, (LogConfiguration::RateLimitMap{{"t", RateLimit(4, 4)}}));
  EXPECT_EQ(result.metadataMergePolicy, LogContext::MergePolicy::keepExisting);
  EXPECT_EQ(result.maxMessageBytes, 100);
  EXPECT_TRUE(result.deterministicJSON);
}

TEST(LogConfigurationEnvironment, RejectedValuesLeaveTheirFieldAlone) {
  LogConfiguration base(LogLevel::info, false, false);
  // These values differ from the constructor's defaults, so an override that reset a field instead
  // of leaving it alone would be noticed.
  base.streamBufferCapacity = 512;
  base.filter.sampling = LogFilter::Sampling(0.5);
  struct Case {
    const char* name;
    const char* suffix;
    const char* value;
  } cases[] = {
      {"buffer zero", "BUFFER", "0"},          {"buffer negative", "BUFFER", "-4"},
      {"buffer with blank", "BUFFER", " 64"},  {"sample rate with blank", "SAMPLE_RATE", " 0.1"},
      {"privacy with blank", "OSLOG_PRIVACY", "public "}, {"empty bool", "SOURCE", ""},
      {"cap zero", "MAX_MESSAGE_BYTES", "0"},  {"cap negative", "MAX_MESSAGE_BYTES", "-1"},
      {"rate limit zero", "RATE_LIMIT", "0"},  {"style", "TEXT_STYLE", "fancy"},
      {"policy", "MERGE_POLICY", ""},
  };
  // Comparing the whole configuration also catches a refused value that disturbs some other field.
  for (const auto& c : cases) {
    auto result = overridden(base, {{std::string("APP_") + c.suffix, c.value}});
    EXPECT_EQ(result, base) << c.name;
  }
  // Numbers outside the range are moved to its nearest end instead of being refused, and NaN,
  // which parses as a number, becomes 1.
  EXPECT_EQ(overridden(base, {{"APP_SAMPLE_RATE", "-1"}}).filter.sampling.rate, 0.0);
  EXPECT_EQ(overridden(base, {{"APP_SAMPLE_RATE", "nan"}}).filter.sampling.rate, 1.0);
  EXPECT_EQ(overridden(base, {{"APP_BUFFER", "4096"}}).streamBufferCapacity, 4096);
}

TEST(LogConfigurationEnvironment, LaterSourcesWinFieldByField) {
  // B_ has no SOURCE variable, so the flag set through A_ survives, while both set the level and
  // the later source decides it.
  Environment environment{{"A_LEVEL", "debug"}, {"A_SOURCE", "true"}, {"B_LEVEL", "error"}};
  const LogConfiguration::OverrideSource sources[] = {LogConfiguration::OverrideSource::environment("A_"),
                                                      LogConfiguration::OverrideSource::environment("B_")};
  LogConfiguration configuration;
  configuration.applyOverrides(sources, environment);
  EXPECT_EQ(configuration.filter.minimumLevel, LogLevel::error);
  EXPECT_TRUE(configuration.includeSourceLocation);
}

TEST(LogConfigurationJson, RoundTripsAndKeepsDecodedNumbersAsTheyStand) {
  LogConfiguration configuration(LogLevel::notice, true, true);
  configuration.setRateLimitForCategory(RateLimit(3), "pairing");
  configuration.setMinimumLevelForTag(LogLevel::error, "noisy");
  configuration.rateLimit = RateLimit(100, 200);
  // The two parts of the general rate limit differ, so mixing them up on the way through JSON
  // would break equality.
  EXPECT_EQ(json::decodeText<LogConfiguration>(json::encodeText(configuration)), configuration);

  LogConfiguration parameterless;
  auto encoded = json::encode(parameterless);
  // Unset optionals leave their key out, rather than writing null.
  EXPECT_FALSE(encoded.contains("rateLimit"));
  EXPECT_FALSE(encoded.contains("maxMessageBytes"));

  // Both values lie outside the bounds the constructor and the overrides enforce, 16 and 1, yet
  // decoding keeps them.
  encoded["streamBufferCapacity"] = 4;
  encoded["filter"]["sampling"]["rate"] = 3;
  // Levels in these maps are read leniently: an unknown number, a boolean or an unknown word
  // becomes info instead of failing the decode, and 4 reads as warning.
  encoded["categoryMinimumLevels"] = {{"a", 9}, {"b", true}, {"c", "LOUD"}, {"d", 4}};
  auto decoded = json::decode<LogConfiguration>(encoded);
  EXPECT_EQ(decoded.streamBufferCapacity, 4);
  EXPECT_EQ(decoded.filter.sampling.rate, 3.0);
  EXPECT_EQ(decoded.maxMessageBytes, std::nullopt);  // no cap, not 4096
  EXPECT_EQ(decoded.categoryMinimumLevels, (LogConfiguration::LevelMap{{"a", LogLevel::info},
                                                                       {"b", LogLevel::info},
                                                                       {"c", LogLevel::info},
                                                                       {"d", LogLevel::warning}}));

  // Each failing case starts from its own copy of the valid JSON, so it has exactly one defect. A
  // missing required key throws instead of falling back to a default.
  auto withoutStyle = encoded;
  withoutStyle.erase("textStyle");
  EXPECT_THROW(json::decode<LogConfiguration>(withoutStyle), json::DecodingError);
  auto badPrivacy = encoded;
  // JSON matches the privacy word by exact case, whereas the environment accepts PUBLIC.
  badPrivacy["oslogPrivacy"] = "Public";
  // Caught by hand because the test also checks which kind of decoding error it is; EXPECT_THROW
  // would confirm only the type.
  try {
    json::decode<LogConfiguration>(badPrivacy);
    // Reached only if decoding succeeds, which must count as a failure.
    ADD_FAILURE();
  } catch (const json::DecodingError& error) {
    EXPECT_EQ(error.errorCase(), json::DecodingError::Case::dataCorrupted);
  }
}

TEST(SinkErrorSnapshot, JsonLeavesAbsentFieldsOut) {
  SinkErrorSnapshot snapshot{"StdoutSink", 2, std::nullopt, std::nullopt};
  // The exact text fixes the key order, count before sink, and shows that both unset optionals are
  // absent.
  EXPECT_EQ(json::encodeText(snapshot), R"({"count":2,"sink":"StdoutSink"})");
  snapshot.lastError = "broken pipe";
  // With every field now set, the round trip covers the optionals that the first check left out.
  snapshot.lastTimestamp = Date{std::chrono::seconds{1700000000}};
  EXPECT_EQ(json::decodeText<SinkErrorSnapshot>(json::encodeText(snapshot)), snapshot);
}

}  // namespace
}  // namespace tessaran
