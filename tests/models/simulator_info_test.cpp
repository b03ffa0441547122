/*
 * Tests the simulator description sent to clients, alone and inside a list. Small helpers build
 * JSON text: simulatorJson gives a valid object to which members can be added, and listJson wraps
 * objects into a list body. Tests decode that text, compare it with records or with the expected
 * error, and compare one encoded list with exact text. The closing tests need no JSON and look at
 * lock state and equality on records built in place.
 */
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "decoding_failure.h"
#include "models/simulator_info.h"

namespace tessaran {
namespace {

using json::CodingPath;
using Kind = json::DecodingError::Case;
using testing::decodingFailure;

// Must agree value for value with bootedCapabilities below, since decoded objects are compared
// with that record.
constexpr std::string_view kCapabilities =
    R"({"framebufferStream":true,"touchInjection":true,"multiTouch":"best-effort","hardwareButtons":true,"textInput":true})";

// A simulator object holding only the six required keys, plus `extra` members.
std::string simulatorJson(std::string_view extra = "") {
  std::string text = R"({"udid":"U1","name":"iPhone 16","runtime":"iOS 18.2","state":"booted","isAvailable":true,"capabilities":)";
  text += kCapabilities;
  // The caller passes bare members without braces or a leading comma; the comma is added only when
  // there is something to add, as a trailing one would be invalid JSON.
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

// The argument may hold several objects separated by commas, which is how a good and a bad
// simulator are put into one list.
std::string listJson(std::string_view simulator) { return R"({"simulators":[)" + std::string(simulator) + "]}"; }

SimulatorCapabilitiesInfo bootedCapabilities() { return {true, true, "best-effort", true, true}; }

TEST(SimulatorInfo, RequiredKeysOnlyLeaveTheSevenOptionalsAbsent) {
  auto info = json::decodeText<SimulatorInfo>(simulatorJson());
  // Members not named here keep their defaults, so the comparison also shows that the optionals
  // were left empty by the decoder.
  EXPECT_EQ(info, (SimulatorInfo{.udid = "U1", .name = "iPhone 16", .runtime = "iOS 18.2",
                                 .state = SimulatorState::booted, .isAvailable = true,
                                 .capabilities = bootedCapabilities()}));
  // Encoding to a value instead of text lets the loop ask for each key. A key written as null
  // would be caught as well.
  auto encoded = json::encode(info);
  for (const char* key : {"osVersion", "screen", "thumbnailURL", "isLocked", "isStreaming", "viewerCount", "lockOwner"}) {
    EXPECT_FALSE(encoded.contains(key)) << key;
  }
}

// The body of `GET /v1/simulators` as the host writes it: sorted keys,
// compact, every "/" escaped.
TEST(SimulatorListResponse, HostWriterGoldenBody) {
  // lockOwner is the one optional left empty, so it is the one key missing from the body. isLocked
  // is false but present, and must be written.
  SimulatorInfo info{.udid = "U1", .name = "iPhone 16", .runtime = "iOS 18.2", .osVersion = "18.2",
                     .state = SimulatorState::booted, .isAvailable = true,
                     .screen = SimulatorScreenInfo{402, 874, 3, SimulatorOrientation::portrait},
                     .thumbnailURL = "/v1/simulators/U1/thumbnail", .capabilities = bootedCapabilities(),
                     .isLocked = false, .isStreaming = true, .viewerCount = 2, .lockOwner = std::nullopt};
  SimulatorListResponse list{{info}};
  auto body = json::encodeText(list, {.escapeSlashes = true});
  // Screen sizes and scale are real fields, so 402, 874 and 3 print with ".0", while viewerCount
  // stays a plain 2. Keys are sorted inside the nested objects too.
  EXPECT_EQ(body,
            R"({"simulators":[{"capabilities":{"framebufferStream":true,"hardwareButtons":true,)"
            R"("multiTouch":"best-effort","textInput":true,"touchInjection":true},"isAvailable":true,)"
            R"("isLocked":false,"isStreaming":true,"name":"iPhone 16","osVersion":"18.2","runtime":"iOS 18.2",)"
            R"("screen":{"heightPoints":874.0,"orientation":"portrait","scale":3.0,"widthPoints":402.0},)"
            R"("state":"booted","thumbnailURL":"\/v1\/simulators\/U1\/thumbnail","udid":"U1","viewerCount":2}]})");
  EXPECT_EQ(json::decodeText<SimulatorListResponse>(body), list);
}

TEST(SimulatorListResponse, EmptyListDecodesAndMissingKeyFails) {
  // An empty array is a valid answer, whereas leaving the key out is an error.
  EXPECT_TRUE(json::decodeText<SimulatorListResponse>(R"({"simulators":[]})").simulators.empty());
  auto error = decodingFailure<SimulatorListResponse>("{}");
  EXPECT_EQ(error.errorCase(), Kind::keyNotFound);
  EXPECT_EQ(error.codingPath(), CodingPath{"simulators"});
}

TEST(SimulatorListResponse, OneBadSimulatorFailsTheWholeList) {
  struct Case {
    const char* name;
    std::string simulator;
    Kind kind;
    CodingPath path;
  };
  // Paths are written as if the bad object stood alone, at Index 0; the loop corrects the
  // position. The multiTouch row swaps "best-effort", 13 characters with its quotes, for a bare
  // true, which leaves the JSON valid but the type wrong. The fractional viewer count is
  // dataCorrupted, since 2.5 is a number but not a whole one.
  const Case cases[] = {
      {"no isAvailable", R"({"udid":"U","name":"n","runtime":"r","state":"booted","capabilities":)" + std::string(kCapabilities) + "}",
       Kind::keyNotFound, {"simulators", "Index 0", "isAvailable"}},
      {"no capabilities", R"({"udid":"U","name":"n","runtime":"r","state":"booted","isAvailable":true})",
       Kind::keyNotFound, {"simulators", "Index 0", "capabilities"}},
      {"state outside the three", R"({"udid":"U","name":"n","runtime":"r","state":"Creating","isAvailable":true,"capabilities":)" +
                                      std::string(kCapabilities) + "}",
       Kind::dataCorrupted, {"simulators", "Index 0", "state"}},
      {"multiTouch as flag", simulatorJson().replace(simulatorJson().find(R"("best-effort")"), 13, "true"),
       Kind::typeMismatch, {"simulators", "Index 0", "capabilities", "multiTouch"}},
      {"fractional viewer count", simulatorJson(R"("viewerCount":2.5)"), Kind::dataCorrupted,
       {"simulators", "Index 0", "viewerCount"}},
      {"screen without orientation", simulatorJson(R"("screen":{"widthPoints":1,"heightPoints":2,"scale":1})"),
       Kind::keyNotFound, {"simulators", "Index 0", "screen", "orientation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good object in front proves that the decoder reports the real position and that one
    // valid entry does not save the list.
    auto error = decodingFailure<SimulatorListResponse>(listJson(simulatorJson() + "," + c.simulator));
    EXPECT_EQ(error.errorCase(), c.kind);
    // A copy is needed because the table is const.
    auto path = c.path;
    path[1] = "Index 1";  // the bad simulator follows a good one
    EXPECT_EQ(error.codingPath(), path);
  }
}

TEST(SimulatorInfo, LenientValuesThatAreStillValid) {
  // The thumbnail text is taken as it is, without a leading slash, and the unknown "future" object
  // is skipped. A count of 0 stays present, while a null osVersion becomes absent.
  auto info = json::decodeText<SimulatorInfo>(
      simulatorJson(R"("thumbnailURL":"thumbs/U1","viewerCount":0,"osVersion":null,"future":{"a":1})"));
  EXPECT_EQ(info.thumbnailURL, "thumbs/U1");
  EXPECT_EQ(info.viewerCount, 0);
  EXPECT_EQ(info.osVersion, std::nullopt);
  EXPECT_EQ(json::decodeText<SimulatorInfo>(simulatorJson(R"("thumbnailURL":null)")).thumbnailURL, std::nullopt);
  // Both calls build the same text, so the offset found in one fits the other. The length 13
  // covers the word and its two quotes, leaving an empty string that must decode.
  auto emptyLevel = simulatorJson().replace(simulatorJson().find(R"("best-effort")"), 13, R"("")");
  EXPECT_EQ(json::decodeText<SimulatorInfo>(emptyLevel).capabilities.multiTouch, "");
}

TEST(SimulatorInfo, ControlLockedFollowsLockOrOwner) {
  struct Case {
    const char* name;
    std::optional<bool> isLocked;
    std::optional<std::string> lockOwner;
    bool locked;
  };
  // Locked means that the flag is true or an owner is present. The owner's text does not matter:
  // with a false flag and an owner of "", the result is still locked. An absent flag counts as not
  // locked.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, false},
      {"unlocked flag only", false, std::nullopt, false},
      {"locked flag only", true, std::nullopt, true},
      {"owner despite false flag", false, "", true},
      {"owner without flag", std::nullopt, "phone", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatorInfo info{.udid = "U", .isLocked = c.isLocked, .lockOwner = c.lockOwner};
    EXPECT_EQ(info.isControlLocked(), c.locked);
  }
}

TEST(SimulatorInfo, IdentityIsTheUdidWhileEqualityComparesEverything) {
  SimulatorInfo a{.udid = "U", .name = "n", .viewerCount = 1};
  SimulatorInfo b = a;
  b.viewerCount = 2;
  // A difference in viewerCount alone is enough to make two records unequal, even with the same
  // udid.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.id(), b.id());
  SimulatorInfo absent = a;
  absent.viewerCount = std::nullopt;
  a.viewerCount = 0;
  // A count of 0 and no count at all are different values, so equality must not treat them alike.
  EXPECT_NE(a, absent);
  // No state was set on this record, so the default state must not count as booted.
  EXPECT_FALSE(a.isBooted());
}

}  // namespace
}  // namespace tessaran
