// A host session and a viewer client on real webrtcbin, over loopback, with
// signaling by direct calls: video in each codec, both command channels in
// both directions, a log line queued before its channel opened, stats, and
// frames pushed before the connection is up.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "webrtc/codec_policy.h"
#include "webrtc/gst/gst_rtc_peer.h"
#include "webrtc/loopback/direct_signaling.h"
#include "webrtc/screen_content_encoder.h"
#include "webrtc/webrtc_client.h"
#include "webrtc/webrtc_stream_session.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 592;
constexpr int kHeight = 1280;
constexpr int kFramesWanted = 60;

PixelBufferRef pattern(int seed) {
  auto buffer = PixelBuffer::create({kWidth, kHeight}, PixelFormat::bgra);
  for (int y = 0; y < kHeight; ++y) {
    auto* row = buffer->plane(0) + static_cast<std::size_t>(y) * buffer->bytesPerRow(0);
    for (int x = 0; x < kWidth; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>((x + seed * 4) & 0xFF);
      row[4 * x + 1] = static_cast<std::uint8_t>((y / 4) & 0xFF);
      row[4 * x + 2] = static_cast<std::uint8_t>(((x / 32 + y / 32) % 2) * 200);
      row[4 * x + 3] = 0xFF;
    }
  }
  return buffer;
}

struct FrameCounter : RtcVideoRenderer {
  void renderFrame(const RtcVideoFrame& frame) override {
    if (frame.buffer && frame.buffer->width() == kWidth && frame.buffer->height() == kHeight) ++framesAtSize;
    ++frames;
  }
  std::atomic<int> frames{0};
  std::atomic<int> framesAtSize{0};
};

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Outcome {
  int framesAtSize = 0;
  std::optional<std::int64_t> framesEncodedBeforeConnecting;
  std::set<std::string> hostReceived;
  std::set<std::string> clientReceived;
  std::optional<SignalingV2::Envelope> logLine;
  std::optional<WebRTCStatsSnapshot> hostStats;
  std::optional<WebRTCStatsSnapshot> clientStats;
  std::string answer;
  std::string failure;
};

// The SSRCs of the answer's "a=ssrc-group:FID <primary> <retransmissions>"
// lines, and those its "a=ssrc:<ssrc> cname:..." lines name.
struct AnswerSsrcs {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;
  std::set<std::uint32_t> named;
};

AnswerSsrcs answerSsrcs(const std::string& sdp) {
  AnswerSsrcs found;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string head;
    words >> head;
    if (head == "a=ssrc-group:FID") {
      std::uint32_t primary = 0, repair = 0;
      words >> primary >> repair;
      found.groups.emplace_back(primary, repair);
    } else if (head.starts_with("a=ssrc:")) {
      std::string attribute;
      words >> attribute;
      if (attribute.starts_with("cname:")) found.named.insert(static_cast<std::uint32_t>(std::stoul(head.substr(7))));
    }
  }
  return found;
}

struct Scenario {
  std::string codec;
  bool screenContentEncoder = false;
};

asio::awaitable<void> run(Scenario scenario, Outcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<IVideoEncoderFactory> encoders;
  if (scenario.screenContentEncoder) encoders = std::make_shared<ScreenContentEncoderFactory>(nullptr);
  auto host = WebRTCStreamSession::create(executor, makeGstRtcPeerFactory(), encoders);
  auto client = WebRTCClient::create(executor, makeGstRtcPeerFactory({.receiveCodecNames = {scenario.codec}}));
  auto counter = std::make_shared<FrameCounter>();
  client->addRenderer(counter);

  // Each side's candidates wait until the host has pushed frames for a
  // while, as over a network where ICE and DTLS take longer than a frame.
  struct HeldCandidates {
    bool holding = true;
    std::vector<std::function<void()>> deliveries;
  };
  auto held = std::make_shared<HeldCandidates>();
  const auto deliver = [held, executor](auto weakOther, WebRTCIceCandidate candidate) {
    auto delivery = [weakOther, executor, candidate] {
      if (auto other = weakOther.lock()) {
        asio::co_spawn(executor, other->addRemoteCandidate(candidate.sdp, candidate.sdpMLineIndex, candidate.sdpMid),
                       [](std::exception_ptr) {});
      }
    };
    if (held->holding) {
      held->deliveries.push_back(std::move(delivery));
    } else {
      delivery();
    }
  };
  host->onIceCandidate = [deliver, weakClient = std::weak_ptr(client)](WebRTCIceCandidate candidate) {
    deliver(weakClient, std::move(candidate));
  };
  client->onIceCandidate = [deliver, weakHost = std::weak_ptr(host)](WebRTCIceCandidate candidate) {
    deliver(weakHost, std::move(candidate));
  };
  host->onDataMessage = [&outcome](std::vector<std::uint8_t> message) {
    outcome.hostReceived.emplace(message.begin(), message.end());
  };
  client->onDataMessage = [&outcome](std::vector<std::uint8_t> message) {
    outcome.clientReceived.emplace(message.begin(), message.end());
  };

  host->start({.maxBitrateBps = 4'000'000, .maxFramerate = 60, .iceLocalAddresses = {"127.0.0.1"}});
  // Sent before any channel exists: it must still arrive.
  host->signalingV2().send(SignalingV2::LogLineFrame{1, "booted"});
  client->start({.iceLocalAddresses = {"127.0.0.1"}});

  auto negotiating = testing::negotiate(client, host);
  outcome.answer = co_await std::move(negotiating);

  for (int frame = 0; frame < 20; ++frame) {
    host->push(pattern(frame % 16), RtcVideoRotation::r0,
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count());
    co_await sleepFor(16ms);
  }
  auto early = host->fetchStats();
  if (auto stats = co_await std::move(early)) outcome.framesEncodedBeforeConnecting = stats->framesEncoded;
  held->holding = false;
  for (auto& delivery : std::exchange(held->deliveries, {})) delivery();

  // Push at 60 frames a second until the viewer has decoded enough, then the
  // command channels both ways. The deadline only guards a hang: sanitized
  // H.265 beside a full suite decodes well under one frame a second.
  bool hostSentControl = false, hostSentFast = false, clientSentControl = false, clientSentFast = false;
  const auto deadline = std::chrono::steady_clock::now() + 220s;
  for (int frame = 0; std::chrono::steady_clock::now() < deadline; ++frame) {
    host->push(pattern(frame % 16), RtcVideoRotation::r0,
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count());
    const auto trySend = [](auto& side, std::string_view text, WebRTCDataChannelReliability reliability, bool& sent) {
      if (sent) return;
      try {
        side->send(bytes(text), reliability);
        sent = true;
      } catch (const WebRTCError&) {
        // Not open yet.
      }
    };
    trySend(host, "host control", WebRTCDataChannelReliability::reliable, hostSentControl);
    trySend(host, "host fast", WebRTCDataChannelReliability::fast, hostSentFast);
    trySend(client, "client control", WebRTCDataChannelReliability::reliable, clientSentControl);
    trySend(client, "client fast", WebRTCDataChannelReliability::fast, clientSentFast);
    if (counter->framesAtSize >= kFramesWanted && outcome.hostReceived.size() == 2 &&
        outcome.clientReceived.size() == 2) {
      break;
    }
    co_await sleepFor(16ms);
  }
  outcome.framesAtSize = counter->framesAtSize;

  auto incoming = client->signalingV2().incoming();
  auto reading = incoming.next();
  outcome.logLine = co_await std::move(reading);

  auto hostStats = host->fetchStats();
  outcome.hostStats = co_await std::move(hostStats);
  auto clientStats = client->fetchStats();
  outcome.clientStats = co_await std::move(clientStats);
  client->close();
  host->close();
}

