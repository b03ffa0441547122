// What the host's statistics say of the viewer's receiver reports when the
// viewer asks for lost packets and takes them resent on their own stream
// (NACK and RTX, as webrtcbin viewers and phones negotiate): a host session
// and a webrtcbin viewer on loopback, every media packet crossing an
// emulated lossy link (UdpLinkRelay), the host's report read every 250 ms.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/link_shaper.h"
#include "support/udp_link_relay.h"
#include "webrtc/loopback/direct_signaling.h"
#include "webrtc/gst/gst_rtc_peer.h"
#include "webrtc/webrtc_client.h"
#include "webrtc/webrtc_stream_session.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::LinkProfile;
using testing::UdpLinkRelay;

constexpr int kWidth = 592;
constexpr int kHeight = 1280;

PixelBufferRef pattern(int seed) {
  auto buffer = PixelBuffer::create({kWidth, kHeight}, PixelFormat::bgra);
  for (int y = 0; y < kHeight; ++y) {
    auto* row = buffer->plane(0) + static_cast<std::size_t>(y) * buffer->bytesPerRow(0);
    for (int x = 0; x < kWidth; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>((x * 7 + y * 3 + seed * 37) & 0xFF);
      row[4 * x + 1] = static_cast<std::uint8_t>((y / 4 + seed * 11) & 0xFF);
      row[4 * x + 2] = static_cast<std::uint8_t>(((x / 16 + y / 16 + seed) % 2) * 200);
      row[4 * x + 3] = 0xFF;
    }
  }
  return buffer;
}

