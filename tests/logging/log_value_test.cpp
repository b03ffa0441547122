/*
 * Pins down the text and JSON forms of the logging value types, from levels, tags and values up to
 * whole events, together with the UTF-8 and white-space helpers. Several tests walk a table of
 * inputs with their exact expected results, so a change in formatting fails a single row. The
 * tests share no state, and sampleEvent() builds the event that the round-trip test encodes,
 * decodes and then strips of its optional parts. The LogFields test differs in kind: it checks
 * ownership, by copying and moving fields between objects that already hold some.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "logging/log_event.h"
#include "logging/log_level.h"
#include "logging/log_tag.h"
#include "logging/log_text.h"
#include "logging/log_value.h"
#include "logging/log_value_encodable.h"

namespace tessaran {
namespace {

using json::Json;

// White space around the name is dropped and case is ignored, so " WARN \n" gives warning, but a
// space inside the word is kept and "warn ing" matches nothing. Unknown names and empty text give
// nullopt; falling back to a default is left to the JSON decoder tested next.
TEST(LogLevel, ParsesTrimmedCaseInsensitiveNamesAndAliases) {
  struct Case {
    const char* text;
    std::optional<LogLevel> level;
  } cases[] = {
      {" WARN \n", LogLevel::warning}, {"Fatal", LogLevel::critical}, {"fault", LogLevel::critical},
      {"crit", LogLevel::critical},    {"ERR", LogLevel::error},      {"trace", LogLevel::trace},
      {"notice", LogLevel::notice},    {"verbose", std::nullopt},     {"", std::nullopt},
      {"warn ing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLogLevel(c.text), c.level) << c.text;
}

// Input that names no level is read as info instead of throwing. Integers are taken as raw values,
// 0 being trace and 5 error, while 9 and -1 are out of range and give info. The JSON type counts
// too: 4.0 is a floating-point number, so it also gives info.
TEST(LogLevel, ReadsJsonLenientlyAndWritesTheName) {
  struct Case {
    Json value;
    LogLevel level;
  } cases[] = {
      {"ERR", LogLevel::error}, {5, LogLevel::error}, {9, LogLevel::info},     {"loud", LogLevel::info},
      {true, LogLevel::info},   {nullptr, LogLevel::info}, {-1, LogLevel::info}, {4.0, LogLevel::info},
      {0, LogLevel::trace},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeLogLevelLeniently(c.value), c.level) << c.value.dump();
  EXPECT_EQ(json::encode(LogLevel::warning), Json("warning"));
  EXPECT_LT(LogLevel::notice, LogLevel::warning);
  // The raw-value lookup is strict: a number without a level gives nothing here, not the info that
  // lenient decoding falls back to.
  EXPECT_EQ(logLevelFromRawValue(7), std::nullopt);
}

// The prefixed constructors trim the name and turn each inner run of white space into one
// underscore, leaving letter case alone. The plain constructor changes nothing, so "has space"
// keeps its space.
TEST(LogTag, PrefixedConstructorsNormaliseTheName) {
  EXPECT_EQ(LogTag::feature("  new   sign in\tflow ").rawValue, "feature:new_sign_in_flow");
  EXPECT_EQ(LogTag::bug("Crash\u2003Loop").rawValue, "bug:Crash_Loop");  // an em space is white space too
  EXPECT_EQ(LogTag::marker("x").rawValue, "marker:x");
  EXPECT_EQ(LogTag::ai("y").rawValue, "ai:y");
  EXPECT_EQ(LogTag("has space").rawValue, "has space");
  // A tag is written as an object with the key rawValue, and its slash stays unescaped. An object
  // without that key cannot be decoded and throws.
  EXPECT_EQ(json::encodeText(LogTag("a/b")), R"({"rawValue":"a/b"})");
  EXPECT_THROW(json::decodeText<LogTag>("{}"), json::DecodingError);
}

// Whole doubles keep their ".0", so 1.0 cannot be mistaken for the integer 1, and the switch to an
// exponent lies between 0.0001 and 1e-05. Object keys print in sorted order even when given as b,
// a. Text prints without added quotes or escapes, also when it contains quotes. Dates are cut to
// whole seconds, not rounded: 09:30:00.999 prints as 09:30:00Z.
TEST(LogValue, TextFormMatchesTheSharedNumberRules) {
  struct Case {
    LogValue value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {100000.0, "100000.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {-7, "-7"},
      {true, "true"},
      {nullptr, "null"},
      {"plain \"text\"", "plain \"text\""},
      {LogValue::array({}), "[]"},
      {LogValue::object({}), "{}"},
      {LogValue::object({{"b", 1}, {"a", LogValue::array({true, nullptr})}}), "{a=[true, null], b=1}"},
      {Date{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{9} + std::chrono::minutes{30} +
            std::chrono::milliseconds{999}},
       "2025-03-01T09:30:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.description(), c.text);
}

TEST(LogValue, BytesBecomeTextInEachEncoding) {
  const std::vector<std::uint8_t> bytes{0x00, 0xAB};
  EXPECT_EQ(LogValue::fromData(bytes, LogValue::DataEncoding::hex).description(), "00ab");
  // The limit counts input bytes, not output characters: one byte is kept and gives two hex
  // digits.
  EXPECT_EQ(LogValue::fromData(bytes, LogValue::DataEncoding::hex, 1).description(), "00");
  EXPECT_EQ(LogValue::fromData(bytes, LogValue::DataEncoding::base64).description(), "AKs=");
  // A negative limit keeps no bytes, and the result is an empty string value in all three
  // encodings.
  for (auto encoding : {LogValue::DataEncoding::hex, LogValue::DataEncoding::base64, LogValue::DataEncoding::utf8}) {
    EXPECT_EQ(LogValue::fromData(bytes, encoding, -5), LogValue(""));
  }
  // 0xC3 opens a two-byte UTF-8 sequence that is cut off here, so it becomes one replacement
  // character while the "a" before it survives.
  const std::vector<std::uint8_t> broken{0x61, 0xC3};
  EXPECT_EQ(LogValue::fromData(broken, LogValue::DataEncoding::utf8).description(), "a\uFFFD");
}

// For a std::system_error, code and domain come from its error_code: the errc number and the
// category name, which is "generic" for make_error_code(std::errc). The size check makes sure that
// no further key is added.
TEST(LogValue, ErrorsCarryTypeMessageCodeAndDomain) {
  std::system_error system(std::make_error_code(std::errc::connection_refused), "connect");
  auto value = LogValue::fromError(system);
  const auto& object = *value.get<LogValue::Object>();
  EXPECT_EQ(object.size(), 4u);
  EXPECT_EQ(object.at("type"), LogValue("std::system_error"));
  EXPECT_EQ(object.at("code"), LogValue(static_cast<int>(std::errc::connection_refused)));
  EXPECT_EQ(object.at("domain"), LogValue("generic"));
  // Only a part is compared, because the standard library decides how what() joins the given text
  // with the system's description.
  EXPECT_THAT(*object.at("message").get<std::string>(), ::testing::HasSubstr("connect"));

  // A typed error of the project: domain is its type, code the number of its case.
  json::DecodingError decoding(json::DecodingError::Case::typeMismatch, {"a"}, "bad");
  // The limit of 4 applies to the message, leaving "type" before the truncation marker. The object
  // is copied out by value because the LogValue holding it is a temporary that ends with this
  // statement.
  auto typed = *LogValue::fromError(decoding, 4).get<LogValue::Object>();
  EXPECT_EQ(typed.at("domain"), LogValue("tessaran::json::DecodingError"));
  EXPECT_EQ(typed.at("code"), LogValue(2));
  EXPECT_EQ(typed.at("message"), LogValue("type...(truncated)"));

  // Through exception_ptr the dynamic type still decides.
  auto caught = *LogValue::fromError(std::make_exception_ptr(system)).get<LogValue::Object>();
  EXPECT_EQ(caught.at("domain"), LogValue("generic"));
}

// Kinds are chosen from the JSON itself. 42 stays an integer, but 18446744073709551615 is 2^64 -
// 1, beyond a signed 64-bit integer, and is read as a double. Text shaped like a date or a UUID
// becomes that kind.
TEST(LogValue, JsonReadsLenientlyAndWritesEachKind) {
  auto read = [](const char* text) { return LogValue::fromJson(json::parse(text)); };
  EXPECT_EQ(read("null"), LogValue(nullptr));
  EXPECT_EQ(read("true"), LogValue(true));
  EXPECT_EQ(read("42"), LogValue(42));
  EXPECT_EQ(read("1.5"), LogValue(1.5));
  EXPECT_EQ(read("18446744073709551615").kind(), LogValue::Kind::double64);
  EXPECT_EQ(read(R"("2025-03-01T09:30:00Z")").kind(), LogValue::Kind::date);
  auto id = read(R"("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")");
  ASSERT_EQ(id.kind(), LogValue::Kind::uuid);
  // UUIDs are written in upper case, so an id read in lower case does not come back byte for byte.
  EXPECT_EQ(id.toJson(), Json("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  EXPECT_EQ(read(R"({"a":[1,"x"]})"), LogValue::object({{"a", LogValue::array({1, "x"})}}));
  // Passing false switches the recognition off, and the same date text stays a string.
  EXPECT_EQ(LogValue::fromJson(json::parse(R"("2025-03-01T09:30:00Z")"), false).kind(), LogValue::Kind::string);
  // JSON has no form for NaN, so writing it throws, although description() prints it as "nan".
  EXPECT_THROW(LogValue(std::nan("")).toJson(), json::EncodingError);
  EXPECT_EQ(json::serialize(LogValue("a/b").toJson()), R"("a/b")");
}

// Encodes two fields of different types, which lets the test see that names and types survive as
// an object and not as one piece of text.
struct Probe {
  int count = 0;
  std::string name;
  void encode(json::JsonWriter& writer) const {
    writer.set("count", count);
    writer.set("name", name);
  }
};
// Holds a double so that a test can put NaN in it, a value that JSON cannot express.
struct Unencodable {
  double value = 0;
  void encode(json::JsonWriter& writer) const { writer.set("value", value); }
};

TEST(LogValue, EncodableValuesKeepTheirStructure) {
  EXPECT_EQ(logValueFromEncodable(Probe{3, "x"}), LogValue::object({{"count", 3}, {"name", "x"}}));
  // With NaN inside, the conversion yields a string instead of an object and does not throw, so a
  // log call can still carry something.
  EXPECT_EQ(logValueFromEncodable(Unencodable{std::nan("")}).kind(), LogValue::Kind::string);
}

// LogFields construct only the slots in use: every way of handing them on
// (copy, move, assignment over fields already held, taking the map) must
// keep exactly the fields given and leave a moved-from one empty, with none,
// some, all and more than the inline slots in use. Texts too long for the
// short-string buffer make a slot handled twice or never show under ASan.
TEST(LogFields, EveryWayOfHandingThemOnKeepsTheFields) {
  const std::string longText(64, 'x');
  // make is a function and not a stored value because the loop moves the fields away and later
  // needs the same ones afresh.
  struct Case {
    const char* name;
    std::function<LogFields()> make;
    LogMetadata expected;
  };
  // The rows follow the storage: four fields fill the inline slots and a fifth goes beyond them.
  // In the last row the expected map is built from the same repeated list, so take() must settle
  // duplicate keys just as LogMetadata does when built from a list.
  const std::vector<Case> cases = {
      {"none", [] { return LogFields{}; }, {}},
      {"one", [&] { return LogFields{{"path", longText}}; }, {{"path", longText}}},
      {"all inline", [&] { return LogFields{{"a", 1}, {"b", longText}, {"c", 2.5}, {"d", nullptr}}; },
       {{"a", 1}, {"b", longText}, {"c", 2.5}, {"d", nullptr}}},
      {"one beyond", [&] { return LogFields{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", longText}}; },
       {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", longText}}},
      {"repeats across inline and beyond",
       [&] { return LogFields{{"a", longText}, {"b", 2}, {"a", 3}, {"c", 4}, {"b", 5}, {"e", 6}, {"e", 7}}; },
       {{"a", longText}, {"b", 2}, {"a", 3}, {"c", 4}, {"b", 5}, {"e", 6}, {"e", 7}}},
  };
  // Five fields, so a target of assignment holds both inline fields and one beyond them, all of
  // which must give way to the new ones.
  const auto occupied = [&] { return LogFields{{"held", longText}, {"f1", 1}, {"f2", 2}, {"f3", 3}, {"f4", 4}}; };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    LogFields original = row.make();
    EXPECT_EQ(original.empty(), row.expected.empty());
    // take() empties the object it is called on, so it runs on a copy here and original stays
    // intact for the steps below.
    EXPECT_EQ(LogFields(original).take(), row.expected);

    LogFields copied = occupied();
    copied = original;
    EXPECT_EQ(std::move(copied).take(), row.expected);
    EXPECT_TRUE(copied.empty());

    LogFields moved(std::move(original));
    // Being empty after a move is a promise of LogFields, and take() on such an object must still
    // work and give an empty map.
    EXPECT_TRUE(original.empty());
    EXPECT_EQ(std::move(original).take(), LogMetadata{});

    LogFields assigned = occupied();
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(std::move(assigned).take(), row.expected);

    // Fields moved over an empty LogFields and back into one that held some.
    LogFields cleared = occupied();
    cleared = LogFields{};
    EXPECT_EQ(std::move(cleared).take(), LogMetadata{});
    cleared = row.make();
    EXPECT_EQ(std::move(cleared).take(), row.expected);
  }
}

TEST(TruncateLogMessage, CutsAtTheByteLimitAndRepairsTheLastCharacter) {
  struct Case {
    std::string message;
    std::int64_t limit;
    std::string expected;
  } cases[] = {
      {"abcdef", 4, "abcd...(truncated)"}, {"abcdef", 6, "abcdef"},  {"abcdef", 60, "abcdef"},
      {"abcdef", -1, "...(truncated)"},    {"", -1, ""},             {"a\u00e9", 2, "a\uFFFD...(truncated)"},
      {"abcdef", 0, "...(truncated)"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateLogMessage(c.message, c.limit), c.expected) << c.message << c.limit;
}

// All values are fixed so that encoded text can be compared. 18367 seconds are 5 h 6 min 7 s
// (18000 + 360 + 7), which gives the T05:06:07Z expected below. Only two members of execution are
// set, so its encoded form also shows that unset ones are left out.
LogEvent sampleEvent() {
  LogEvent event;
  event.id = *LogUUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  event.timestamp = Date{std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::seconds{18367}};
  event.uptimeNanoseconds = 99;
  event.level = LogLevel::warning;
  event.subsystem = "host";
  event.category = "api";
  event.message = "request finished";
  event.tags = {"net", "slow"};
  event.metadata = {{"bytes", 12}, {"path", "/v1/host"}};
  event.source = SourceLocation{"Host/api.cpp", "handle()", 7};
  event.execution = ExecutionContext{.isMainThread = true, .processID = 42};
  return event;
}

TEST(LogEvent, JsonRoundTripsAndLeavesAbsentFieldsOut) {
  auto event = sampleEvent();
  EXPECT_EQ(json::decodeText<LogEvent>(json::encodeText(event)), event);

  auto text = json::encodeText(event);
  EXPECT_THAT(text, ::testing::HasSubstr(R"("level":"warning")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("timestamp":"2025-03-04T05:06:07Z")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("execution":{"isMainThread":true,"processID":42})"));

  // Empty optional fields are left out of the JSON, not written as null, and decoding must accept
  // their absence and restore an equal event.
  event.uptimeNanoseconds.reset();
  event.source.reset();
  event.execution.reset();
  auto minimal = json::encode(event);
  EXPECT_FALSE(minimal.contains("uptimeNanoseconds"));
  EXPECT_FALSE(minimal.contains("source"));
  EXPECT_EQ(json::decode<LogEvent>(minimal), event);

  // tags is required, unlike the three fields reset above: without its key decoding throws.
  minimal.erase("tags");
  EXPECT_THROW(json::decode<LogEvent>(minimal), json::DecodingError);
}

// On Linux the main thread's id equals the process id, so the isMainThread check holds whichever
// thread runs the test. The second thread then covers the case where it must be false.
TEST(ExecutionContext, CapturesTheCallingThread) {
  auto context = ExecutionContext::capture();
  EXPECT_EQ(context.processID, getpid());
  EXPECT_EQ(context.threadID, static_cast<std::uint64_t>(gettid()));
  EXPECT_TRUE(context.taskPriority.has_value());
  EXPECT_FALSE(context.queueLabel.has_value());
  EXPECT_EQ(context.isMainThread, gettid() == getpid());

  std::thread([] {
    // Linux allows 15 characters in a thread name; this one has 12 and is read back whole.
    pthread_setname_np(pthread_self(), "probe-thread");
    auto other = ExecutionContext::capture();
    EXPECT_FALSE(other.isMainThread);
    EXPECT_EQ(other.threadName, "probe-thread");
  }).join();
}

// 0xFF cannot occur in UTF-8 and is replaced, while a valid two-byte sequence passes unchanged.
// Collapsing also treats U+00A0 and U+2028 as white space: the run of four between a and b becomes
// one underscore, and the runs at both ends vanish.
TEST(LogText, RepairsBrokenUtf8AndCollapsesWhitespace) {
  EXPECT_EQ(repairedUtf8("ok\xff"), "ok\uFFFD");
  EXPECT_EQ(repairedUtf8("caf\xc3\xa9"), "caf\u00e9");
  EXPECT_EQ(collapsedWhitespace("\u00a0 a \u2028\t b\n", "_"), "a_b");
}

}  // namespace
}  // namespace tessaran