class WebRTCLoopback : public ::testing::TestWithParam<Scenario> {};

TEST_P(WebRTCLoopback, VideoChannelsLogLinesAndStatsCrossARealConnection) {
  // VP8 is chosen only with the hardware codec path switched off (the
  // environment is set by the test's runner: never set it under running threads).
  if ((GetParam().codec == "VP8") == isHardwareCodecEnabled()) GTEST_SKIP() << "runs with the other codec switch";
  asio::io_context context;
  auto strand = asio::make_strand(context);
  Outcome outcome;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(strand, run(GetParam(), outcome), [&](std::exception_ptr error) {
    failure = error;
    finished = true;
    context.stop();
  });
  context.run_for(280s);
  ASSERT_TRUE(finished) << "the scenario did not finish";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
  }
  EXPECT_GE(outcome.framesAtSize, kFramesWanted);
  EXPECT_EQ(outcome.hostReceived, (std::set<std::string>{"client control", "client fast"}));
  EXPECT_EQ(outcome.clientReceived, (std::set<std::string>{"host control", "host fast"}));
  ASSERT_TRUE(outcome.logLine);
  EXPECT_EQ(*outcome.logLine, SignalingV2::Envelope(SignalingV2::LogLineFrame{1, "booted"}));
  ASSERT_TRUE(outcome.hostStats);
  ASSERT_TRUE(outcome.clientStats);
  EXPECT_GT(outcome.hostStats->framesEncoded.value_or(0), 0);
  // Frames pushed before DTLS is up wait, but for the first: webrtcbin
  // would hold them back and let them go in one burst once it is up, behind
  // a key frame whose first packet never reached the viewer.
  EXPECT_LE(outcome.framesEncodedBeforeConnecting.value_or(0), 1);
  EXPECT_EQ(outcome.hostStats->outboundFrameWidth, kWidth);
  // The viewer's transport-wide feedback reached the host's estimator (it
  // reports no estimate before), which stays within the sender's bounds. Once
  // feedback comes the path may take it under the configured minimum, down to
  // 100 kbit/s: a machine starved of CPU delays the loopback's packets as a
  // queue would, and the estimate rightly backs off.
  ASSERT_TRUE(outcome.hostStats->availableOutgoingBitrateBps);
  EXPECT_GE(*outcome.hostStats->availableOutgoingBitrateBps, 100'000);
  EXPECT_LE(*outcome.hostStats->availableOutgoingBitrateBps, 4'000'000);
  EXPECT_GT(outcome.clientStats->framesDecoded.value_or(0), 0);
  EXPECT_EQ(outcome.clientStats->frameHeight, kHeight);
  // The answer names the media's SSRC as the primary of its retransmission
  // group, and lists both: a viewer that maps retransmissions by the group
  // finds the stream (the primary was once 0, read before it was known).
  const auto ssrcs = answerSsrcs(outcome.answer);
  ASSERT_EQ(ssrcs.groups.size(), 1u) << outcome.answer;
  const auto [primary, repair] = ssrcs.groups.front();
  EXPECT_NE(primary, 0u) << outcome.answer;
  EXPECT_NE(primary, repair);
  EXPECT_TRUE(ssrcs.named.contains(primary)) << outcome.answer;
  EXPECT_TRUE(ssrcs.named.contains(repair)) << outcome.answer;
  if (GetParam().screenContentEncoder) {
    EXPECT_EQ(outcome.hostStats->encoderImplementation, "Tessaran/HEVC-VT");
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, WebRTCLoopback,
                         ::testing::Values(Scenario{"H264", false}, Scenario{"H265", true}, Scenario{"VP8", false}),
                         [](const auto& info) { return info.param.codec; });

}  // namespace
}  // namespace tessaran
