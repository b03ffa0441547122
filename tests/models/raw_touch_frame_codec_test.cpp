/*
 * Pins the binary frame that carries multi-touch commands, byte by byte and through round trips. A
 * frame has a fixed header, an optional lock token, a record count and then the touch records,
 * with integers in little-endian order. The helpers build an envelope, encode it and decode it
 * under a different udid, so a test shows which values travel in the frame and which the receiver
 * supplies. The later tests change single bytes at offsets worked out from that layout.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "models/raw_touch_frame_codec.h"

namespace tessaran {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The udid "SENDER" differs on purpose from the "RECEIVER" used by decoded, so a udid taken from
// the wrong side shows up.
CommandEnvelope multiTouch(std::vector<TouchEvent> events, std::uint64_t frameSeq = 0, std::int64_t ts = 0,
                           std::optional<std::string> lockToken = std::nullopt) {
  return {.v = 1, .ts = ts, .udid = "SENDER", .payload = CommandPayload::multiTouch({std::move(events), frameSeq}),
          .lockToken = std::move(lockToken)};
}

// Leaves force and timestamp at their defaults, so the record has no force bytes and takes 17
// bytes.
TouchEvent finger(double x, double y) { return {.id = 1, .phase = TouchEvent::Phase::moved, .x = x, .y = y}; }

// On failure it records the error and returns an empty frame, so the calling test goes on without
// reading an empty optional.
Bytes encoded(const CommandEnvelope& envelope) {
  auto frame = RawTouchFrameCodec::encode(envelope);
  EXPECT_TRUE(frame.has_value());
  return frame.value_or(Bytes{});
}

std::optional<CommandEnvelope> decoded(const Bytes& frame) { return RawTouchFrameCodec::decode(frame, "RECEIVER"); }

// The one event of a decoded single-event frame.
TouchEvent only(const std::optional<CommandEnvelope>& envelope) {
  // The checks here do not stop the test, so an empty TouchEvent is returned when there is nothing
  // to read.
  EXPECT_TRUE(envelope.has_value());
  if (!envelope) return {};
  const auto& events = envelope->payload.as<MultiTouchPayload>()->events;
  EXPECT_EQ(events.size(), 1u);
  return events.empty() ? TouchEvent{} : events.front();
}

TEST(RawTouchFrameCodec, EncodesAOneFingerMoveByteForByte) {
  // The timestamp is 12345.6 microseconds and rounds to 12346, which is 0x303a. The x value is 0.5
  // * 65535 = 32767.5 and rounds up to 32768.
  TouchEvent event{.id = 1, .phase = TouchEvent::Phase::moved, .x = 0.5, .y = 1.0, .timestampMs = 12.3456};
  const Bytes expected{
      'T', 'S', 'T', 0x01,                             // magic
      0x01,                                            // format
      0xe8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ts 1000
      0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // frameSeq 7
      0x00, 0x00,                                      // L = 0: no lock token
      0x01, 0x00,                                      // N = 1
      0x01, 0x00,                                      //   id 1
      0x01,                                            //   phase moved
      0x00, 0x80,                                      //   x 0.5 -> 32768
      0xff, 0xff,                                      //   y 1.0 -> 65535
      0x00,                                            //   kind direct
      0x00,                                            //   no force
      0x3a, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //   12.3456 ms -> 12346 µs
  };
  EXPECT_EQ(encoded(multiTouch({event}, 7, 1000)), expected);
  // The size is 25 bytes of header and counts plus one record of 17; a force value would add two
  // more.
  EXPECT_EQ(expected.size(), 42u);
}

TEST(RawTouchFrameCodec, EncodesLockTokenForceAndClampedIdByteForByte) {
  // Out-of-range input is clamped, not refused: the id, both coordinates and the timestamp all lie
  // outside what their fields can hold. The ts of -2 is different, as it is signed and must
  // survive.
  TouchEvent event{.id = 70000, .phase = TouchEvent::Phase::cancelled, .x = 1.5, .y = -0.2, .force = 0.25,
                   .kind = TouchEvent::Kind::pencil, .timestampMs = -5};
  const Bytes expected{
      'T', 'S', 'T', 0x01, 0x01,                       // magic, format
      0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // ts -2, two's complement
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // frameSeq 2^64 - 1
      0x02, 0x00, 'a', 'b',                            // L = 2, "ab"
      0x01, 0x00,                                      // N = 1
      0xff, 0xff,                                      //   id 70000 clamped to 65535
      0x04,                                            //   phase cancelled
      0xff, 0xff,                                      //   x 1.5 -> 65535
      0x00, 0x00,                                      //   y -0.2 -> 0
      0x01,                                            //   kind pencil
      0x01, 0x00, 0x40,                                //   force 0.25 -> 16383.75 -> 16384
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //   negative timestamp -> 0
  };
  EXPECT_EQ(encoded(multiTouch({event}, std::numeric_limits<std::uint64_t>::max(), -2, "ab")), expected);
}

TEST(RawTouchFrameCodec, RoundTripQuantisesAndTakesTheReceiversUdid) {
  std::vector<TouchEvent> events{
      {.id = 3, .phase = TouchEvent::Phase::began, .x = 0.1, .y = 0.9, .force = 0.333, .kind = TouchEvent::Kind::indirect, .timestampMs = 1.0004},
      {.id = -4, .phase = TouchEvent::Phase::stationary, .x = 0, .y = 1, .kind = TouchEvent::Kind::direct, .timestampMs = 2.5},
      {.id = 65535, .phase = TouchEvent::Phase::ended, .x = 0.5, .y = 0.5, .force = 1.0, .timestampMs = 1e6},
  };
  auto original = multiTouch(events, 99, -1'700'000'000'000, "lock");
  // The frame carries no envelope version, so the 9 is lost and the decoder fills in 1.
  original.v = 9;
  auto result = decoded(encoded(original));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->v, 1);
  EXPECT_EQ(result->udid, "RECEIVER");
  EXPECT_EQ(result->ts, -1'700'000'000'000);
  EXPECT_EQ(result->lockToken, "lock");
  const auto& payload = *result->payload.as<MultiTouchPayload>();
  EXPECT_EQ(payload.frameSeq, 99u);
  ASSERT_EQ(payload.events.size(), 3u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& got = payload.events[i];
    EXPECT_EQ(got.phase, events[i].phase);
    EXPECT_EQ(got.kind, events[i].kind);
    // A fraction is stored in steps of 1/65535, so rounding to the nearest step can be off by half
    // a step at most.
    EXPECT_NEAR(got.x, events[i].x, 0.5 / 65535);
    EXPECT_NEAR(got.y, events[i].y, 0.5 / 65535);
    EXPECT_EQ(got.force.has_value(), events[i].force.has_value());
    if (got.force) {
      EXPECT_NEAR(*got.force, *events[i].force, 0.5 / 65535);
    }
  }
  EXPECT_EQ(payload.events[0].id, 3);
  EXPECT_EQ(payload.events[1].id, 0);  // clamped
  // 1.0004 ms is 1000.4 microseconds, which rounds to 1000 and comes back as exactly 1.0.
  EXPECT_EQ(payload.events[0].timestampMs, 1.0);  // whole microseconds
  EXPECT_EQ(payload.events[1].timestampMs, 2.5);
  EXPECT_EQ(payload.events[2].timestampMs, 1e6);
  EXPECT_EQ(payload.events[2].force, 1.0);
  EXPECT_EQ(payload.events[1].y, 1.0);  // 65535 decodes to exactly 1
}

TEST(RawTouchFrameCodec, FractionAndMicrosecondRules) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    double decodedX;
  };
  // Infinities clamp to the ends like other out-of-range values. 0.5 does not come back exactly,
  // since the nearest step above it is 32768/65535.
  const Case fractions[] = {{1.5, 1.0}, {inf, 1.0}, {-0.2, 0.0}, {-0.0, 0.0}, {-inf, 0.0}, {0.5, 32768 / 65535.0}, {1.0, 1.0}};
  for (const auto& c : fractions) EXPECT_EQ(only(decoded(encoded(multiTouch({finger(c.value, 0)})))).x, c.decodedX) << c.value;

  struct Stamp {
    double milliseconds;
    double decoded;
  };
  // Half a microsecond rounds up, so 0.0005 ms becomes 0.001 and 0.0004 becomes 0. Infinity and
  // not-a-number give 0, while a finite value that is too large, such as 1e300, stops at the
  // largest 64-bit count.
  const Stamp stamps[] = {{12.3456, 12.346}, {-5, 0}, {0, 0}, {inf, 0}, {nan, 0}, {0.0005, 0.001}, {0.0004, 0},
                          {1e300, 18446744073709551615.0 / 1000}};
  for (const auto& c : stamps) {
    auto event = finger(0, 0);
    event.timestampMs = c.milliseconds;
    EXPECT_EQ(only(decoded(encoded(multiTouch({event})))).timestampMs, c.decoded) << c.milliseconds;
  }
}

// The token length and the record count are 16-bit fields, so 65535 is the last value that fits
// and 65536 must be refused, not wrapped to 0. A command other than multi-touch has no binary form
// at all.
TEST(RawTouchFrameCodec, RefusesWhatAFrameCannotCarry) {
  auto tap = CommandEnvelope{.ts = 1, .udid = "U", .payload = CommandPayload::tap({0.5, 0.5})};
  EXPECT_EQ(RawTouchFrameCodec::encode(tap), std::nullopt);
  EXPECT_EQ(RawTouchFrameCodec::encode(multiTouch({}, 0, 0, std::string(65536, 'k'))), std::nullopt);
  EXPECT_TRUE(RawTouchFrameCodec::encode(multiTouch({}, 0, 0, std::string(65535, 'k'))));
  EXPECT_EQ(RawTouchFrameCodec::encode(multiTouch(std::vector<TouchEvent>(65536))), std::nullopt);
  EXPECT_TRUE(RawTouchFrameCodec::encode(multiTouch(std::vector<TouchEvent>(65535))));
  // Not-a-number has no fraction: the sender falls back to JSON, which
  // refuses it loudly, instead of a touch landing in a corner.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(RawTouchFrameCodec::encode(multiTouch({finger(nan, 0)})), std::nullopt);
  EXPECT_EQ(RawTouchFrameCodec::encode(multiTouch({finger(0, nan)})), std::nullopt);
  auto pressed = finger(0, 0);
  pressed.force = nan;
  EXPECT_EQ(RawTouchFrameCodec::encode(multiTouch({pressed})), std::nullopt);
}

TEST(RawTouchFrameCodec, SmallestFrameIsAnEmptyMultiTouch) {
  // An empty token is written as length 0, the same bytes as no token, so the decoder can't tell
  // the two apart.
  auto frame = encoded(multiTouch({}, 0, 0, ""));
  EXPECT_EQ(frame.size(), RawTouchFrameCodec::kMinimumFrameSize);
  auto result = decoded(frame);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->commandType(), CommandType::multiTouch);
  EXPECT_TRUE(result->payload.as<MultiTouchPayload>()->events.empty());
  EXPECT_EQ(result->lockToken, std::nullopt);  // an empty token comes back absent
}

TEST(RawTouchFrameCodec, ForceFlagOtherThanOneMeansNoForceBytes) {
  auto frame = encoded(multiTouch({finger(0.5, 0.5)}));
  // With no token the record starts at byte 25, and its force flag sits after id, phase, x, y and
  // kind, which take 2 + 1 + 2 + 2 + 1 = 8 bytes.
  const std::size_t flag = RawTouchFrameCodec::kMinimumFrameSize + 8;
  for (std::uint8_t value : {std::uint8_t{2}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
    frame[flag] = value;
    // If the decoder took the flag as set, it would read this byte as force and then run short of
    // timestamp bytes.
    frame[flag + 1] = 0x10;  // first byte of the timestamp: 16 µs
    auto event = only(decoded(frame));
    EXPECT_EQ(event.force, std::nullopt);
    EXPECT_EQ(event.timestampMs, 0.016);
  }
}

TEST(RawTouchFrameCodec, DecoderRefusesMalformedFrames) {
  const auto valid = encoded(multiTouch({finger(0.5, 0.5)}, 1, 2, "tok"));
  // The token "tok" moves the record three bytes on, to offset 28, and puts the record count at
  // 26. The token length is at 21 and its text starts at 23.
  const std::size_t record = RawTouchFrameCodec::kMinimumFrameSize + 3;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  // Each entry changes one thing in a valid frame of 45 bytes. A count of 0 leaves 17 unread bytes
  // and must fail like the trailing byte. Announcing force takes two bytes from the timestamp,
  // which then has six of its eight left.
  const Case cases[] = {
      {"trailing byte", [](Bytes& f) { f.push_back(0); }},
      {"wrong magic", [](Bytes& f) { f[2] = 'X'; }},
      {"magic version 2", [](Bytes& f) { f[3] = 0x02; }},
      {"format 2", [](Bytes& f) { f[4] = 0x02; }},
      {"phase 5", [&](Bytes& f) { f[record + 2] = 5; }},
      {"kind 3", [&](Bytes& f) { f[record + 7] = 3; }},
      {"lock token not UTF-8", [](Bytes& f) { f[23] = 0xff; }},
      {"lock token longer than the frame", [](Bytes& f) { f[21] = 0xff; }},
      {"one record more than sent", [](Bytes& f) { f[26] = 2; }},
      {"one record fewer than sent", [](Bytes& f) { f[26] = 0; }},
      {"force announced but missing", [&](Bytes& f) { f[record + 8] = 1; }},
  };
  // Without this check the cases below would also pass if the decoder refused the undamaged frame.
  ASSERT_TRUE(decoded(valid));
  for (const auto& c : cases) {
    Bytes frame = valid;
    c.damage(frame);
    EXPECT_EQ(decoded(frame), std::nullopt) << c.name;
  }
  // Cuts the frame at every shorter length, so a length check missing before any one field would
  // show up here.
  for (std::size_t length = 0; length < valid.size(); ++length) {
    EXPECT_EQ(decoded(Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length))), std::nullopt) << length;
  }
}

TEST(RawTouchFrameCodec, ACountTheBytesCannotHoldFailsBeforeAllocating) {
  // 25 bytes that claim 65,535 records: nothing is reserved for them.
  auto frame = encoded(multiTouch({}));
  // With no token the record count is at offsets 23 and 24.
  frame[23] = 0xff;
  frame[24] = 0xff;
  EXPECT_EQ(decoded(frame), std::nullopt);
  // Room for two minimal records but a claim of three.
  auto two = encoded(multiTouch({finger(0, 0), finger(1, 1)}));
  // Three records need at least 3 * 17 = 51 bytes, but only 34 follow the count.
  two[23] = 3;
  EXPECT_EQ(decoded(two), std::nullopt);
}

}  // namespace
}  // namespace tessaran
