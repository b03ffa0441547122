#include "webrtc/receiver_report_reader.h"

#include <gtest/gtest.h>

namespace tessaran {
namespace {

using namespace std::chrono_literals;

// The middle 32 bits of an NTP time `seconds` after some epoch: 16.16 fixed point.
std::uint32_t ntpMiddle(double seconds) { return static_cast<std::uint32_t>(seconds * 65536); }

// 1,000-byte packets, 100 a second (800 kbit/s), sequence numbers from 65,000
// (so they wrap); a sender report every 250 ms; the viewer's reports name
// the newest sender report it had, and how long it held it, and the packet
// sent 30 ms before it reported as the newest it got.
TEST(ReceiverReportReader, RoundTripReceivedRateAndLoss) {
  const struct {
    const char* name;
    std::chrono::milliseconds queue;  // what the sender report waited on its way
    double lostShare;                 // of the packets, as the report says
    std::optional<double> roundTripMs;
    double receivedLow, receivedHigh;
    std::chrono::milliseconds newestPacketDelay;  // from its sending to the report's arrival
  } cases[] = {
      {"a clear path", 0ms, 0, 80.0, 790e3, 810e3, 70ms},
      {"a queue of a second", 1000ms, 0, 1080.0, 790e3, 810e3, 860ms},
      {"a quarter lost", 0ms, 0.25, 80.0, 590e3, 610e3, 70ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverReportReader reader;
    ReceiverReportSample sample;
    std::uint16_t sequence = 65'000;
    std::uint32_t extended = 65'000;
    for (auto at = 10ms; at <= 3s; at += 10ms) {
      reader.mediaPacketSent(sequence++, 1000, at);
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
    // The sender report of the last report, sent at 2.75 s.
    EXPECT_EQ(sample.roundTripSentAt, std::chrono::nanoseconds(2750ms));
    EXPECT_EQ(sample.newestPacketDelay, std::chrono::nanoseconds(c.newestPacketDelay));
    ASSERT_TRUE(sample.fractionLost);
    EXPECT_NEAR(*sample.fractionLost, c.lostShare, 0.005);
    ASSERT_TRUE(sample.receivedBps);
    EXPECT_GE(*sample.receivedBps, c.receivedLow);
    EXPECT_LE(*sample.receivedBps, c.receivedHigh);
    // The last report alone: the 25 packets of 1,000 bytes since the one before, less those lost.
    EXPECT_NEAR(sample.receivedBytes, 25'000 * (1 - c.lostShare), 1);
  }
}

TEST(ReceiverReportReader, WhatAReportCannotSay) {
  ReceiverReportReader reader;
  for (std::uint16_t sequence = 0; sequence < 100; ++sequence) reader.mediaPacketSent(sequence, 1000, 0ms);
  // No sender report yet, or one it no longer knows: no round trip. The
  // first report counts from the first packet sent.
  auto first = reader.reportArrived(1s, {.extendedHighest = 10});
  EXPECT_FALSE(first.roundTripMs);
  ASSERT_TRUE(first.receivedBps);
  EXPECT_NEAR(*first.receivedBps, 88e3, 1);  // 11 packets in a second
  ASSERT_TRUE(first.bitrateSentBps);
  EXPECT_NEAR(*first.bitrateSentBps, 800e3, 1);
  auto unknown = reader.reportArrived(1250ms, {.extendedHighest = 40, .lastSenderReport = 12345});
  EXPECT_FALSE(unknown.roundTripMs);
  // A highest sequence number that jumps far (a restarted stream) counts nothing.
  auto jumped = reader.reportArrived(1500ms, {.extendedHighest = 40'000});
  EXPECT_FALSE(jumped.receivedBps);
  EXPECT_EQ(jumped.packets, 0);
  for (std::uint16_t sequence = 40'001; sequence <= 40'050; ++sequence) reader.mediaPacketSent(sequence, 500, 1600ms);
  auto after = reader.reportArrived(1750ms, {.extendedHighest = 40'050});
  ASSERT_TRUE(after.receivedBps);  // the span starts again at the jump: 50 packets of 500 bytes in 250 ms
  EXPECT_NEAR(*after.receivedBps, 800e3, 1);
  EXPECT_EQ(after.packets, 50);
}

// Sender reports every 250 ms; the viewer names the one of 10 s, which took
// 40 ms to reach it, in a report that reaches the sender at 11.1 s: its own
// round trip is 80 ms, but the ones sent after it have not come through (a
// queue holds them): the second of them, sent at 10.5 s, has a round trip of
// 600 ms at least. With one later report missing (it may be lost) the report
// says only its own.
TEST(ReceiverReportReader, LaterSenderReportsOverdueAreAQueue) {
  ReceiverReportReader reader;
  reader.mediaPacketSent(0, 1000, 10s);
  for (auto at = 10'000ms; at <= 11'000ms; at += 250ms) reader.senderReportSent(ntpMiddle(at.count() / 1000.0), at);
  auto held = [](std::chrono::milliseconds span) { return static_cast<std::uint32_t>(span.count() * 65536 / 1000); };
  const auto overdue = reader.reportArrived(
      1100ms + 10s, {.extendedHighest = 0, .lastSenderReport = ntpMiddle(10), .delaySinceLastSenderReport = held(1020ms)});
  ASSERT_TRUE(overdue.roundTripMs);
  EXPECT_NEAR(*overdue.roundTripMs, 600, 1);
  EXPECT_EQ(overdue.roundTripSentAt, std::chrono::nanoseconds(10'500ms));
  const auto oneMissing = reader.reportArrived(
      1100ms + 10s, {.extendedHighest = 0, .lastSenderReport = ntpMiddle(10.75), .delaySinceLastSenderReport = held(270ms)});
  ASSERT_TRUE(oneMissing.roundTripMs);
  EXPECT_NEAR(*oneMissing.roundTripMs, 80, 1);
  EXPECT_EQ(oneMissing.roundTripSentAt, std::chrono::nanoseconds(10'750ms));
}

// A viewer that leaves rtpbin's default interval reports every 2 to 7 s:
// each report says what arrived since the one before, however long ago, and
// the requests for lost packets between them count each packet once
// (within 2 s, across reports: a viewer asks again until the repair comes),
// against the packets sent since the report (or the requests) before, with
// the least time from sending one of them to its request; the report says
// how many were asked for since the one before.
TEST(ReceiverReportReader, SparseReportsAndTheRequestsBetweenThem) {
  ReceiverReportReader reader;
  std::uint16_t sequence = 0;
  auto send = [&](int packets, std::chrono::milliseconds at) {
    for (int count = 0; count < packets; ++count) reader.mediaPacketSent(sequence++, 1000, at);
  };
  send(10, 0ms);
  reader.reportArrived(1s, {.extendedHighest = 9});
  // 5 s at 100 packets a second (800 kbit/s), a tenth of them lost.
  send(250, 2s);
  const auto early = reader.repairsRequested(3500ms, {100, 101, 102});
  EXPECT_EQ(early.requested, 3);
  EXPECT_EQ(early.sent, 250);
  EXPECT_EQ(early.sentBytes, 250'000);
  EXPECT_EQ(early.leastDelay, std::chrono::milliseconds(1500));
  send(250, 4s);
  // Their repairs: 80 kbit/s over the report's span, on a stream of their own.
  for (int count = 0; count < 50; ++count) reader.repairSent(1000);
  const auto again = reader.repairsRequested(5s, {102, 103, 300});
  EXPECT_EQ(again.requested, 2);  // 102 was asked for already
  EXPECT_EQ(again.sent, 250);
  EXPECT_EQ(again.leastDelay, std::chrono::seconds(1));  // 300, sent at 4 s; 103 was sent over 2 s ago
  const auto report = reader.reportArrived(6s, {.fractionLost = 26, .extendedHighest = 509});
  ASSERT_TRUE(report.receivedBps);
  EXPECT_NEAR(*report.receivedBps, 800e3 * (1 - 26 / 256.0), 1);
  EXPECT_EQ(report.packets, 500);
  ASSERT_TRUE(report.bitrateSentBps);
  EXPECT_NEAR(*report.bitrateSentBps, 800e3, 1);
  EXPECT_NEAR(report.repairsSentBps, 80e3, 1);
  EXPECT_EQ(report.span, 5s);
  EXPECT_EQ(report.requested, 5);
  // A request after the report for a packet asked for within 2 s is a
  // repeat; one asked for longer ago counts afresh.
  send(20, 6200ms);
  const auto repeated = reader.repairsRequested(6400ms, {300});
  EXPECT_EQ(repeated.requested, 0);
  EXPECT_EQ(repeated.sent, 20);
  EXPECT_FALSE(repeated.leastDelay);
  const auto next = reader.repairsRequested(6500ms, {102});
  EXPECT_EQ(next.requested, 1);
  EXPECT_EQ(next.sent, 0);
  const auto after = reader.reportArrived(7s, {.extendedHighest = 529});
  EXPECT_EQ(after.requested, 1);
  EXPECT_EQ(after.repairsSentBps, 0);  // each report counts its own span's
}

// The viewer finds a packet missing when the one after it comes, so a
// request's round trip counts from sending that one: a sender that paused
// after the missing packet (its encoder taking a new rate) is no queue.
// Packets asked for together count from the first after them all; a request
// for a packet none has followed yet, or that came sooner than any could,
// gives no figure.
TEST(ReceiverReportReader, ARequestsRoundTripCountsFromThePacketThatShowedTheGap) {
  using namespace std::chrono_literals;
  ReceiverReportReader reader;
  for (std::uint16_t sequence = 0; sequence < 10; ++sequence) reader.mediaPacketSent(sequence, 1000, 1s);
  reader.mediaPacketSent(10, 1000, 1400ms);  // after a pause of 400 ms
  reader.mediaPacketSent(11, 1000, 1410ms);
  reader.mediaPacketSent(12, 1000, 1420ms);
  EXPECT_EQ(reader.repairsRequested(1500ms, {9}).leastDelay, 100ms);
  EXPECT_EQ(reader.repairsRequested(1520ms, {10, 11}).leastDelay, 100ms);
  EXPECT_FALSE(reader.repairsRequested(1530ms, {12}).leastDelay);
}

// The viewer's latest report on the media stream, as the statistics read it:
// what the estimator read, and what the block carries besides.
TEST(ReceiverReportReader, TheLatestReportWithTheRoundTripItGave) {
  ReceiverReportReader reader;
  EXPECT_FALSE(reader.latestReport());
  // 200 packets from sequence 65,500 on (the count wraps), a sender report at 1 s.
  std::uint16_t sequence = 65'500;
  for (int packet = 0; packet < 200; ++packet) reader.mediaPacketSent(sequence++, 1000, 1s);
  reader.senderReportSent(ntpMiddle(1), 1s);

  // The viewer got the sender report 40 ms after it left and reports 60 ms
  // later, which reaches us 40 ms after that: 80 ms round trip. Up to the
  // 150th packet (65,649 extended by one cycle), 7 lost, jitter of 450 ticks
  // of the 90 kHz clock.
  const std::uint32_t highest = 65'500 + 149;
  reader.reportArrived(1140ms, {.fractionLost = 12,
                                .extendedHighest = highest,
                                .lastSenderReport = ntpMiddle(1),
                                .delaySinceLastSenderReport = 60 * 65536 / 1000,
                                .packetsLost = 7,
                                .jitter = 450});
  ASSERT_TRUE(reader.latestReport());
  auto report = *reader.latestReport();
  EXPECT_DOUBLE_EQ(report.fractionLost, 12 / 256.0);
  EXPECT_EQ(report.packetsLost, 7);
  EXPECT_EQ(report.packetsReceived, 143);
  EXPECT_DOUBLE_EQ(report.jitterSeconds, 0.005);
  ASSERT_TRUE(report.roundTripMs);
  EXPECT_NEAR(*report.roundTripMs, 80, 1);

  // A block that names no sender report (or one no longer known) gives no
  // round trip: the last one holds, the rest is the new block's.
  const struct {
    const char* name;
    std::uint32_t lastSenderReport;
  } unknown[] = {{"none named", 0}, {"one not known", 12345}};
  for (const auto& row : unknown) {
    reader.reportArrived(1500ms, {.extendedHighest = highest + 50,
                                  .lastSenderReport = row.lastSenderReport,
                                  .packetsLost = 9,
                                  .jitter = 900});
    report = *reader.latestReport();
    EXPECT_EQ(report.packetsLost, 9) << row.name;
    EXPECT_EQ(report.packetsReceived, 191) << row.name;
    EXPECT_DOUBLE_EQ(report.jitterSeconds, 0.01) << row.name;
    EXPECT_DOUBLE_EQ(report.fractionLost, 0) << row.name;
    ASSERT_TRUE(report.roundTripMs) << row.name;
    EXPECT_NEAR(*report.roundTripMs, 80, 1) << row.name;
  }

  // Duplicates that outnumber the lost make the viewer's count negative: none lost.
  reader.reportArrived(1600ms, {.extendedHighest = highest + 50, .packetsLost = -2});
  EXPECT_EQ(reader.latestReport()->packetsLost, 0);
  EXPECT_EQ(reader.latestReport()->packetsReceived, 200);
}

TEST(ReceiverReportReader, ALatestReportBeforeAnyPacketCountsNoneReceived) {
  ReceiverReportReader reader;
  reader.reportArrived(1s, {.extendedHighest = 10, .packetsLost = 1, .jitter = 90});
  ASSERT_TRUE(reader.latestReport());
  EXPECT_EQ(reader.latestReport()->packetsLost, 1);
  EXPECT_FALSE(reader.latestReport()->packetsReceived);
  EXPECT_DOUBLE_EQ(reader.latestReport()->jitterSeconds, 0.001);
}

}  // namespace
}  // namespace tessaran
