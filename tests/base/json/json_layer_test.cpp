/*
 * Checks the path from JSON text to typed values and back, with the errors raised on the way. Text
 * goes through parse() into a JsonReader, whose typed reads throw a DecodingError carrying a case
 * and the path to the bad member; a JsonWriter collects members, and take() hands them to
 * serialize(). Dates travel as ISO 8601 strings, so their tests cover both the plain functions and
 * a read through the reader. The failure tests share decodingFailure(), which turns a throw into a
 * value to compare.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran::json {
namespace {

using Kind = DecodingError::Case;

// Runs `decodeAction` and returns the decoding error it throws.
template <class F>
DecodingError decodingFailure(F&& decodeAction) {
  try {
    decodeAction();
  } catch (const DecodingError& error) {
    return error;
  }
  // The recorded failure is what counts here: the error returned below is a dataCorrupted one, so
  // a caller expecting that case would find its own comparison satisfied.
  ADD_FAILURE() << "decoding did not fail";
  return DecodingError(Kind::dataCorrupted, {}, "");
}

struct IntegerCase {
  const char* name;
  const char* json;
  std::optional<Kind> failure;  // nullopt: decodes
};

TEST(JsonReader, IntegerWidthsAreExact) {
  // A number is judged by its value, not its spelling: 2.0 is whole and decodes, 1.5 is not, and
  // 1e300 is whole but far out of range. A number that does not fit is corrupt data, while another
  // JSON type is a mismatch and null is a missing value.
  const IntegerCase int64Cases[] = {
      {"zero", "0", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"max", "9223372036854775807", std::nullopt},
      {"min", "-9223372036854775808", std::nullopt},
      {"above max", "9223372036854775808", Kind::dataCorrupted},
      {"whole float", "2.0", std::nullopt},
      {"fraction", "1.5", Kind::dataCorrupted},
      {"huge float", "1e300", Kind::dataCorrupted},
      {"text", "\"1\"", Kind::typeMismatch},
      {"bool", "true", Kind::typeMismatch},
      {"null", "null", Kind::valueNotFound},
  };
  for (const auto& c : int64Cases) {
    SCOPED_TRACE(c.name);
    auto value = parse(std::string("{\"n\":") + c.json + "}");
    if (!c.failure) {
      EXPECT_NO_THROW(JsonReader(value).get<std::int64_t>("n"));
    } else {
      auto error = decodingFailure([&] { JsonReader(value).get<std::int64_t>("n"); });
      EXPECT_EQ(error.errorCase(), *c.failure);
      EXPECT_EQ(error.codingPath(), CodingPath{"n"});
    }
  }
  const IntegerCase uint64Cases[] = {
      {"max", "18446744073709551615", std::nullopt},
      {"negative", "-1", Kind::dataCorrupted},
      {"negative float", "-1.0", Kind::dataCorrupted},
  };
  for (const auto& c : uint64Cases) {
    SCOPED_TRACE(c.name);
    auto value = parse(std::string("{\"n\":") + c.json + "}");
    if (!c.failure) {
      // The one row that decodes is the maximum, so the expected value is fixed here; another row
      // that decodes would need an expected value of its own.
      EXPECT_EQ(JsonReader(value).get<std::uint64_t>("n"), std::numeric_limits<std::uint64_t>::max());
    } else {
      EXPECT_EQ(decodingFailure([&] { JsonReader(value).get<std::uint64_t>("n"); }).errorCase(), *c.failure);
    }
  }
  // 4294967296 is 2^32, one above what 32 bits hold; the next check reads the largest value that
  // fits.
  auto big = parse(R"({"n":4294967296})");
  EXPECT_EQ(decodingFailure([&] { JsonReader(big).get<std::uint32_t>("n"); }).errorCase(), Kind::dataCorrupted);
  EXPECT_EQ(JsonReader(parse(R"({"n":4294967295})")).get<std::uint32_t>("n"), 4294967295u);
}

TEST(JsonReader, OptionalMembersReadMissingAndNullAsAbsent) {
  auto value = parse(R"({"a":null,"c":"x"})");
  // Three situations in one object: "a" is null, "b" is missing and "c" holds a string. optional()
  // treats the first two alike, whereas get() tells them apart by the error case.
  JsonReader reader(value);
  EXPECT_EQ(reader.optional<std::string>("a"), std::nullopt);
  EXPECT_EQ(reader.optional<std::string>("b"), std::nullopt);
  EXPECT_EQ(reader.optional<std::string>("c"), "x");
  EXPECT_EQ(decodingFailure([&] { reader.get<std::string>("a"); }).errorCase(), Kind::valueNotFound);
  EXPECT_EQ(decodingFailure([&] { reader.get<std::string>("b"); }).errorCase(), Kind::keyNotFound);
  // A present optional of the wrong type still fails.
  EXPECT_EQ(decodingFailure([&] { reader.optional<double>("c"); }).errorCase(), Kind::typeMismatch);
}

TEST(JsonReader, NestedPathsNameArrayIndices) {
  auto value = parse(R"({"list":[{"n":1},{"n":"two"}]})");
  struct Item {
    std::int64_t n;
    // Reading a vector of Item calls this for each element, with a reader on that element's
    // object.
    static Item decode(const JsonReader& r) { return {r.get<std::int64_t>("n")}; }
  };
  auto error = decodingFailure([&] { JsonReader(value).get<std::vector<Item>>("list"); });
  EXPECT_EQ(error.errorCase(), Kind::typeMismatch);
  // Indices count from zero, so the second element is "Index 1". Each level adds its own part to
  // the path, and what() joins the parts with dots.
  EXPECT_EQ(error.codingPath(), (CodingPath{"list", "Index 1", "n"}));
  EXPECT_THAT(error.what(), testing::HasSubstr("list.Index 1.n"));
}

TEST(JsonReader, MalformedTextIsDataCorrupted) {
  EXPECT_EQ(decodingFailure([] { parse("{\"a\":"); }).errorCase(), Kind::dataCorrupted);
  // The text is valid JSON, but a reader needs an object at the top, so an array is a type
  // mismatch and not corrupt data.
  EXPECT_EQ(decodingFailure([] { JsonReader(parse("[1]")); }).errorCase(), Kind::typeMismatch);
}

TEST(JsonWriter, RefusesNonFiniteNumbersAndSkipsAbsentOptionals) {
  JsonWriter writer;
  writer.set("present", std::optional<double>(1.5));
  writer.set("absent", std::optional<double>());
  EXPECT_EQ(serialize(writer.take()), R"({"present":1.5})");

  // JSON has no notation for NaN or the infinities, so set() throws at once and does not leave the
  // failure to serialize().
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    JsonWriter failing({"root"});
    EXPECT_THROW(failing.set("x", bad), EncodingError);
  }
}

TEST(JsonWriter, SortsKeysAndOptionallyEscapesSlashes) {
  JsonWriter writer;
  writer.set("zeta", std::string("a/b"));
  writer.set("alpha", 1);
  auto value = writer.take();
  EXPECT_EQ(serialize(value), R"({"alpha":1,"zeta":"a/b"})");
  // In JSON "\/" and "/" stand for the same character, so the option changes the text but not the
  // value.
  EXPECT_EQ(serialize(value, {.escapeSlashes = true}), R"({"alpha":1,"zeta":"a\/b"})");
  // The byte 0xff never occurs in valid UTF-8, so this string has no JSON form.
  EXPECT_THROW(serialize(Json(std::string("\xff"))), EncodingError);
}

TEST(Iso8601, FormatsAndParsesWholeSecondsInUtc) {
  using namespace std::chrono;
  // The 900 milliseconds show that formatting cuts the fraction off: rounding would give second
  // 37. The parsed results are therefore compared with the floored date.
  Date date = sys_days{year{2026} / 12 / 12} + hours{16} + minutes{20} + seconds{36} + milliseconds{900};
  EXPECT_EQ(formatIso8601(date), "2026-12-12T16:20:36Z");
  EXPECT_EQ(parseIso8601("2026-12-12T16:20:36Z"), floor<seconds>(date));
  EXPECT_EQ(parseIso8601("2026-12-12T17:20:36+01:00"), floor<seconds>(date));
  EXPECT_EQ(formatIso8601(Date{}), "1970-01-01T00:00:00Z");
  // In order: no zone, a fraction, a day February lacks, a space in place of the T, hour 24, and
  // empty text.
  for (const char* bad : {"2026-12-12T16:20:36", "2026-12-12T16:20:36.5Z", "2026-02-30T00:00:00Z",
                          "2026-12-12 16:20:36Z", "2026-12-12T24:00:00Z", ""}) {
    EXPECT_EQ(parseIso8601(bad), std::nullopt) << bad;
  }
  // The member is a string, as a date should be, so its unreadable content is corrupt data and not
  // a type mismatch.
  auto error = decodingFailure([] { JsonReader(parse(R"({"d":"yesterday"})")).get<Date>("d"); });
  EXPECT_EQ(error.errorCase(), Kind::dataCorrupted);
}

// A Date holds nanoseconds in 64 bits; instants outside that range must be
// refused, never wrapped to some other date.
TEST(Iso8601, InstantsADateCannotHoldAreCorruptData) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    std::optional<sys_seconds> expected;
  };
  // The largest 64-bit count of nanoseconds is about 9223372036.85 seconds, which after 1970 ends
  // at 2262-04-11T23:47:16.85. Second 16 therefore fits and second 17 does not. Counted backwards
  // the range begins at 1677-09-21T00:12:43.15, so second 44 is the first whole one inside it.
  const Case cases[] = {
      {"4050-01-02T03:04:05Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1677-09-21T00:12:44Z", sys_days{year{1677} / 9 / 21} + 12min + 44s},
      {"2262-04-11T23:47:16Z", sys_days{year{2262} / 4 / 11} + 23h + 47min + 16s},
      {"2262-04-11T23:47:17Z", std::nullopt},
      // The zone offset alone carries it past the end.
      {"2262-04-11T23:47:16-00:01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseIso8601(c.text);
    if (!c.expected) {
      EXPECT_EQ(parsed, std::nullopt);
      auto error = decodingFailure([&] { JsonReader(Json{{"d", c.text}}).get<Date>("d"); });
      EXPECT_EQ(error.errorCase(), Kind::dataCorrupted);
      EXPECT_EQ(error.codingPath(), CodingPath{"d"});
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, Date{*c.expected});
      // Holds because the rows that parse are written in whole seconds with a Z, the one form the
      // formatter gives; a row with an offset would not come back as the same text.
      EXPECT_EQ(formatIso8601(*parsed), c.text);
    }
  }
}

}  // namespace
}  // namespace tessaran::json
