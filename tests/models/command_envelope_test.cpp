/*
 * Fixes the JSON form of commands and their acknowledgements. Small helpers build envelope texts
 * and turn decoding errors into comparable values, and everyCommand supplies one sample per
 * command type to the tests that must cover them all. Between them the tests say which input is
 * refused, with the kind of error and the path to it, and which odd input is let through. Encoding
 * is checked mostly by decoding again and by looking at which members are written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "models/command_envelope.h"

namespace tessaran {
namespace {

using json::CodingPath;
using Kind = json::DecodingError::Case;

// Bad input throws json::DecodingError, which failureOf depends on.
CommandEnvelope decodeEnvelope(const std::string& text) { return json::decodeText<CommandEnvelope>(text); }

// Pastes both arguments in as they are, so they must already be valid JSON text. An empty payload
// leaves the member out altogether, which is not the same as passing "null": envelopeWith("home",
// "") gives {"v":1,"t":"home","ts":7,"udid":"U"}.
std::string envelopeWith(const std::string& type, const std::string& payload) {
  return R"({"v":1,"t":")" + type + R"(","ts":7,"udid":"U")" + (payload.empty() ? "" : ",\"payload\":" + payload) + "}";
}

struct Failure {
  Kind kind;
  // Member names from the outside in, with an array element written as "Index 0"; empty when the
  // top-level value itself is wrong.
  CodingPath path;
};

// Only DecodingError is caught. Any other exception goes on to the test framework and counts as a
// failure there.
Failure failureOf(const std::string& text) {
  try {
    decodeEnvelope(text);
  } catch (const json::DecodingError& error) {
    return {error.errorCase(), error.codingPath()};
  }
  ADD_FAILURE() << "decoded: " << text;
  // Reached only after the failure has been recorded; the empty value just lets the caller's loop
  // carry on with its next row.
  return {};
}

// One envelope of every command type; every one must survive a round trip.
std::vector<CommandEnvelope> everyCommand() {
  // Sets every field, the optional force included. The multiTouch sample pairs it with a touch
  // that names only its id, so one frame covers both the full and the sparse form.
  TouchEvent finger{.id = 3, .phase = TouchEvent::Phase::moved, .x = 0.25, .y = 0.75, .force = 0.5,
                    .kind = TouchEvent::Kind::pencil, .timestampMs = 12.5};
  // The order has to match allCases<CommandType>(), because the round-trip test compares by index.
  // Some values are extreme on purpose: the frame number 18446744073709551615 is the largest
  // 64-bit one and would lose digits if it passed through a double, and the swipe's duration of
  // -10 shows that nothing is clamped.
  std::vector<CommandPayload> payloads = {
      CommandPayload::tap({0.1, 0.2}),
      CommandPayload::doubleTap({0.3, 0.4}),
      CommandPayload::press({0.5, 0.6, 800}),
      CommandPayload::drag({0, 0, 1, 1, 250}),
      CommandPayload::swipe({1, 1, 0, 0, -10}),
      CommandPayload::text({"héllo 👋"}),
      CommandPayload::key({40, 1 << 20}),
      CommandPayload::home(),
      CommandPayload::lock(),
      CommandPayload::rotate({SimulatorOrientation::landscapeRight}),
      CommandPayload::shake(),
      CommandPayload::pasteClipboard(),
      CommandPayload::screenshot(),
      CommandPayload::multiTouch({{finger, TouchEvent{.id = 4}}, 18446744073709551615ull}),
      CommandPayload::pointerMove({0.9, 0.1, 42}),
      CommandPayload::pointerScroll({0.5, 0.5, -3, 4.5, TouchEvent::Phase::ended}),
      CommandPayload::pushNotification({"com.example", R"({"aps":{"alert":"hi"}})"}),
      CommandPayload::openURL({"https://example.com/a?b=c"}),
      CommandPayload::setLocation({SetLocationPayload::Mode::set, 52.5, 13.4}),
      CommandPayload::setStatusBar({"9:41", 100, 4, 3, "5g", false}),
      CommandPayload::setPrivacy({PrivacyPayload::Action::grant, "photos", "com.example"}),
      CommandPayload::setAppearance({AppearancePayload::Style::dark, "accessibility-large"}),
      CommandPayload::eraseSimulator({"yes"}),
      CommandPayload::appLifecycle({AppLifecyclePayload::Action::install, std::nullopt, "/tmp/A.app"}),
      CommandPayload::logSubscription({LogSubscriptionPayload::Action::start, "process == \"x\"", "debug"}),
  };
  std::vector<CommandEnvelope> envelopes;
  // Too large for 32 bits, and raised by one per envelope so that no two samples share a
  // timestamp.
  std::int64_t ts = 1'700'000'000'000;
  for (auto& payload : payloads) {
    envelopes.push_back({.v = 1, .ts = ts++, .udid = "SIM-1", .payload = payload, .lockToken = std::nullopt});
  }
  // One envelope with a token and the rest without cover both the written and the omitted member.
  envelopes[0].lockToken = "lock-token";
  return envelopes;
}

TEST(CommandEnvelope, EveryCommandTypeRoundTrips) {
  auto envelopes = everyCommand();
  // Catches a command type that was added without a sample, and stops the test before the indexing
  // below could run past the shorter list.
  ASSERT_EQ(envelopes.size(), allCases<CommandType>().size());
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    const auto& envelope = envelopes[i];
    SCOPED_TRACE(std::string(rawValue(envelope.commandType())));
    EXPECT_EQ(envelope.commandType(), allCases<CommandType>()[i]);
    auto text = json::encodeText(envelope);
    auto decoded = decodeEnvelope(text);
    EXPECT_EQ(decoded, envelope);
    // Encoding again must give the same text, which would reveal a difference that operator== does
    // not look at.
    EXPECT_EQ(json::encodeText(decoded), text);
    auto written = json::parse(text);
    EXPECT_EQ(written["t"], std::string(rawValue(envelope.commandType())));
    // Holds for commands without data as well: they write an empty object and do not drop the
    // member.
    EXPECT_TRUE(written["payload"].is_object());
  }
}

TEST(CommandEnvelope, PayloadlessCommandsIgnoreThePayloadMember) {
  for (const char* type : {"home", "lock", "shake", "pasteClipboard", "screenshot"}) {
    // The first entry leaves the member out, and the others range from null to a filled object. A
    // tap would be refused for a missing, null or array payload, but these types never look at it.
    for (const char* payload : {"", "null", "[1,2]", "\"x\"", "{}", R"({"x":1})"}) {
      SCOPED_TRACE(std::string(type) + " " + payload);
      auto envelope = decodeEnvelope(envelopeWith(type, payload));
      EXPECT_EQ(envelope.commandType(), *fromRaw<CommandType>(type));
      // Whatever came in is dropped, so the envelope is written back with {}.
      EXPECT_EQ(json::encode(envelope)["payload"], json::Json::object());
    }
  }
}

// Pins the kind of error and the exact path for each bad input. When several members are bad, the
// one read first is reported, and the order of reading is the decoder's, not that of the text.
TEST(CommandEnvelope, DecodingFailsOnTheFirstBadMemberInOrder) {
  struct Case {
    const char* name;
    std::string json;
    Kind kind;
    CodingPath path;
  };
  // A wrong JSON type is typeMismatch, while the right type with an unusable value, such as 1.5
  // for an integer or an unknown enum text, is dataCorrupted. A null gives valueNotFound and an
  // absent member keyNotFound, except that an absent payload counts as valueNotFound, just like a
  // null one. The row {"v":1,"ts":1} lacks both t and udid and reports t, which shows that t is
  // read before udid.
  const Case cases[] = {
      {"t wrong case", envelopeWith("Tap", R"({"x":0,"y":0})"), Kind::dataCorrupted, {"t"}},
      {"t trailing space", envelopeWith("tap ", R"({"x":0,"y":0})"), Kind::dataCorrupted, {"t"}},
      {"t missing before udid", R"({"v":1,"ts":1})", Kind::keyNotFound, {"t"}},
      {"t null", R"({"t":null,"v":1,"ts":1,"udid":"u"})", Kind::valueNotFound, {"t"}},
      {"v missing", R"({"t":"home","ts":1,"udid":"u"})", Kind::keyNotFound, {"v"}},
      {"ts fraction", R"({"t":"home","v":1,"ts":1.5,"udid":"u"})", Kind::dataCorrupted, {"ts"}},
      {"ts text", R"({"t":"home","v":1,"ts":"1","udid":"u"})", Kind::typeMismatch, {"ts"}},
      {"udid number", R"({"t":"home","v":1,"ts":1,"udid":5})", Kind::typeMismatch, {"udid"}},
      {"lockToken number", R"({"t":"home","v":1,"ts":1,"udid":"u","lockToken":5})", Kind::typeMismatch, {"lockToken"}},
      {"payload missing", envelopeWith("tap", ""), Kind::valueNotFound, {"payload"}},
      {"payload null", envelopeWith("tap", "null"), Kind::valueNotFound, {"payload"}},
      {"payload array", envelopeWith("tap", "[1]"), Kind::typeMismatch, {"payload"}},
      {"text member missing", envelopeWith("text", "{}"), Kind::keyNotFound, {"payload", "text"}},
      {"duration fraction", envelopeWith("press", R"({"x":0,"y":0,"durationMs":250.5})"), Kind::dataCorrupted,
       {"payload", "durationMs"}},
      {"touch without kind", envelopeWith("multiTouch", R"({"events":[{"id":1,"phase":"began","x":0,"y":0,"timestampMs":1}],"frameSeq":0})"),
       Kind::keyNotFound, {"payload", "events", "Index 0", "kind"}},
      {"phase wrong case", envelopeWith("pointerScroll", R"({"x":0,"y":0,"deltaX":0,"deltaY":0,"phase":"Began"})"),
       Kind::dataCorrupted, {"payload", "phase"}},
      {"frameSeq negative", envelopeWith("multiTouch", R"({"events":[],"frameSeq":-1})"), Kind::dataCorrupted,
       {"payload", "frameSeq"}},
      {"orientation unknown", envelopeWith("rotate", R"({"orientation":"landscape"})"), Kind::dataCorrupted,
       {"payload", "orientation"}},
      {"status bar without clear", envelopeWith("setStatusBar", R"({"time":"9:41","battery":5})"), Kind::keyNotFound,
       {"payload", "clear"}},
      {"battery fraction", envelopeWith("setStatusBar", R"({"battery":80.5,"clear":true})"), Kind::dataCorrupted,
       {"payload", "battery"}},
      {"payloadJSON object", envelopeWith("pushNotification", R"({"bundleID":"a","payloadJSON":{}})"),
       Kind::typeMismatch, {"payload", "payloadJSON"}},
      {"action wrong case", envelopeWith("appLifecycle", R"({"action":"Install"})"), Kind::dataCorrupted,
       {"payload", "action"}},
      {"privacy without service", envelopeWith("setPrivacy", R"({"action":"grant"})"), Kind::keyNotFound,
       {"payload", "service"}},
      {"erase without token", envelopeWith("eraseSimulator", "{}"), Kind::keyNotFound, {"payload", "confirmToken"}},
      {"not an object", "[]", Kind::typeMismatch, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failure = failureOf(c.json);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.path, c.path);
  }
}

TEST(CommandEnvelope, LenientWhereTheWireIsLenient) {
  // Extra members are dropped and not written back.
  auto tap = decodeEnvelope(envelopeWith("tap", R"({"x":0,"y":1,"durationMs":5})") + "");
  EXPECT_EQ(tap.payload, CommandPayload::tap({0.0, 1.0}));
  EXPECT_FALSE(json::encode(tap)["payload"].contains("durationMs"));
  // Any version and negative timestamps pass unchanged.
  auto v99 = decodeEnvelope(R"({"t":"home","v":99,"ts":-1,"udid":"","lockToken":null})");
  EXPECT_EQ(v99.v, 99);
  EXPECT_EQ(v99.ts, -1);
  EXPECT_EQ(v99.lockToken, std::nullopt);
  // A null token is read as absent and then left out, so null is not echoed back.
  EXPECT_FALSE(json::encode(v99).contains("lockToken"));
  // Records do not clamp or cross-check.
  auto location = decodeEnvelope(envelopeWith("setLocation", R"({"mode":"clear","latitude":1,"longitude":2})"));
  // The coordinates survive although the mode is "clear"; whoever handles the command has to look
  // at the mode first.
  EXPECT_EQ(location.payload.as<SetLocationPayload>()->latitude, 1.0);
  auto onlyClear = decodeEnvelope(envelopeWith("setStatusBar", R"({"clear":false})"));
  // Optional members that were absent are omitted on writing and do not turn into null.
  EXPECT_EQ(json::encode(onlyClear)["payload"], json::parse(R"({"clear":false})"));
  auto appearance = decodeEnvelope(envelopeWith("setAppearance", "{}"));
  // No member of this payload is required, unlike setStatusBar, which fails without "clear".
  EXPECT_EQ(json::encode(appearance)["payload"], json::Json::object());
  auto touch = decodeEnvelope(envelopeWith(
      "multiTouch", R"({"events":[{"id":1,"phase":"began","x":2,"y":-1,"force":null,"kind":"direct","timestampMs":3}],"frameSeq":0})"));
  // A null force means the same as no force. The touch also has x 2 and y -1, and decoding accepts
  // them, so a range check is left to the code that uses the values.
  EXPECT_EQ(touch.payload.as<MultiTouchPayload>()->events[0].force, std::nullopt);
  EXPECT_FALSE(json::encode(touch)["payload"]["events"][0].contains("force"));
}

TEST(CommandPayload, DeliveryIsFastOnlyForContinuousInput) {
  for (auto envelope : everyCommand()) {
    auto type = envelope.commandType();
    // The fast types are spelled out here, so a newly added command is expected to be reliable
    // until it is named in this list.
    bool fast = type == CommandType::drag || type == CommandType::swipe || type == CommandType::multiTouch ||
                type == CommandType::pointerMove || type == CommandType::pointerScroll;
    EXPECT_EQ(envelope.payload.delivery(), fast ? CommandPayload::Delivery::fast : CommandPayload::Delivery::reliable)
        << rawValue(type);
  }
  // Same numbers, different commands.
  EXPECT_NE(CommandPayload::drag({0, 0, 1, 1, 5}), CommandPayload::swipe({0, 0, 1, 1, 5}));
}

TEST(CommandAck, OptionalTextsAreIndependentOfOk) {
  auto ack = json::decodeText<CommandAck>(R"({"ts":9,"ok":true})");
  EXPECT_EQ(ack, (CommandAck{9, true, std::nullopt, std::nullopt}));
  // The absent texts are left out entirely, and "ok" comes before "ts" although the struct lists
  // them the other way round.
  EXPECT_EQ(json::encodeText(ack), R"({"ok":true,"ts":9})");
  // Both texts are set while ok is true, and the round trip must keep all of it: no field is
  // derived from another or cleared because of it.
  CommandAck failed{10, true, "busy", "still done"};
  EXPECT_EQ(json::decodeText<CommandAck>(json::encodeText(failed)), failed);
  // Only the two texts are optional; a missing ok is an error and does not default to false.
  EXPECT_THROW(json::decodeText<CommandAck>(R"({"ts":9})"), json::DecodingError);
}

TEST(CommandType, RawTextsMatchExactly) {
  EXPECT_EQ(fromRaw<CommandType>("openURL"), CommandType::openURL);
  // One letter in another case, or a leading space, gives no match; the result is nullopt and not
  // an exception.
  EXPECT_EQ(fromRaw<CommandType>("openUrl"), std::nullopt);
  EXPECT_EQ(fromRaw<CommandType>(" tap"), std::nullopt);
  // Reading each type's own text back would fail if two types shared a text or if one were missing
  // from the lookup.
  for (auto type : allCases<CommandType>()) EXPECT_EQ(fromRaw<CommandType>(rawValue(type)), type);
}

}  // namespace
}  // namespace tessaran
