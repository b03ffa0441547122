#include "webrtc/packet_pacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace tessaran {
namespace {

using namespace std::chrono_literals;

// Each case offers packets of 1,200 bytes at the given instants and names
// when each leaves (offer plus delay).
TEST(PacketPacer, SpreadsABurstAtItsRateAndLetsSmallFramesThrough) {
  const struct {
    const char* name;
    double rateBps;
    std::vector<std::chrono::milliseconds> offered;
    std::vector<std::chrono::milliseconds> leaves;
  } cases[] = {
      // 1,200 bytes at 960 kbit/s take 10 ms; two packets are the burst.
      {"a burst is spread at the rate", 960'000, {0ms, 0ms, 0ms, 0ms, 0ms}, {0ms, 0ms, 0ms, 10ms, 20ms}},
      {"packets slower than the rate leave at once", 960'000, {0ms, 10ms, 20ms, 30ms}, {0ms, 10ms, 20ms, 30ms}},
      {"a pause earns no credit", 960'000, {0ms, 500ms, 500ms, 500ms, 500ms}, {0ms, 500ms, 500ms, 500ms, 510ms}},
      {"a late packet waits only for what is left", 960'000, {0ms, 0ms, 0ms, 0ms, 15ms}, {0ms, 0ms, 0ms, 10ms, 20ms}},
      {"no rate: no pacing", 0, {0ms, 0ms, 0ms, 0ms}, {0ms, 0ms, 0ms, 0ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketPacer pacer;
    pacer.setRate(c.rateBps);
    std::vector<std::chrono::milliseconds> leaves;
    for (const auto at : c.offered) {
      leaves.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at + pacer.delayFor(at, 1'200)));
    }
    EXPECT_EQ(leaves, c.leaves);
  }
}

// A 60 KB key frame at 2.5 times 1.6 Mbit/s leaves over about 120 ms: a
// 2 Mbit/s link drains half of it meanwhile, so its queue holds at most half.
TEST(PacketPacer, AKeyFrameLeavesOverTimeAtARateAboveTheEncoders) {
  PacketPacer pacer;
  pacer.setRate(1'600'000 * PacketPacer::kRateFactor);
  std::chrono::nanoseconds last{0};
  for (int packet = 0; packet < 50; ++packet) last = pacer.delayFor(0ns, 1'200);
  EXPECT_GE(last, 110ms);
  EXPECT_LE(last, 120ms);
  // A rate change applies to what comes next.
  pacer.setRate(0);
  EXPECT_EQ(pacer.delayFor(1ms, 1'200), 0ns);
}

// Retransmissions at 3.84 Mbit/s of estimate: their quarter of it over half
// a second is 60,000 bytes (50 packets of 1,200), filling again at 120 kB/s.
TEST(PacketPacer, RetransmissionsStayWithinTheEstimateAndDelayTheMediaBehindThem) {
  const struct {
    const char* name;
    std::vector<std::chrono::milliseconds> offered;
    int admitted;
  } cases[] = {
      {"a burst within the budget passes", std::vector<std::chrono::milliseconds>(50, 0ms), 50},
      {"beyond it the rest is dropped", std::vector<std::chrono::milliseconds>(80, 0ms), 50},
      {"the budget fills again over time", [] {
         std::vector<std::chrono::milliseconds> offered(50, 0ms);
         offered.insert(offered.end(), 20, 100ms);  // 100 ms earn 10 packets
         return offered;
       }(), 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketPacer pacer;
    pacer.setRate(960'000 * PacketPacer::kRateFactor);
    int admitted = 0;
    for (const auto at : c.offered) admitted += pacer.admitRetransmission(at, 1'200, 3'840'000) ? 1 : 0;
    EXPECT_EQ(admitted, c.admitted);
  }

  // Media offered after ten retransmissions waits until they have left at
  // the pacing rate (4 ms each at 2.4 Mbit/s), less the burst.
  PacketPacer pacer;
  pacer.setRate(960'000 * PacketPacer::kRateFactor);
  for (int packet = 0; packet < 10; ++packet) ASSERT_TRUE(pacer.admitRetransmission(0ms, 1'200, 3'840'000));
  EXPECT_EQ(pacer.backlog(0ms), 40ms);
  EXPECT_EQ(pacer.delayFor(0ms, 1'200), 32ms);
  EXPECT_EQ(pacer.backlog(10ms), 34ms);
  EXPECT_EQ(pacer.backlog(100ms), 0ms);
}

// What the sender takes off the encoder's rate: the retransmissions that
// left lately, fading over the window; those refused took nothing.
TEST(PacketPacer, RetransmissionsThatLeftLatelyShowAsARateThatFades) {
  PacketPacer pacer;
  pacer.setRate(960'000 * PacketPacer::kRateFactor);
  EXPECT_EQ(pacer.retransmissionRateBps(0ms), 0);
  // 50 of 1,200 bytes fill the budget at 3.84 Mbit/s; ten more are refused.
  for (int packet = 0; packet < 60; ++packet) pacer.admitRetransmission(0ms, 1'200, 3'840'000);
  // 60,000 bytes over half a second.
  EXPECT_NEAR(pacer.retransmissionRateBps(0ms), 960'000, 1);
  EXPECT_NEAR(pacer.retransmissionRateBps(500ms), 960'000 / std::exp(1.0), 1);
  EXPECT_LT(pacer.retransmissionRateBps(3s), 10'000);
  // A later one adds to what is left of the earlier ones.
  ASSERT_TRUE(pacer.admitRetransmission(500ms, 1'200, 3'840'000));
  EXPECT_NEAR(pacer.retransmissionRateBps(500ms), 960'000 / std::exp(1.0) + 19'200, 1);
}

// What the encoder is given of the link: the link less the retransmissions'
// budget, or less what they took lately when that is more, at least half.
// Media that filled the link would leave a burst of repairs nowhere but the
// link's queue.
TEST(PacketPacer, MediaLeaveRoomForABurstOfRetransmissions) {
  // 60,000 bytes at once fill the budget at 3.84 Mbit/s: 960 kbit/s over the window.
  auto afterBurst = [](PacketPacer& pacer) {
    for (int packet = 0; packet < 50; ++packet) ASSERT_TRUE(pacer.admitRetransmission(0ms, 1'200, 3'840'000));
  };
  const struct {
    const char* name;
    bool burst;
    std::chrono::milliseconds at;
    double linkBps;
    double media;
  } cases[] = {
      {"none lately: the budget is kept", false, 0ms, 2'000'000, 1'500'000},
      {"a burst that took the budget", true, 0ms, 3'840'000, 2'880'000},
      // 960 kbit/s fading over a second: 130 kbit/s, under the budget again.
      {"a burst long past", true, 1s, 3'840'000, 2'880'000},
      {"a burst of more than the budget: what it took", true, 0ms, 2'000'000, 1'040'000},
      {"but never more than half", true, 0ms, 1'000'000, 500'000},
      {"no link: nothing to share", false, 0ms, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketPacer pacer;
    pacer.setRate(960'000 * PacketPacer::kRateFactor);
    if (c.burst) afterBurst(pacer);
    EXPECT_NEAR(pacer.mediaRateBps(c.at, c.linkBps), c.media, 1);
  }
}

// After the link's rate falls to under half within a second, what is
// offered (8 packets of 1,200 bytes) leaves at the link's rate for a second,
// not at kRateFactor times the encoder's (given three quarters of the link):
// it was made for the link that is gone. What waits is read from the backlog.
TEST(PacketPacer, WhatWaitsAfterTheLinkIsCutLeavesAtTheLinksRate) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    std::vector<std::pair<milliseconds, double>> links;  // when, and the link's rate from then
    milliseconds offered;
    double leavesAtBps;
  } cases[] = {
      {"a cut to under half", {{0ms, 3e6}, {100ms, 250e3}}, 100ms, 250e3},
      {"a fall to over half is no cut", {{0ms, 3e6}, {100ms, 2e6}}, 100ms, PacketPacer::kRateFactor * 1.5e6},
      {"a second after the cut", {{0ms, 3e6}, {100ms, 250e3}}, 1100ms, PacketPacer::kRateFactor * 187.5e3},
      {"a fall spread over more than a second is no cut", {{0ms, 3e6}, {600ms, 2e6}, {1100ms, 1.2e6}}, 1100ms,
       PacketPacer::kRateFactor * 900e3},
      {"a cut within a cut lasts a second from the later", {{0ms, 3e6}, {100ms, 1.2e6}, {600ms, 400e3}}, 1300ms,
       400e3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketPacer pacer;
    auto link = [&](milliseconds at, double linkBps) {
      pacer.setRate(0.75 * linkBps * PacketPacer::kRateFactor);
      pacer.setLinkRate(at, linkBps);
    };
    for (const auto& [at, linkBps] : c.links) link(at, linkBps);
    link(c.offered, c.links.back().second);
    for (int packet = 0; packet < 8; ++packet) pacer.delayFor(c.offered, 1'200);
    EXPECT_NEAR(std::chrono::duration<double>(pacer.backlog(c.offered)).count(), 8 * 1'200 * 8 / c.leavesAtBps, 1e-6);
  }
}

// A probe at 2 Mbit/s (250 kB/s): frames of 5,000 bytes every 40 ms
// (1 Mbit/s) leave it 5,000 bytes of filler owed after each, from the
// probe's start; what is sent of it counts. A pause is owed no more than
// kFillerSpan's worth, a key frame above the probe's rate is a debt of at
// most as much, and with the probe over nothing is owed.
TEST(PacketPacer, FillerBringsWhatLeavesUpToTheProbesRate) {
  PacketPacer pacer;
  pacer.setRate(10e6);
  auto frame = [&](std::chrono::milliseconds at, std::size_t bytes) {
    for (std::size_t left = bytes; left > 0; left -= std::min<std::size_t>(left, 1'000)) {
      pacer.delayFor(at, std::min<std::size_t>(left, 1'000));
    }
  };
  EXPECT_EQ(pacer.fillerDue(0ms, 2e6), 0u);  // the probe starts: nothing owed yet
  std::vector<std::size_t> owed;
  for (auto at = 40ms; at <= 160ms; at += 40ms) {
    frame(at, 5'000);
    const auto due = pacer.fillerDue(at, 2e6);
    owed.push_back(due);
    pacer.fillerSent(due);
  }
  EXPECT_EQ(owed, (std::vector<std::size_t>{5'000, 5'000, 5'000, 5'000}));
  // Half a second without media: kFillerSpan's worth, 25,000 bytes.
  EXPECT_EQ(pacer.fillerDue(660ms, 2e6), 25'000u);
  pacer.fillerSent(25'000);
  // A key frame of 60,000 bytes: a debt of 25,000 bytes at most, paid off in 100 ms.
  frame(660ms, 60'000);
  EXPECT_EQ(pacer.fillerDue(700ms, 2e6), 0u);
  EXPECT_EQ(pacer.fillerDue(760ms, 2e6), 0u);
  EXPECT_EQ(pacer.fillerDue(800ms, 2e6), 0u);
  EXPECT_EQ(pacer.fillerDue(840ms, 2e6), 10'000u);
  // The probe ends: nothing owed, and the next starts afresh.
  EXPECT_EQ(pacer.fillerDue(880ms, std::nullopt), 0u);
  EXPECT_EQ(pacer.fillerDue(2s, 2e6), 0u);
  EXPECT_EQ(pacer.fillerDue(2040ms, 2e6), 10'000u);
}
}  // namespace
}  // namespace tessaran
