/*
 * Pins the JSON form of SimulatorTargetSummary and the raw texts of the enums in it. Bodies that
 * try an optional member are made by splicing text into one minimal valid body, so the outcome can
 * be traced to what was added. Encoded text is compared literally, which fixes the key order and
 * the omission of absent members as well as the values.
 */
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "decoding_failure.h"
#include "models/simulator_target_summary.h"

namespace tessaran {
namespace {

using json::CodingPath;
using Kind = json::DecodingError::Case;
using testing::DecodingFailureCase;
using testing::decodingFailure;
using testing::expectDecodingFailures;

// Holds the five required members and no optional one. It must stay a non-empty object that ends
// in its closing brace, because withMember() inserts just before the last character.
constexpr std::string_view kMinimal = R"({"udid":"U","name":"iPhone","runtime":"iOS 18.2","state":"booted","streamable":true})";

// Adds the comma itself: given "windowID":0, the end of the body changes from true} to
// true,"windowID":0}. The argument may hold several members separated by commas.
std::string withMember(std::string_view member) {
  std::string text(kMinimal);
  text.insert(text.size() - 1, std::string(",") + std::string(member));
  return text;
}

TEST(SimulatorTargetSummary, MinimalBodyLeavesOptionalsAbsentAndEncodesBackExactly) {
  auto summary = json::decodeText<SimulatorTargetSummary>(kMinimal);
  // Optionals not named in this initializer keep their defaults, so the equality also shows that
  // decoding left them absent.
  EXPECT_EQ(summary, (SimulatorTargetSummary{.udid = "U", .name = "iPhone", .runtime = "iOS 18.2",
                                             .state = SimulatorState::booted, .streamable = true}));
  EXPECT_TRUE(summary.isBooted());
  EXPECT_EQ(json::encodeText(summary),
            R"({"name":"iPhone","runtime":"iOS 18.2","state":"booted","streamable":true,"udid":"U"})");
}

TEST(SimulatorTargetSummary, FullSummaryRoundTrips) {
  // The window id is 4294967295, the largest 32-bit value; passing it through a signed 32-bit
  // integer would break the expected text.
  SimulatorTargetSummary summary{.udid = "U", .name = "iPad", .runtime = "iPadOS 18.0",
                                 .state = SimulatorState::unknown, .streamable = false,
                                 .orientation = SimulatorOrientation::landscapeLeft, .windowID = 4294967295u,
                                 .thumbnailURL = "/v1/simulators/U/thumbnail", .streamStatus = StreamStatus::error};
  auto text = json::encodeText(summary);
  EXPECT_EQ(text,
            R"({"name":"iPad","orientation":"landscapeLeft","runtime":"iPadOS 18.0","state":"unknown",)"
            R"("streamStatus":"error","streamable":false,"thumbnailURL":"/v1/simulators/U/thumbnail",)"
            R"("udid":"U","windowID":4294967295})");
  EXPECT_EQ(json::decodeText<SimulatorTargetSummary>(text), summary);
  EXPECT_FALSE(summary.isBooted());
}

TEST(SimulatorTargetSummary, NullOptionalsReadAsAbsent) {
  // The added member "extra" is unknown to the type and has to be ignored, whatever its JSON kind.
  auto summary = json::decodeText<SimulatorTargetSummary>(
      withMember(R"("orientation":null,"windowID":null,"thumbnailURL":null,"streamStatus":null,"extra":[1])"));
  EXPECT_EQ(summary, json::decodeText<SimulatorTargetSummary>(kMinimal));
}

TEST(SimulatorTargetSummary, DecodingFailures) {
  // Each body departs from a valid one in a single member, which the expected path names. A
  // missing member gives keyNotFound, a null in a required one valueNotFound, another JSON type
  // typeMismatch, and a value of the right type that cannot be used dataCorrupted. The id
  // 4294967296 is one more than 32 bits can hold.
  const DecodingFailureCase cases[] = {
      {"state in other case", R"({"udid":"U","name":"n","runtime":"r","state":"Booted","streamable":true})",
       Kind::dataCorrupted, {"state"}},
      {"state outside the three", R"({"udid":"U","name":"n","runtime":"r","state":"booting","streamable":true})",
       Kind::dataCorrupted, {"state"}},
      {"missing streamable", R"({"udid":"U","name":"n","runtime":"r","state":"booted"})", Kind::keyNotFound,
       {"streamable"}},
      {"null udid", R"({"udid":null,"name":"n","runtime":"r","state":"booted","streamable":true})",
       Kind::valueNotFound, {"udid"}},
      {"streamable as number", R"({"udid":"U","name":"n","runtime":"r","state":"booted","streamable":1})",
       Kind::typeMismatch, {"streamable"}},
      {"windowID above 32 bits", withMember(R"("windowID":4294967296)"), Kind::dataCorrupted, {"windowID"}},
      {"negative windowID", withMember(R"("windowID":-1)"), Kind::dataCorrupted, {"windowID"}},
      {"unknown stream status", withMember(R"("streamStatus":"paused")"), Kind::dataCorrupted, {"streamStatus"}},
      {"unknown orientation", withMember(R"("orientation":"Portrait")"), Kind::dataCorrupted, {"orientation"}},
  };
  expectDecodingFailures<SimulatorTargetSummary>(cases);
}

TEST(SimulatorTargetSummary, WindowIdZeroIsAWindow) {
  // Zero must not be taken for absence: the comparison holds only when the optional has a value
  // and that value is 0.
  EXPECT_EQ(json::decodeText<SimulatorTargetSummary>(withMember(R"("windowID":0)")).windowID, 0u);
}

TEST(SimulatorState, RawTextIsExact) {
  EXPECT_EQ(fromRaw<SimulatorState>("shutdown"), SimulatorState::shutdown);
  // Text that matches no case gives nullopt. It does not become SimulatorState::unknown, which
  // stands only for the literal text "unknown".
  EXPECT_EQ(fromRaw<SimulatorState>("Shutdown"), std::nullopt);
  EXPECT_EQ(fromRaw<SimulatorState>(""), std::nullopt);
  EXPECT_EQ(fromRaw<StreamStatus>("streaming"), StreamStatus::streaming);
  EXPECT_EQ(fromRaw<StreamStatus>("Streaming"), std::nullopt);
  EXPECT_EQ(json::encodeText(json::encode(SimulatorState::unknown)), R"("unknown")");
  EXPECT_EQ(json::decode<SimulatorState>(json::parse(R"("unknown")")), SimulatorState::unknown);
}

TEST(SimulatorState, LoneValueRejectsOtherTextsAndNonStrings) {
  // The last text wraps a valid state in a list and must still be rejected, so a decoder may not
  // unwrap it.
  for (const char* text : {R"("Booted")", "1", "null", R"(["booted"])"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(json::decode<SimulatorState>(json::parse(text)), json::DecodingError);
    EXPECT_THROW(json::decode<StreamStatus>(json::parse(text)), json::DecodingError);
  }
}

}  // namespace
}  // namespace tessaran
