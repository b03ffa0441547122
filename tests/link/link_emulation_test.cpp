// The link emulator the streaming-over-a-link tests stand on: the shaping
// decided on explicit times, and the relay carrying real datagrams between
// two loopback sockets that stand for a host and a viewer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/link_shaper.h"
#include "support/process_resources.h"
#include "support/udp_link_relay.h"

namespace tessaran::testing {
namespace {

using namespace std::chrono_literals;
using Duration = LinkShaper::Duration;

TEST(LinkShaper, SerialisesAtTheRateBehindTheDelay) {
  // 1 Mbit/s: a 1250-byte packet takes 10 ms on the wire; no jitter, no loss.
  LinkShaper shaper({.delay = 40ms, .bitsPerSecond = 1'000'000, .queueBytes = 5000});
  EXPECT_EQ(shaper.admit(Duration(0), 1250), Duration(50ms));
  EXPECT_EQ(shaper.admit(Duration(0), 1250), Duration(60ms));  // waits behind the first
  EXPECT_EQ(shaper.admit(Duration(0), 1250), Duration(70ms));
  EXPECT_EQ(shaper.admit(Duration(0), 1250), Duration(80ms));  // 3750 queued + 1250 fills it
  EXPECT_EQ(shaper.admit(Duration(0), 1250), std::nullopt);   // drop-tail
  EXPECT_EQ(shaper.admit(Duration(100ms), 1250), Duration(150ms));  // drained by then
  EXPECT_EQ(shaper.counts().passed, 5u);
  EXPECT_EQ(shaper.counts().overflowed, 1u);
}

TEST(LinkShaper, TheRateStepsAtItsTime) {
  LinkShaper shaper({.bitsPerSecond = 8'000'000, .step = LinkProfile::RateStep{.after = 20s, .bitsPerSecond = 1'000'000}});
  EXPECT_EQ(shaper.admit(Duration(19s), 1000), Duration(19s + 1ms));
  EXPECT_EQ(shaper.admit(Duration(20s), 1000), Duration(20s + 8ms));
}

TEST(LinkShaper, LossAndJitterFollowTheSeedAndKeepOrder) {
  const LinkProfile profile{.delay = 40ms, .jitter = 10ms, .loss = 0.03, .seed = 7};
  LinkShaper first(profile), second(profile);
  Duration last{0};
  for (int index = 0; index < 10'000; ++index) {
    const Duration now = Duration(index * 1ms);
    const auto leaves = first.admit(now, 1200);
    EXPECT_EQ(leaves, second.admit(now, 1200)) << "the same seed gives the same link";
    if (!leaves) continue;
    EXPECT_GE(*leaves, now + 30ms);
    EXPECT_LE(*leaves, now + 50ms);
    EXPECT_GE(*leaves, last) << "packets leave in the order they came";
    last = *leaves;
  }
  // 3 % of 10 000, within a margin no seed misses.
  EXPECT_GT(first.counts().lost, 200u);
  EXPECT_LT(first.counts().lost, 400u);
}

// A reordering link draws each packet's delay on its own: at 100 packets a
// second with 40 +- 10 ms, packets overtake one another, each still within
// its delay of when the bottleneck sent it.
TEST(LinkShaper, AReorderingLinkLetsPacketsOvertake) {
  auto profile = LinkProfile::named("b_reordering");
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->reorders);
  EXPECT_EQ(profile->name, "b_reordering");
  EXPECT_EQ(profile->bitsPerSecond, LinkProfile::b().bitsPerSecond);
  EXPECT_FALSE(LinkProfile::named("b_reordering_reordering"));
  EXPECT_FALSE(LinkProfile::named("c_reordering"));
  profile->loss = 0;
  LinkShaper shaper(*profile);
  int overtaken = 0;
  Duration last{0};
  for (int index = 0; index < 1000; ++index) {
    const Duration now = Duration(index * 10ms);
    const auto leaves = shaper.admit(now, 1000);  // 8 ms at 1 Mbit/s
    ASSERT_TRUE(leaves);
    EXPECT_GE(*leaves, now + 8ms + 30ms);
    EXPECT_LE(*leaves, now + 8ms + 50ms);
    if (*leaves < last) ++overtaken;
    last = *leaves;
  }
  // Two delays 10 ms apart drawn from 20 ms: one in eight overtakes the one before.
  EXPECT_GT(overtaken, 60);
  EXPECT_LT(overtaken, 200);
}

// A dip drains what waits at each rate in turn, and a bound in packets
// drops the packet beyond it whatever the bytes.
TEST(LinkShaper, ADipChangesTheRateUnderWhatWaitsAndAPacketBoundHolds) {
  const LinkProfile profile{.bitsPerSecond = 8'000'000,
                            .queueBytes = 1'000'000,
                            .queuePackets = 2,
                            .dip = LinkProfile::RateDip{
                                .first = 1s, .every = 2s, .length = 500ms, .bitsPerSecond = 1'000'000}};
  LinkShaper shaper(profile);
  EXPECT_EQ(shaper.admit(Duration(999ms), 1000), Duration(1000ms));   // 1 ms at 8 Mbit/s
  EXPECT_EQ(shaper.admit(Duration(1000ms), 1000), Duration(1008ms));  // 8 ms at 1 Mbit/s
  // 5 ms at 1 Mbit/s to the dip's end, the rest (3,000 bits) at 8 Mbit/s.
  EXPECT_EQ(shaper.admit(Duration(1495ms), 1000), Duration(1500375us));
  EXPECT_EQ(shaper.admit(Duration(3000ms), 1000), Duration(3008ms));  // the next dip
  EXPECT_EQ(shaper.admit(Duration(3000ms), 1000), Duration(3016ms));
  EXPECT_EQ(shaper.admit(Duration(3000ms), 1000), std::nullopt);  // two wait already
  EXPECT_EQ(shaper.admit(Duration(3008ms), 1000), Duration(3024ms));  // one has left
  EXPECT_EQ(shaper.counts().overflowed, 1u);
  // Each passed packet's wait in the queue: 0, 0, 0, 0, 8, 8 ms.
  EXPECT_EQ(shaper.counts().queued, Duration(16ms));
  EXPECT_EQ(shaper.counts().longestQueued, Duration(8ms));
}

TEST(LinkProfile, TheNamedLinks) {
  struct Case {
    std::string name;
    std::chrono::milliseconds delay, jitter;
    std::int64_t rateBefore, rateAfter;
    double loss;
    std::size_t queuePackets;
  };
  for (const Case& c : {Case{"a", 40ms, 10ms, 2'000'000, 2'000'000, 0.01, 0},
                        Case{"b", 40ms, 10ms, 1'000'000, 1'000'000, 0.03, 0},
                        Case{"d", 30ms, 5ms, 600'000, 600'000, 0.005, 1000},
                        Case{"step", 40ms, 10ms, 8'000'000, 1'500'000, 0, 0}}) {
    const auto profile = LinkProfile::named(c.name);
    ASSERT_TRUE(profile) << c.name;
    EXPECT_EQ(profile->delay, c.delay) << c.name;
    EXPECT_EQ(profile->jitter, c.jitter) << c.name;
    EXPECT_EQ(profile->rateAt(0s), c.rateBefore) << c.name;
    EXPECT_EQ(profile->rateAt(30s), c.rateAfter) << c.name;
    EXPECT_EQ(profile->loss, c.loss) << c.name;
    EXPECT_EQ(profile->queuePackets, c.queuePackets) << c.name;
  }
  // e: 3 Mbit/s, 300 kbit/s for 5 s every 20 s from 20 s on.
  const auto e = LinkProfile::named("e");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->delay, 20ms);
  EXPECT_EQ(e->loss, 0);
  for (const auto& [at, rate] : {std::pair{0s, 3'000'000}, std::pair{19s, 3'000'000}, std::pair{20s, 300'000},
                                std::pair{24s, 300'000}, std::pair{25s, 3'000'000}, std::pair{40s, 300'000},
                                std::pair{45s, 3'000'000}}) {
    EXPECT_EQ(e->rateAt(at), rate) << at.count();
  }
  EXPECT_FALSE(LinkProfile::named("c"));
}

// A UDP socket on 127.0.0.1 standing for one peer.
struct Peer {
  Peer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // Receiving is bounded so a lost packet fails the test instead of hanging it.
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Peer() { ::close(fd); }
  std::string candidate() const { return "candidate:1 1 UDP 2015363327 127.0.0.1 " + std::to_string(port) + " typ host"; }
  void sendTo(std::uint16_t to, const std::string& payload) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(to);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // The payload and the port it came from, or nothing.
  std::optional<std::pair<std::string, std::uint16_t>> receive() const {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t count = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0) return std::nullopt;
    return std::pair{std::string(buffer, static_cast<std::size_t>(count)), ntohs(from.sin_port)};
  }
  int fd = -1;
  std::uint16_t port = 0;
};

