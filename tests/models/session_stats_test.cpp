/*
 * Checks the session stats answer and the arithmetic behind its figures. The JSON half decodes and
 * encodes whole answers or single parts, with statsBody joining a capture and a connection object
 * into one body. The other half calls measureCaptureWindow and packetLossPercent directly with
 * small numbers whose results can be worked out by hand. A theme common to both is that a missing
 * reading is kept apart from a reading of zero or false.
 */
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "decoding_failure.h"
#include "models/session_stats.h"

namespace tessaran {
namespace {

using json::CodingPath;
using Kind = json::DecodingError::Case;
using testing::DecodingFailureCase;
using testing::decodingFailure;
using testing::expectDecodingFailures;

// Decodes as it stands, so the capture keys it lacks may be absent. Its last character must stay
// the closing brace, because a later test inserts a member just before it.
constexpr std::string_view kCapture =
    R"({"fps":29.97,"targetFps":30,"estimatedBitrateKbps":4000,"droppedFrames":0,"captureMode":"window"})";

// Both arguments must be complete JSON objects, as they are pasted in without quoting or checks.
// The timestamp is fixed here, so the failure rows about timestamps spell out their own body.
std::string statsBody(std::string_view capture, std::string_view connection) {
  return R"({"sessionId":"S","udid":"U","timestamp":"2026-01-02T03:04:05Z","capture":)" + std::string(capture) +
         R"(,"connection":)" + std::string(connection) + "}";
}

// The stats answer as the host writes it: sorted keys at every level, compact.
TEST(SessionStatsResponse, HostWriterGoldenBody) {
  using namespace std::chrono;
  // fps and packetLossPercent are given as the whole number 25 but are real fields, so they must
  // print as 25.0. targetFps is an integer field and prints as 30.
  SessionStatsResponse stats{
      .sessionId = "S",
      .udid = "U",
      .timestamp = Date{sys_days{2026y / January / 2} + 3h + 4min + 5s},
      .capture = {.fps = 25, .targetFps = 30, .estimatedBitrateKbps = 4000, .droppedFrames = 10, .width = 1179,
                  .height = 2556, .captureMode = "iosurface", .pureCaptureAvailable = false,
                  .maxBitrateBps = 8'000'000, .degradationPreference = "maintainFramerate", .captureBufferDepth = 3},
      .connection = {.peerConnectionState = "connected", .dataChannelState = "open", .roundTripTimeMs = 12.5,
                     .packetsLost = 1, .packetsReceived = 3, .packetLossPercent = 25,
                     .availableOutgoingBitrateKbps = 2500.5}};
  auto body = json::encodeText(stats, {.escapeSlashes = true});
  EXPECT_EQ(body,
            R"({"capture":{"captureBufferDepth":3,"captureMode":"iosurface","degradationPreference":"maintainFramerate",)"
            R"("droppedFrames":10,"estimatedBitrateKbps":4000,"fps":25.0,"height":2556,"maxBitrateBps":8000000,)"
            R"("pureCaptureAvailable":false,"targetFps":30,"width":1179},)"
            R"("connection":{"availableOutgoingBitrateKbps":2500.5,"dataChannelState":"open","packetLossPercent":25.0,)"
            R"("packetsLost":1,"packetsReceived":3,"peerConnectionState":"connected","roundTripTimeMs":12.5},)"
            R"("sessionId":"S","timestamp":"2026-01-02T03:04:05Z","udid":"U"})");
  EXPECT_EQ(json::decodeText<SessionStatsResponse>(body), stats);
}

// A null packetsLost reads as absent and is dropped when encoding, so the output is shorter than
// the input.
TEST(SessionConnectionStats, StateOnlyDecodesAndEncodesOneKey) {
  auto stats = json::decodeText<SessionConnectionStats>(R"({"peerConnectionState":"new","packetsLost":null})");
  EXPECT_EQ(stats, SessionConnectionStats{.peerConnectionState = "new"});
  EXPECT_EQ(json::encodeText(stats), R"({"peerConnectionState":"new"})");
  // A whole number is accepted for a real field: 12 reads as 12.0.
  EXPECT_EQ(json::decodeText<SessionConnectionStats>(R"({"peerConnectionState":"new","roundTripTimeMs":12})").roundTripTimeMs,
            12.0);
}

TEST(SessionCaptureStats, RealsStayRealAndFalseIsPresent) {
  auto stats = json::decodeText<SessionStatsResponse>(statsBody(kCapture, R"({"peerConnectionState":"new"})"));
  EXPECT_DOUBLE_EQ(stats.capture.fps, 29.97);
  std::string withFalse(kCapture);
  // Inserting at size minus one puts the new member before the closing brace, and its leading
  // comma separates it from captureMode.
  withFalse.insert(withFalse.size() - 1, R"(,"pureCaptureAvailable":false)");
  auto capture = json::decodeText<SessionCaptureStats>(withFalse);
  // An absent optional does not compare equal to false, so this fails if the decoder drops the
  // key.
  EXPECT_EQ(capture.pureCaptureAvailable, false);
  EXPECT_NE(json::encodeText(capture).find(R"("pureCaptureAvailable":false)"), std::string::npos);
}

TEST(SessionStatsResponse, DecodingFailures) {
  // Paths run from the outermost key inwards. The fractional 29.5 is a number, only not a whole
  // one, so it gives dataCorrupted, while a number in place of the timestamp text gives
  // typeMismatch. The whole-number fps of 1 in the first two rows is valid and is not what fails.
  const DecodingFailureCase cases[] = {
      {"capture without mode",
       statsBody(R"({"fps":1,"targetFps":30,"estimatedBitrateKbps":1,"droppedFrames":0})", R"({"peerConnectionState":"new"})"),
       Kind::keyNotFound, {"capture", "captureMode"}},
      {"fractional target fps",
       statsBody(R"({"fps":1,"targetFps":29.5,"estimatedBitrateKbps":1,"droppedFrames":0,"captureMode":"window"})",
                 R"({"peerConnectionState":"new"})"),
       Kind::dataCorrupted, {"capture", "targetFps"}},
      {"timestamp as number",
       R"({"sessionId":"S","udid":"U","timestamp":1767323045,"capture":)" + std::string(kCapture) +
           R"(,"connection":{"peerConnectionState":"new"}})",
       Kind::typeMismatch, {"timestamp"}},
      {"timestamp beyond what a date holds",
       R"({"sessionId":"S","udid":"U","timestamp":"4050-01-02T03:04:05Z","capture":)" + std::string(kCapture) +
           R"(,"connection":{"peerConnectionState":"new"}})",
       Kind::dataCorrupted, {"timestamp"}},
      {"connection without state", statsBody(kCapture, R"({"dataChannelState":"open"})"), Kind::keyNotFound,
       {"connection", "peerConnectionState"}},
  };
  expectDecodingFailures<SessionStatsResponse>(cases);
}

TEST(MeasureCaptureWindow, WindowArithmetic) {
  struct Case {
    const char* name;
    double window;
    std::int64_t frames;
    std::int64_t bytes;
    std::int64_t targetFps;
    CaptureWindowMeasures expected;
  };
  // Expected values are fps, kilobits per second and dropped frames. First row: 50 frames / 2 s =
  // 25, 1,000,000 bytes * 8 / 2 s / 1000 = 4000, and 30 * 2 - 50 = 10 dropped. With 70 frames the
  // last figure would be -10 and is held at 0. 1,999 bytes give 7.996, cut to 7, whereas 3 * 1.5 =
  // 4.5 expected frames round up to 5. A zero window yields zeros instead of a division.
  const Case cases[] = {
      {"some frames missing", 2.0, 50, 1'000'000, 30, {25.0, 4000, 10}},
      {"more frames than asked never go negative", 2.0, 70, 0, 30, {35.0, 0, 0}},
      {"bitrate truncates", 2.0, 1, 1'999, 1, {0.5, 7, 1}},
      {"half a frame rounds away from zero", 1.5, 0, 0, 3, {0.0, 0, 5}},
      {"empty window measures zero rates", 0.0, 10, 10'000, 30, {0.0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(measureCaptureWindow(c.window, c.frames, c.bytes, c.targetFps), c.expected);
  }
}

TEST(PacketLossPercent, NeedsBothCountsAndAtLeastOnePacket) {
  // With no packets at all there is nothing to divide by, so the result is absent and not 0.
  EXPECT_EQ(packetLossPercent(0, 0), std::nullopt);
  EXPECT_EQ(packetLossPercent(std::nullopt, 10), std::nullopt);
  EXPECT_EQ(packetLossPercent(5, std::nullopt), std::nullopt);
  // Lost packets against none received is no reading, not total loss.
  EXPECT_EQ(packetLossPercent(5, 0), std::nullopt);
  // A negative received count is treated like none received.
  EXPECT_EQ(packetLossPercent(5, -1), std::nullopt);
  // Zero lost out of ten is a real reading, so it is 0.0 and not absent.
  EXPECT_EQ(packetLossPercent(0, 10), 0.0);
  // The divisor is lost plus received: 1 / (1 + 3) = 25 percent.
  EXPECT_EQ(packetLossPercent(1, 3), 25.0);
  // Adding these two counts as 64-bit integers would overflow. The exact 50.0 holds only if the
  // total is formed in a wider or floating-point type.
  EXPECT_EQ(packetLossPercent(INT64_MAX, INT64_MAX), 50.0);
}

}  // namespace
}  // namespace tessaran
