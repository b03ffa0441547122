#include "webrtc/receiver_report_reader.h"

#include <gtest/gtest.h>

namespace tessaran {
namespace {

using namespace std::chrono_literals;

// The middle 32 bits of an NTP time `seconds` after some epoch: 16.16 fixed point.
std::uint32_t ntpMiddle(double seconds) { return static_cast<std::uint32_t>(seconds * 65536); }

// 1,000-byte packets, 100 a second (800 kbit/s), sequence numbers from 65,000
// (so they wrap); a sender report every 250 ms; the viewer's reports name
// the newest sender report it had, and how long it held it.
TEST(ReceiverReportReader, RoundTripReceivedRateAndLoss) {
  const struct {
    const char* name;
    std::chrono::milliseconds queue;  // what the sender report waited on its way
    double lostShare;                 // of the packets, as the report says
    std::optional<double> roundTripMs;
    double receivedLow, receivedHigh;
  } cases[] = {
      {"a clear path", 0ms, 0, 80.0, 790e3, 810e3},
      {"a queue of a second", 1000ms, 0, 1080.0, 790e3, 810e3},
      {"a quarter lost", 0ms, 0.25, 80.0, 590e3, 610e3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverReportReader reader;
    ReceiverReportSample sample;
    std::uint16_t sequence = 65'000;
    std::uint32_t extended = 65'000;
    for (auto at = 10ms; at <= 3s; at += 10ms) {
      reader.mediaPacketSent(sequence++, 1000);
      ++extended;
      if (at % 250ms == 0ms) reader.senderReportSent(ntpMiddle(at.count() / 1000.0), at);
      // Every 250 ms from 500 ms on the viewer reports: the sender report of
      // 250 ms before, which it got after 40 ms and the queue and held for
      // the rest of the way to its report. What it reports arrived 40 ms
      // after it was sent.
      if (at >= 500ms && at % 250ms == 0ms) {
        const auto sent = at - 250ms;
        const auto got = sent + 40ms + c.queue;
        const auto reported = std::max(got, at);
        const auto held = reported - got;
        sample = reader.reportArrived(
            reported + 40ms, {.fractionLost = static_cast<std::uint8_t>(c.lostShare * 256),
                              .extendedHighest = extended - 4,
                              .lastSenderReport = ntpMiddle(sent.count() / 1000.0),
                              .delaySinceLastSenderReport = static_cast<std::uint32_t>(held.count() * 65536 / 1000)});
      }
    }
    ASSERT_TRUE(sample.roundTripMs);
    EXPECT_NEAR(*sample.roundTripMs, *c.roundTripMs, 1);
    ASSERT_TRUE(sample.fractionLost);
    EXPECT_NEAR(*sample.fractionLost, c.lostShare, 0.005);
    ASSERT_TRUE(sample.receivedBps);
    EXPECT_GE(*sample.receivedBps, c.receivedLow);
    EXPECT_LE(*sample.receivedBps, c.receivedHigh);
  }
}

TEST(ReceiverReportReader, WhatAReportCannotSay) {
  ReceiverReportReader reader;
  for (std::uint16_t sequence = 0; sequence < 100; ++sequence) reader.mediaPacketSent(sequence, 1000);
  // No sender report yet, or one it no longer knows: no round trip. One
  // report: no rate yet.
  auto first = reader.reportArrived(1s, {.extendedHighest = 10});
  EXPECT_FALSE(first.roundTripMs);
  EXPECT_FALSE(first.receivedBps);
  auto unknown = reader.reportArrived(1250ms, {.extendedHighest = 40, .lastSenderReport = 12345});
  EXPECT_FALSE(unknown.roundTripMs);
  // A highest sequence number that jumps far (a restarted stream) counts nothing.
  auto jumped = reader.reportArrived(1500ms, {.extendedHighest = 40'000});
  EXPECT_FALSE(jumped.receivedBps);
  auto after = reader.reportArrived(1750ms, {.extendedHighest = 40'050});
  EXPECT_FALSE(after.receivedBps);  // the span starts again
}

}  // namespace
}  // namespace tessaran