std::uint16_t portOf(const std::string& candidate) {
  std::istringstream words(candidate);
  std::string word;
  for (int index = 0; index <= 5; ++index) words >> word;
  return static_cast<std::uint16_t>(std::stoi(word));
}

TEST(UdpLinkRelay, CandidatesPointAtTheRelayAndOnlyOnePathIsShown) {
  UdpLinkRelay relay(LinkProfile{});
  struct Case {
    std::string name;
    std::string candidate;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"the first UDP candidate", "candidate:1 1 UDP 2015363327 127.0.0.1 40001 typ host", true},
      {"the same again", "candidate:1 1 udp 2015363327 127.0.0.1 40001 typ host", true},
      {"a second port", "candidate:2 1 UDP 2015363326 127.0.0.1 40002 typ host", false},
      {"TCP", "candidate:3 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active", false},
      {"IPv6", "candidate:4 1 UDP 2015363327 ::1 40003 typ host", false},
      {"RTCP", "candidate:1 2 UDP 2015363326 127.0.0.1 40001 typ host", false},
      {"cut short", "candidate:1 1 UDP", false},
  };
  for (const auto& c : cases) {
    const auto shown = relay.hostCandidate(c.candidate);
    EXPECT_EQ(shown.has_value(), c.shown) << c.name;
    if (!shown) continue;
    EXPECT_THAT(*shown, ::testing::StartsWith("candidate:1 1 "));
    EXPECT_THAT(*shown, ::testing::HasSubstr(" 127.0.0.1 "));
    EXPECT_NE(portOf(*shown), 40001) << c.name;
    EXPECT_THAT(*shown, ::testing::EndsWith(" typ host"));
  }
  const auto viewerSide = relay.hostCandidate(cases[0].candidate);
  const auto hostSide = relay.viewerCandidate("a=candidate:9 1 UDP 1 127.0.0.1 40009 typ host");
  ASSERT_TRUE(viewerSide && hostSide);
  EXPECT_THAT(*hostSide, ::testing::StartsWith("a=candidate:9 1 UDP 1 127.0.0.1 "));
  EXPECT_NE(portOf(*viewerSide), portOf(hostSide->substr(2)));
}

