/*
 * Pins the JSON form of the signaling envelopes in both directions. An envelope is an object whose
 * single known key names the message type, with the fields held in an inner object under "_0". The
 * tests compare encoded text exactly, decode the same text back, and then go through input that
 * must be refused or tolerated. Decoding problems surface as json::DecodingError and values that
 * JSON cannot hold as json::EncodingError.
 */
#include "webrtc/signaling_v2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/json_errors.h"

namespace tessaran {
namespace {

using namespace SignalingV2;

std::string encodeText(const Envelope& envelope) {
  auto bytes = encode(envelope);
  return {bytes.begin(), bytes.end()};
}

Envelope decodeText(std::string_view text) {
  // The span only borrows the characters, so text has to stay alive until decode returns.
  return decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(SignalingV2Test, EncodesTheExamplesByteForByte) {
  struct Row {
    Envelope envelope;
    std::string text;
  };
  // The expected texts fix the details a peer could depend on: keys are sorted by name whatever
  // the field order in the struct, an absent echoTimestamp leaves no key, slashes are escaped, and
  // csvData is base64, so the bytes a,b become YSxi.
  std::vector<Row> rows{
      {AdaptiveTarget{1'500'000, 30, 1280, 30, LayerPreference::mid},
       R"({"adaptiveTarget":{"_0":{"bitrateBps":1500000,"fps":30,"layerPreference":"mid","maxDimension":1280,"qpCap":30}}})"},
      {ContentState{ContentMode::scrolling, 0.85, 7}, R"({"contentState":{"_0":{"confidence":0.85,"mode":"scrolling","timestamp":7}}})"},
      {TelemetryProbe{5, std::nullopt}, R"({"telemetryProbe":{"_0":{"originTimestamp":5}}})"},
      {TelemetryProbe{5, 9}, R"({"telemetryProbe":{"_0":{"echoTimestamp":9,"originTimestamp":5}}})"},
      {EncoderEvent{EncoderEventKind::keyframeSent, 3}, R"({"encoderEvent":{"_0":{"kind":"keyframeSent","timestamp":3}}})"},
      {RendererFeedback{RendererFeedbackKind::jitterSpike, 2.5, 4},
       R"({"rendererFeedback":{"_0":{"kind":"jitterSpike","magnitude":2.5,"timestamp":4}}})"},
      {TelemetryDumpChunk{"S1", "rtp", 0, false, {'a', ',', 'b'}},
       R"({"telemetryDump":{"_0":{"chunkIndex":0,"csvData":"YSxi","isFinal":false,"kind":"rtp","sessionID":"S1"}}})"},
      {LogLineFrame{1700000000123, "a/b \"q\""}, R"({"logLine":{"_0":{"line":"a\/b \"q\"","timestamp":1700000000123}}})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(encodeText(row.envelope), row.text);
    EXPECT_EQ(decodeText(row.text), row.envelope) << row.text;
  }
}

TEST(SignalingV2Test, RefusesWhatIsNotExactlyOneEnvelope) {
  // Only known type names count as keys here: the first two texts have none and the third has two.
  // All three must give the same error case and detail.
  for (const char* text : {R"({})", R"({"other":1})", R"({"adaptiveTarget":{"_0":{}},"logLine":{"_0":{}}})"}) {
    try {
      decodeText(text);
      ADD_FAILURE() << text;
    } catch (const json::DecodingError& error) {
      EXPECT_EQ(error.errorCase(), json::DecodingError::Case::typeMismatch);
      EXPECT_EQ(error.detail(), "Invalid number of keys found, expected one.");
    }
  }
}

TEST(SignalingV2Test, DecodeEdgeList) {
  // Each text breaks one rule: the "_0" level is missing, an enum name differs in case, an integer
  // has a fraction, a required field is absent, a number stands for a boolean, the base64 is
  // invalid, or the payload or the whole document is not an object.
  const std::vector<std::string> failing{
      R"({"encoderEvent":{"kind":"keyframeSent","timestamp":1}})",
      R"({"adaptiveTarget":{"_0":{"bitrateBps":1,"fps":30,"layerPreference":"Mid","maxDimension":1,"qpCap":1}}})",
      R"({"adaptiveTarget":{"_0":{"bitrateBps":1,"fps":30.5,"layerPreference":"mid","maxDimension":1,"qpCap":1}}})",
      R"({"adaptiveTarget":{"_0":{"bitrateBps":1,"fps":30,"layerPreference":"mid","maxDimension":1}}})",
      R"({"telemetryDump":{"_0":{"chunkIndex":0,"csvData":"","isFinal":1,"kind":"k","sessionID":"s"}}})",
      R"({"telemetryDump":{"_0":{"chunkIndex":0,"csvData":"@@@","isFinal":true,"kind":"k","sessionID":"s"}}})",
      R"({"logLine":{"_0":"text"}})",
      R"([])", R"("x")", R"(null)", "not json", "",
  };
  for (const auto& text : failing) {
    EXPECT_THROW(decodeText(text), json::DecodingError) << text;
  }
  // Unknown keys are ignored beside the type name and beside "_0", so a peer may add fields
  // without breaking this decoder.
  EXPECT_EQ(decodeText(R"({"encoderEvent":{"_0":{"kind":"layerChange","timestamp":1},"x":2},"extra":true})"),
            Envelope(EncoderEvent{EncoderEventKind::layerChange, 1}));
  // A whole number is accepted for a floating-point field. The mode is called static on the wire
  // but staticContent in the code, since static is a C++ keyword.
  EXPECT_EQ(decodeText(R"({"contentState":{"_0":{"confidence":1,"mode":"static","timestamp":0}}})"),
            Envelope(ContentState{ContentMode::staticContent, 1.0, 0}));
  // An explicit null reads the same as a missing key, and encoding the result again leaves the key
  // out.
  auto probe = decodeText(R"({"telemetryProbe":{"_0":{"originTimestamp":1,"echoTimestamp":null}}})");
  EXPECT_EQ(probe, Envelope(TelemetryProbe{1, std::nullopt}));
  EXPECT_EQ(encodeText(probe), R"({"telemetryProbe":{"_0":{"originTimestamp":1}}})");
  // Decoding checks types, not ranges: a bitrate of 0 and a frame rate of -1 pass, so code that
  // uses the values must check them itself.
  EXPECT_EQ(decodeText(R"({"adaptiveTarget":{"_0":{"bitrateBps":0,"fps":-1,"layerPreference":"low","maxDimension":1,"qpCap":1}}})"),
            Envelope(AdaptiveTarget{0, -1, 1, 1, LayerPreference::low}));
  auto empty = decodeText(R"({"telemetryDump":{"_0":{"chunkIndex":0,"csvData":"","isFinal":true,"kind":"k","sessionID":"s"}}})");
  // This has to be a fatal check because the next line dereferences the pointer.
  ASSERT_NE(empty.as<TelemetryDumpChunk>(), nullptr);
  EXPECT_TRUE(empty.as<TelemetryDumpChunk>()->csvData.empty());
}

TEST(SignalingV2Test, NonFiniteNumbersDoNotEncode) {
  // JSON has no notation for NaN or infinity, so encode throws instead of writing text that a peer
  // could not parse. The data channel's failed flush test relies on this same NaN.
  EXPECT_THROW(encode(ContentState{ContentMode::video, std::nan(""), 1}), json::EncodingError);
  EXPECT_THROW(encode(RendererFeedback{RendererFeedbackKind::decodeUnderrun, INFINITY, 1}), json::EncodingError);
}

}  // namespace
}  // namespace tessaran
