/*
 * Fixes the wire form of signaling messages: one flat object in which "type" sits beside the
 * fields of the chosen case. Each sample message is encoded to exact text and decoded back to an
 * equal value, and a table of bad inputs checks how decoding fails. The type is what decides which
 * other keys matter, so keys belonging to another case are ignored rather than refused. The last
 * test covers the payload records without the envelope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "models/signaling_message.h"

namespace tessaran {
namespace {

using json::CodingPath;
using Kind = json::DecodingError::Case;

SignalingMessage decode(const std::string& text) { return json::decodeText<SignalingMessage>(text); }

TEST(SignalingMessage, EveryCaseRoundTripsAsAFlatObject) {
  struct Case {
    SignalingMessage message;
    const char* wire;
  };
  // In the message column \r\n is a real line break, while in the raw wire string it is the JSON
  // escape for one. An index of 0 is written, and only absent optionals are omitted, as the second
  // ice row shows. A bye without a reason consists of the type alone.
  const Case cases[] = {
      {SignalingMessage::offer({"v=0\r\no=- 1 2 IN IP4 127.0.0.1"}), R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1","type":"offer"})"},
      {SignalingMessage::answer({"v=0"}), R"({"sdp":"v=0","type":"answer"})"},
      {SignalingMessage::ice({"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host", 0, "0"}),
       R"({"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0","type":"ice"})"},
      {SignalingMessage::ice({"c", std::nullopt, std::nullopt}), R"({"candidate":"c","type":"ice"})"},
      {SignalingMessage::bye(), R"({"type":"bye"})"},
      {SignalingMessage::bye("offer_refused"), R"({"reason":"offer_refused","type":"bye"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::encodeText(c.message), c.wire);
    EXPECT_EQ(decode(c.wire), c.message) << c.wire;
  }
  // Here "type" comes first, unlike in the encoded form, and the index of 0 must come out as a
  // present value.
  EXPECT_EQ(decode(R"({"type":"ice","candidate":"c","sdpMLineIndex":0})").as<SignalingIceCandidate>()->sdpMLineIndex, 0);
}

TEST(SignalingMessage, NullOptionalsReadAsAbsentAndUnusedKeysAreIgnored) {
  // The sdp key belongs to offers and answers, so an ice message drops it, and it does not return
  // when encoding.
  auto message = decode(R"({"type":"ice","candidate":"c","sdpMLineIndex":null,"sdpMid":null,"sdp":"ignored"})");
  EXPECT_EQ(message, SignalingMessage::ice({"c", std::nullopt, std::nullopt}));
  EXPECT_EQ(json::encodeText(message), R"({"candidate":"c","type":"ice"})");
  EXPECT_EQ(decode(R"({"type":"bye","sdp":"x","extra":[1]})"), SignalingMessage::bye());
  // A reason that is not text is one more unused key.
  EXPECT_EQ(decode(R"({"type":"bye","reason":7})"), SignalingMessage::bye());
  EXPECT_EQ(decode(R"({"type":"bye","reason":null})"), SignalingMessage::bye());
  // The type may follow the payload keys, so a decoder has to look it up by name and not rely on
  // it being first.
  EXPECT_EQ(decode(R"({"sdp":"x","type":"offer","candidate":"y"})").type(), SignalingMessage::Type::offer);
}

TEST(SignalingMessage, DecodingFailures) {
  struct Case {
    const char* name;
    const char* json;
    Kind kind;
    CodingPath path;
    // A null pointer means the wording is not checked for that row.
    const char* detail;
  };
  // The four ways a type can be wrong give different cases: unknown text is dataCorrupted, absence
  // keyNotFound, null valueNotFound, and a number typeMismatch. Null is an error here because the
  // key is required, unlike the optional ice fields. The last two rows have an empty path although
  // 1e400 sits under sdpMLineIndex: the text fails as a whole before keys are looked up.
  const Case cases[] = {
      {"type is case-sensitive", R"({"type":"Offer","sdp":"x"})", Kind::dataCorrupted, {"type"}, "Unknown signaling type Offer"},
      {"unknown type", R"({"type":"renegotiate"})", Kind::dataCorrupted, {"type"}, "Unknown signaling type renegotiate"},
      {"empty type", R"({"type":""})", Kind::dataCorrupted, {"type"}, "Unknown signaling type "},
      {"missing type", R"({"sdp":"x"})", Kind::keyNotFound, {"type"}, nullptr},
      {"null type", R"({"type":null})", Kind::valueNotFound, {"type"}, nullptr},
      {"numeric type", R"({"type":1})", Kind::typeMismatch, {"type"}, nullptr},
      {"offer without sdp", R"({"type":"offer"})", Kind::keyNotFound, {"sdp"}, nullptr},
      {"answer with null sdp", R"({"type":"answer","sdp":null})", Kind::valueNotFound, {"sdp"}, nullptr},
      {"ice without candidate", R"({"type":"ice","sdpMid":"0"})", Kind::keyNotFound, {"candidate"}, nullptr},
      {"fractional line index", R"({"type":"ice","candidate":"c","sdpMLineIndex":0.5})", Kind::dataCorrupted, {"sdpMLineIndex"}, nullptr},
      {"textual line index", R"({"type":"ice","candidate":"c","sdpMLineIndex":"0"})", Kind::typeMismatch, {"sdpMLineIndex"}, nullptr},
      {"numeric mid", R"({"type":"ice","candidate":"c","sdpMid":0})", Kind::typeMismatch, {"sdpMid"}, nullptr},
      {"not an object", R"(["offer"])", Kind::typeMismatch, {}, nullptr},
      {"not JSON", R"({"type":)", Kind::dataCorrupted, {}, nullptr},
      {"number beyond a double", R"({"type":"ice","candidate":"c","sdpMLineIndex":1e400})", Kind::dataCorrupted, {}, nullptr},
  };
  for (const auto& c : cases) {
    try {
      decode(c.json);
      // Reached only if decoding did not throw. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const json::DecodingError& error) {
      EXPECT_EQ(error.errorCase(), c.kind) << c.name;
      EXPECT_EQ(error.codingPath(), c.path) << c.name;
      // The test matters for the rows without wording, where comparing against a null pointer
      // would be wrong.
      if (c.detail != nullptr) {
        EXPECT_EQ(error.detail(), c.detail) << c.name;
      }
    }
  }
}

TEST(SignalingMessage, RecordsCodeOnTheirOwn) {
  // A record encoded by itself has no "type" key; only the enclosing message adds it.
  EXPECT_EQ(json::encodeText(SignalingOffer{"o"}), R"({"sdp":"o"})");
  EXPECT_EQ(json::encodeText(SignalingIceCandidate{"c", 1, std::nullopt}), R"({"candidate":"c","sdpMLineIndex":1})");
  EXPECT_EQ(json::decodeText<SignalingIceCandidate>(R"({"candidate":"c","sdpMid":"a"})"),
            (SignalingIceCandidate{"c", std::nullopt, "a"}));
  // Absent and present differ; zero is present.
  EXPECT_NE((SignalingIceCandidate{"c", 0, std::nullopt}), (SignalingIceCandidate{"c", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tessaran