TEST(UdpLinkRelay, EachSideIsAnsweredFromTheAddressItSentToAndTheThreadEnds) {
  const auto before = ProcessResources::settle();
  {
    Peer host, viewer;
    UdpLinkRelay relay(LinkProfile{.delay = 5ms});
    const std::uint16_t hostAsSeen = portOf(*relay.hostCandidate(host.candidate()));
    const std::uint16_t viewerAsSeen = portOf(*relay.viewerCandidate(viewer.candidate()));

    viewer.sendTo(hostAsSeen, "check");
    const auto atHost = host.receive();
    ASSERT_TRUE(atHost);
    EXPECT_EQ(atHost->first, "check");
    EXPECT_EQ(atHost->second, viewerAsSeen) << "the host sees the viewer's rewritten candidate";

    for (int index = 0; index < 3; ++index) host.sendTo(viewerAsSeen, "media " + std::to_string(index));
    for (int index = 0; index < 3; ++index) {
      const auto atViewer = viewer.receive();
      ASSERT_TRUE(atViewer);
      EXPECT_EQ(atViewer->first, "media " + std::to_string(index));
      EXPECT_EQ(atViewer->second, hostAsSeen) << "the viewer sees the host's rewritten candidate";
    }
    EXPECT_EQ(relay.towardsHost(), 1u);
    EXPECT_EQ(relay.counts().passed, 3u);
    EXPECT_EQ(relay.sent().size(), 3u);
    EXPECT_EQ(relay.sentBits(relay.started(), UdpLinkRelay::Clock::now() + 1s), 3 * 7 * 8);
  }
  const auto after = ProcessResources::returnedTo(before);
  EXPECT_LE(after.descriptors, before.descriptors);
  EXPECT_LE(after.threads, before.threads);
}

}  // namespace
}  // namespace tessaran::testing