struct FrameCounter : RtcVideoRenderer {
  void renderFrame(const RtcVideoFrame& frame) override {
    if (frame.buffer) ++frames;
  }
  std::atomic<int> frames{0};
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Read {
  std::chrono::steady_clock::duration at;  // since the first decoded frame
  std::optional<WebRTCStatsSnapshot> snapshot;
};

struct Scenario {
  std::string name;
  bool transportWide = true;
  bool promptReports = true;
  // Long enough for three of the viewer's reports (at rtpbin's default
  // interval they come 2.5 to 7.5 s apart).
  std::chrono::seconds run = 10s;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

struct Outcome {
  std::vector<Read> reads;
  int frames = 0;
};

// Whether a read after the first that carried the viewer's report carries a
// later one (more packets received).
bool reportsMovedOn(const std::vector<Read>& reads) {
  std::optional<std::int64_t> first;
  for (const auto& read : reads) {
    if (!read.snapshot || !read.snapshot->packetsReceived) continue;
    if (!first) {
      first = read.snapshot->packetsReceived;
    } else if (*read.snapshot->packetsReceived > *first) {
      return true;
    }
  }
  return false;
}

// The host streams a changing picture at 30 frames a second to the viewer;
// from the viewer's first decoded frame on, the host's statistics are read
// every 250 ms for the scenario's run.
asio::awaitable<void> run(Scenario scenario, UdpLinkRelay& relay, Outcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  auto host = WebRTCStreamSession::create(executor, makeGstRtcPeerFactory());
  auto client = WebRTCClient::create(
      executor, makeGstRtcPeerFactory({.transportWideFeedback = scenario.transportWide,
                                       .promptReports = scenario.promptReports}));
  auto counter = std::make_shared<FrameCounter>();
  client->addRenderer(counter);
  // Every candidate points at the relay, so all media crosses the link.
  testing::exchangeCandidates(
      host, client, executor, [&relay](const std::string& line) { return relay.hostCandidate(line); },
      [&relay](const std::string& line) { return relay.viewerCandidate(line); });
  host->start({.maxBitrateBps = 2'000'000, .maxFramerate = 30, .iceLocalAddresses = {"127.0.0.1"}});
  client->start({.iceLocalAddresses = {"127.0.0.1"}});
  auto negotiating = testing::negotiate(client, host);
  co_await std::move(negotiating);

  std::vector<PixelBufferRef> pictures;
  for (int seed = 0; seed < 8; ++seed) pictures.push_back(pattern(seed));
  // The guard only protects against a stream that never starts.
  const auto guard = std::chrono::steady_clock::now() + 90s;
  std::optional<std::chrono::steady_clock::time_point> firstFrame;
  std::chrono::steady_clock::time_point nextRead;
  for (int frame = 0;; ++frame) {
    const auto now = std::chrono::steady_clock::now();
    if (!firstFrame && counter->frames > 0) {
      firstFrame = now;
      nextRead = now;
    }
    // The run ends once it has lasted its span and the viewer's reports have
    // moved on past the first one read: a loaded machine may delay the
    // reports, and the guard alone ends a stream whose reports never come.
    if ((firstFrame && now - *firstFrame > scenario.run && reportsMovedOn(outcome.reads)) || now > guard) break;
    host->push(pictures[static_cast<std::size_t>(frame) % pictures.size()], RtcVideoRotation::r0,
               std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    if (firstFrame && now >= nextRead) {
      nextRead += 250ms;
      // GCC12-COAWAIT: the awaited result is a named local, not part of an initialiser.
      auto fetching = host->fetchStats();
      auto snapshot = co_await std::move(fetching);
      outcome.reads.push_back({now - *firstFrame, std::move(snapshot)});
    }
    co_await sleepFor(33ms);
  }
  outcome.frames = counter->frames;
  client->close();
  host->close();
}

std::string shown(const std::vector<Read>& reads) {
  std::ostringstream out;
  auto put = [&](const char* name, const auto& value) {
    out << " " << name << "=";
    if (value) {
      out << *value;
    } else {
      out << "-";
    }
  };
  for (const auto& read : reads) {
    out << std::chrono::duration<double>(read.at).count() << " s:";
    if (read.snapshot) {
      put("rtt", read.snapshot->roundTripTimeMs);
      put("lost", read.snapshot->packetsLost);
      put("received", read.snapshot->packetsReceived);
      put("fraction", read.snapshot->fractionLost);
      put("jitter", read.snapshot->jitterMs);
    } else {
      out << " no snapshot";
    }
    out << "\n";
  }
  return out.str();
}

class ViewerReportStats : public ::testing::TestWithParam<Scenario> {};

// From the viewer's first report on, every read carries what it reported:
// the loss, the packets received, the jitter and (from the first report
// that names a sender report it had) the round trip, and they move on with
// each report. The viewer asks for each lost packet (3 % of them here) and
// takes it again on the retransmission stream, so its reports carry a block
// on that stream beside the media's.
TEST_P(ViewerReportStats, EveryReadCarriesTheViewersLatestReport) {
  const LinkProfile profile{
      .name = "lossy", .delay = 40ms, .jitter = 10ms, .bitsPerSecond = 4'000'000, .loss = 0.03};
  UdpLinkRelay relay(profile);
  Outcome outcome;
  const std::string failure = testing::runScenario(run(GetParam(), relay, outcome), 180s);
  ASSERT_EQ(failure, "");
  ASSERT_GT(outcome.frames, 0) << "no frame was decoded";
  // The link lost packets, which the viewer asked for again.
  ASSERT_GT(relay.counts().lost, 0u);
  const auto& reads = outcome.reads;
  const std::string trace = shown(reads);

  auto reported = [](const Read& read) { return read.snapshot && read.snapshot->packetsLost; };
  const auto first = std::find_if(reads.begin(), reads.end(), reported);
  ASSERT_NE(first, reads.end()) << "no read carried the viewer's report:\n" << trace;
  const auto firstRoundTrip =
      std::find_if(first, reads.end(), [](const Read& read) { return read.snapshot->roundTripTimeMs.has_value(); });
  ASSERT_NE(firstRoundTrip, reads.end()) << trace;
  for (auto read = first; read != reads.end(); ++read) {
    const double at = std::chrono::duration<double>(read->at).count();
    ASSERT_TRUE(reported(*read)) << at << " s:\n" << trace;
    const auto& snapshot = *read->snapshot;
    EXPECT_TRUE(snapshot.packetsReceived) << at << " s:\n" << trace;
    EXPECT_TRUE(snapshot.fractionLost) << at << " s:\n" << trace;
    EXPECT_TRUE(snapshot.jitterMs) << at << " s:\n" << trace;
    if (read >= firstRoundTrip) {
      // Every packet crosses the link's 40 ± 10 ms one way: no round trip is shorter.
      ASSERT_TRUE(snapshot.roundTripTimeMs) << at << " s:\n" << trace;
      EXPECT_GE(*snapshot.roundTripTimeMs, 25.0) << at << " s:\n" << trace;
    }
  }
  const auto& last = *reads.back().snapshot;
  // The reports kept coming (the first stands no longer), and say what they said.
  EXPECT_GT(last.packetsReceived.value_or(0), first->snapshot->packetsReceived.value_or(0)) << trace;
  EXPECT_GT(last.packetsLost.value_or(0), first->snapshot->packetsLost.value_or(0)) << trace;
  EXPECT_GT(last.jitterMs.value_or(0), 0) << trace;
}

// A phone's viewer (transport-wide feedback, prompt reports) and a webrtcbin
// viewer that sets nothing but do-nack (reports at rtpbin's default interval).
INSTANTIATE_TEST_SUITE_P(Viewers, ViewerReportStats,
                         ::testing::Values(Scenario{"feedback", true, true, 10s},
                                           Scenario{"sparseReports", false, false, 16s}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaran
