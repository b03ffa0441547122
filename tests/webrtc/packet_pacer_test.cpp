#include "webrtc/packet_pacer.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace tessaran
