// What a viewer on a poor network sees of a stream from the real
// tessaran-host: the host and a WebRTCClient viewer (NACK and RTX, and
// transport-wide feedback unless the case says otherwise, as phones
// negotiate) on loopback, with every media packet crossing an emulated link
// (UdpLinkRelay), while the stand-in device keeps its whole screen moving,
// more than the link can carry at the quality asked.
//
// Each case runs a minute of stream and prints one "stream-over-link:" line
// with what it measured (freezes, seconds frozen, how long packets waited in
// the link's queue, the sending rate over the minute and its last 10 s, the
// host's estimate at the end, how soon the sending rate followed a change of
// the link's rate), which scripts/bench-link reads into its table. A freeze is a
// gap over 200 ms between decoded frames: a figure of the machine as much as
// of the host (a starved encoder or decoder freezes on any link), so it is
// measured by the bench. The case asks only what the host's adaptation
// decides whatever the machine's load: that the link's queue stays short
// and drops little, that after a step down the sending rate goes under the
// new rate in time (a loaded machine encodes less, which only helps), and
// that where the rate holds the host's estimate ends at a quarter of it or
// more (never stranded at its floor). A viewer that gives receiver reports only
// may send them often or at rtpbin's default interval (every 2 to 7 s),
// which tells the host of a queue that much later.
//
// Runs inside a loopback-only network namespace where one can be made (see
// CMakeLists.txt); CTest runs five cases, the script all of them.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/async/strand_actor.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "client/client_connection_services.h"
#include "client/host_api_client.h"
#include "client/host_socket_clients.h"
#include "client/http_session_pool.h"
#include "client/support/api_harness.h"
#include "models/session_stats.h"
#include "support/context_thread.h"
#include "support/host_process.h"
#include "support/link_shaper.h"
#include "support/loopback_viewer.h"
#include "support/temp_folder.h"
#include "support/udp_link_relay.h"
#include "webrtc/webrtc_client.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using testing::LinkProfile;
using testing::TempFolder;
using testing::UdpLinkRelay;
using testing::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr auto kRun = 60s;
constexpr auto kFreeze = 200ms;
// How far back the sending rate before a step is averaged.
constexpr auto kBeforeStep = 10s;
// The span over which the sending rate is judged after a step.
constexpr auto kRateWindow = 500ms;
// After a dip the sending rate is back once a second of it is this share of
// the rate over the seconds before the dip.
constexpr double kBackShare = 0.8;
constexpr auto kBackWindow = 1s;
constexpr auto kBeforeDip = 5s;
// What the host's adaptation must hold on every case: the mean wait in the
// link's queue, and (on a link whose rate holds) the share of packets its
// queue drops.
constexpr auto kMeanQueueDelay = 300ms;
constexpr double kOverflowShare = 0.05;
// A viewer that reports at rtpbin's default interval (every 2 to 7 s) tells
// of a queue only that often: the mean wait may be longer, and the step
// followed within two of its intervals.
constexpr auto kSparseMeanQueueDelay = 1s;
constexpr auto kSparseStepWithin = 14s;
// Once the link's rate holds, the host's estimate is at least a quarter of
// it: never left at its floor (100 kbit/s, a sixth of the narrowest link).
// Half, the bench's goal for the sending rate, is no bound for one reading
// of the estimate on a loaded machine: a sanitized build running four cases
// at once ended the step with reports at 744 kbit/s of 1.5 Mbit/s, just
// after a back-off. (The sending rate over the run's last kLastSpan, which
// the bench compares with the link's, depends on the machine too.)
constexpr double kLeastEstimateShare = 0.25;
constexpr auto kLastSpan = 10s;
// For the bench: how long the sending rate (over a second) stood under
// kStarved after the first kStarvedAfter, and the estimate (read every
// kEstimateEvery) over kOvershoot times the link's rate.
constexpr double kStarved = 150'000;
constexpr auto kStarvedAfter = 5s;
constexpr auto kStarvedWindow = 1s;
constexpr auto kEstimateEvery = 500ms;
constexpr double kOvershoot = 1.25;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// When each frame was decoded.
struct DecodeTimes final : RtcVideoRenderer {
  void renderFrame(const RtcVideoFrame& frame) override {
    if (!frame.buffer) return;
    std::lock_guard lock(mutex);
    if (times.size() < kMaxFrames) times.push_back(Clock::now());
  }
  std::vector<Clock::time_point> snapshot() {
    std::lock_guard lock(mutex);
    return times;
  }
  static constexpr std::size_t kMaxFrames = 100'000;
  std::mutex mutex;
  std::vector<Clock::time_point> times;
};

struct Freezes {
  int count = 0;
  Clock::duration frozen{};
};

// Gaps over kFreeze between decoded frames within [from, to), counting a
// stream that stops before `to` as frozen from its last frame.
Freezes freezesBetween(const std::vector<Clock::time_point>& frames, Clock::time_point from, Clock::time_point to) {
  Freezes result;
  Clock::time_point previous = from;
  auto note = [&](Clock::time_point next) {
    if (next - previous > kFreeze) {
      ++result.count;
      result.frozen += next - previous;
    }
    previous = next;
  };
  for (const auto frame : frames) {
    if (frame >= from && frame < to) note(frame);
  }
  note(to);
  return result;
}

double megabits(std::int64_t bits, Clock::duration span) {
  return static_cast<double>(bits) / std::chrono::duration<double>(span).count() / 1e6;
}

// The first instant from `from` on at which the sending rate over `window`
// meets `meets`, as time after `from`; none before `to`.
template <class Meets>
std::optional<Clock::duration> firstWindow(const UdpLinkRelay& relay, Clock::time_point from, Clock::time_point to,
                                           Clock::duration window, Meets meets) {
  for (auto at = from; at + window <= to; at += 100ms) {
    if (meets(megabits(relay.sentBits(at, at + window), window) * 1e6)) return at + window - from;
  }
  return std::nullopt;
}

// The longest stretch within [from, to) over which the sending rate over
// `window` (in steps of 100 ms) stayed under `bps`.
Clock::duration longestUnder(const UdpLinkRelay& relay, Clock::time_point from, Clock::time_point to,
                             Clock::duration window, double bps) {
  Clock::duration longest{}, run{};
  for (auto at = from; at + window <= to; at += 100ms) {
    run = megabits(relay.sentBits(at, at + window), window) * 1e6 < bps ? run + 100ms : Clock::duration{};
    longest = std::max(longest, run);
  }
  return longest;
}

std::string seconds(std::optional<Clock::duration> span) {
  return span ? std::to_string(std::chrono::duration<double>(*span).count()) : std::string("-1");
}

struct Case {
  std::string link;
  std::string quality;
  bool transportWide = true;  // the viewer offers transport-wide feedback
  bool promptReports = true;  // ...and reports often, else at rtpbin's default interval
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.link << " " << c.quality << (c.transportWide ? "" : " reports only")
       << (c.promptReports ? "" : " at rtpbin's default interval");
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.link + "_" + info.param.quality + (info.param.transportWide ? "" : "_reports") +
         (info.param.promptReports ? "" : "_sparse");
}

class StreamOverLink : public ::testing::TestWithParam<Case> {
 protected:
  ~StreamOverLink() override {
    HostProcess::simctl(folders_.home, {"shutdown", "all"});
    if (host_) host_->stop();
    // Before the client's members below, which use its context, go.
    clientContext_.stop();
  }

  std::string bootedDevice() {
    auto created = HostProcess::simctl(folders_.home, {"create", "Link Phone", "iPhone 16 Pro"});
    EXPECT_EQ(created.status, 0) << created.stderr;
    std::string udid = created.stdout;
    while (!udid.empty() && udid.back() == '\n') udid.pop_back();
    EXPECT_EQ(HostProcess::simctl(folders_.home, {"boot", udid}).status, 0);
    return udid;
  }

  void pair() {
    const testing::LoopbackHost host{
        .id = "H1", .displayName = "Link Host", .port = host_->port(), .fingerprint = host_->fingerprint()};
    const PairRequest request{.pairingCode = host_->pairingCode(), .deviceName = "Ana's phone", .model = "iPhone"};
    testing::LoopbackPairing paired = clientContext_.await(testing::pairOnLoopback(credentials_, host, request));
    sockets_ = std::move(paired.sockets);
    api_ = std::move(paired.api);
    ref_ = std::move(paired.ref);
    token_ = std::move(paired.token);
  }

  HTTPClientResponse request(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    return clientContext_.await(testing::pinnedRequest(host_->port(), host_->fingerprint(), token_, std::move(method),
                                                      std::move(target), std::move(body)));
  }

  // The host's view of the connection: its estimate, and the whole for the record when a case fails.
  struct HostView {
    std::optional<double> estimateKbps;
    std::string text;
  };
  HostView connectionStats(const std::string& sessionID) {
    const auto response = request("GET", "/v1/sessions/" + sessionID + "/stats");
    if (response.status != 200) return {.text = "no stats (" + std::to_string(response.status) + ")"};
    const auto stats = json::decodeText<SessionStatsResponse>(text(response.body));
    auto shown = [](const auto& value) { return value ? std::to_string(*value) : std::string("-"); };
    return {.estimateKbps = stats.connection.availableOutgoingBitrateKbps, .text = "capture " + std::to_string(stats.capture.fps) + " fps, " + std::to_string(stats.capture.estimatedBitrateKbps) +
           " kbit/s; rtt " + shown(stats.connection.roundTripTimeMs) + " ms, loss " +
           shown(stats.connection.packetLossPercent) + " % (" + shown(stats.connection.packetsLost) + " lost, " +
           shown(stats.connection.packetsReceived) + " received), available " +
           shown(stats.connection.availableOutgoingBitrateKbps) + " kbit/s"};
  }

  TempFolder temp_;
  HostProcess::Folders folders_{temp_ / "home", temp_ / "data", temp_ / "secrets"};
  testing::ContextThread clientContext_;
  std::optional<HostProcess> host_;
  HostCredentialsStore credentials_ = testing::memoryCredentials({});
  SocketClientEnvironment sockets_;
  HostAPIClient api_;
  HostRef ref_;
  std::string token_;
};

TEST_P(StreamOverLink, AViewerSeesAStreamThatHoldsAndFollowsTheLink) {
  const Case& c = GetParam();
  const auto profile = LinkProfile::named(c.link);
  ASSERT_TRUE(profile) << c.link;

  const std::string udid = bootedDevice();
  ASSERT_EQ(HostProcess::simctl(folders_.home, {"io", udid, "motion", "on"}).status, 0);
  // The host runs in a session of its own, as the stand-in device does: the
  // scheduler shares a busy machine out by session, and a host that shared one
  // with its viewer would share the CPU time of one party. In use they are two
  // machines.
  host_.emplace(HostProcess::start(folders_, {"--name", "Link Host", "--no-bonjour", "--ice-local-address", "127.0.0.1"},
                                   {.wrapper = {"/usr/bin/setsid"}}));
  pair();
  const auto created = request("POST", "/v1/simulators/" + udid + "/sessions",
                               R"({"mode":"webrtc","quality":")" + c.quality + R"(","fps":30})");
  ASSERT_EQ(created.status, 200) << text(created.body);
  const std::string sessionID = json::parse(text(created.body)).at("sessionId").get<std::string>();

  // Every candidate crosses the relay, so all media takes the emulated link.
  auto relay = std::make_shared<UdpLinkRelay>(*profile);
  testing::CandidateRoute route{
      .fromHost = [relay](const std::string& line) { return relay->hostCandidate(line); },
      .fromViewer = [relay](const std::string& line) { return relay->viewerCandidate(line); }};
  auto signaling = HostSignalingClient::live(credentials_, testing::kLoopbackRequestLimit, false, sockets_);
  const auto strand = asio::make_strand(clientContext_.executor());
  auto frames = std::make_shared<DecodeTimes>();
  auto watch = [frames](WebRTCClient& client) { client.addRenderer(frames); };
  const auto watching = clientContext_.await(testing::startViewer(
      signaling, ref_, sessionID, strand, watch, route,
      {.transportWideFeedback = c.transportWide, .promptReports = c.promptReports}));
  const bool settled = waitUntil([&] { return watching->answered || watching->bye; });
  if (!watching->answered) {
    const int status = host_->stop();
    FAIL() << (settled ? "the host said bye" : "the host never answered the offer") << " (exit " << status
           << "); it wrote:\n" << host_->standardOutput() << host_->standardError();
  }
  ASSERT_TRUE(waitUntil([&] { return !frames->snapshot().empty(); })) << "no frame was decoded";

  // The minute starts with the first decoded frame; a rate step comes as far
  // into it as the link says (the stream runs at the first rate until then).
  const Clock::time_point start = frames->snapshot().front();
  const Clock::time_point end = start + kRun;
  const Clock::time_point step = profile->step ? relay->started() + profile->step->after : end;
  // The guard only protects against a run that never ends; the minute is the
  // measure. Meanwhile the host's estimate, against the link's rate then.
  Clock::duration overshoot{}, overshootRun{};
  double highestShare = 0;
  for (auto next = Clock::now(); Clock::now() < end; next += kEstimateEvery) {
    ASSERT_TRUE(waitUntil([&] { return Clock::now() >= std::min(next, end); },
                          std::chrono::duration_cast<std::chrono::seconds>(kRun) + 60s));
    if (Clock::now() >= end) break;
    const auto estimate = connectionStats(sessionID).estimateKbps;
    const double linkKbps = static_cast<double>(profile->rateAt(Clock::now() - relay->started())) / 1000;
    const double share = estimate ? *estimate / linkKbps : 0;
    highestShare = std::max(highestShare, share);
    overshootRun = share > kOvershoot ? overshootRun + kEstimateEvery : Clock::duration{};
    overshoot = std::max(overshoot, overshootRun);
  }
  const HostView host = connectionStats(sessionID);
  const std::string& hostView = host.text;

  const auto decoded = frames->snapshot();
  const Freezes freezes = freezesBetween(decoded, start, end);
  const double frozenSeconds = std::chrono::duration<double>(freezes.frozen).count();
  const auto counts = relay->counts();
  const Clock::duration meanQueued =
      counts.passed > 0 ? counts.queued / static_cast<std::int64_t>(counts.passed) : Clock::duration{};
  const double overflowShare =
      counts.passed > 0 ? static_cast<double>(counts.overflowed) / static_cast<double>(counts.passed + counts.overflowed)
                        : 0;
  std::string line = "stream-over-link: link=" + c.link + " quality=" + c.quality +
                     " feedback=" + (c.transportWide ? "transport-wide" : "reports") +
                     " freezes=" + std::to_string(freezes.count) + " frozen=" + std::to_string(frozenSeconds) +
                     " frames=" + std::to_string(decoded.size()) + " lost=" + std::to_string(counts.lost) +
                     " overflowed=" + std::to_string(counts.overflowed) + " passed=" + std::to_string(counts.passed) +
                     " queued=" + seconds(meanQueued) + " longest=" + seconds(counts.longestQueued) +
                     " mean=" + std::to_string(megabits(relay->sentBits(start, end), kRun)) +
                     " last=" + std::to_string(megabits(relay->sentBits(end - kLastSpan, end), kLastSpan)) +
                     " estimate=" + std::to_string(host.estimateKbps.value_or(-1) / 1000) +
                     " starved=" + seconds(longestUnder(*relay, start + kStarvedAfter, end, kStarvedWindow, kStarved)) +
                     " overshoot=" + seconds(overshoot) + " highest=" + std::to_string(highestShare);

  // The relay carried the stream: without it the numbers below say nothing.
  ASSERT_GT(counts.passed, 1000u) << "the media did not cross the link; " << line;
  ASSERT_GT(relay->towardsHost(), 0u) << line;

  std::optional<Clock::duration> under;
  if (profile->step) {
    ASSERT_GT(end, step + 4s) << "the first frame came too late for the step";
    const auto newRate = static_cast<double>(profile->step->bitsPerSecond);
    const double before = megabits(relay->sentBits(step - kBeforeStep, step), kBeforeStep);
    const double after = megabits(relay->sentBits(step + 2s, end), end - (step + 2s));
    under = firstWindow(*relay, step, end, kRateWindow, [&](double bps) { return bps < newRate; });
    line += " before=" + std::to_string(before) + " after=" + std::to_string(after) + " under=" + seconds(under);
  }
  if (profile->dip) {
    // Each dip wholly within the minute: how soon the sending rate went under
    // the dip's rate, and how soon after the dip it was back.
    std::string down = " down=", up = " up=", waited = " dipqueue=";
    const auto& dip = *profile->dip;
    for (auto from = relay->started() + dip.first; from + dip.every <= end; from += dip.every) {
      if (from - kBeforeDip < start) continue;
      const auto until = from + dip.length;
      const double before = megabits(relay->sentBits(from - kBeforeDip, from), kBeforeDip) * 1e6;
      const auto wentDown = firstWindow(*relay, from, until, kRateWindow,
                                        [&](double bps) { return bps < static_cast<double>(dip.bitsPerSecond); });
      const auto cameBack = firstWindow(*relay, until, from + dip.every, kBackWindow,
                                        [&](double bps) { return bps >= kBackShare * before; });
      down += seconds(wentDown) + ",";
      up += seconds(cameBack) + ",";
      waited += seconds(counts.longestQueuedBetween(from - relay->started(), until - relay->started())) + ",";
    }
    line += down + up + waited;
  }
  std::printf("%s\n", line.c_str());
  EXPECT_LE(meanQueued, c.promptReports ? kMeanQueueDelay : kSparseMeanQueueDelay) << line << "; host: " << hostView;
  // A step or a dip overflows the queue until the sender has followed it.
  if (!profile->step && !profile->dip) {
    EXPECT_LE(overflowShare, kOverflowShare) << line << "; host: " << hostView;
  }
  if (profile->step) {
    // Within 3 s of the step, with transport-wide feedback or receiver
    // reports alone. Either takes about 1.5 s on an idle machine; the
    // sanitized build on a machine running twice as many tests as it has
    // cores took 2.1 s with feedback, so the goal itself is the bound.
    ASSERT_TRUE(under) << "the host never sent under the new rate; " << line << "; host: " << hostView;
    EXPECT_LE(*under, c.promptReports ? 3s : kSparseStepWithin) << line << "; host: " << hostView;
  }
  if (!profile->dip) {
    const double linkKbps = static_cast<double>(profile->rateAt(end - relay->started())) / 1000;
    ASSERT_TRUE(host.estimateKbps) << line << "; host: " << hostView;
    EXPECT_GE(*host.estimateKbps, kLeastEstimateShare * linkKbps) << line << "; host: " << hostView;
  }

  EXPECT_EQ(request("DELETE", "/v1/sessions/" + sessionID).status, 200);
  clientContext_.await(runOnStrand(strand, [client = watching->client] { client->close(); }));
  clientContext_.await(watching->channel->close());
  EXPECT_EQ(host_->stop(), 0) << host_->standardError();
  host_.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Links, StreamOverLink,
    ::testing::Values(Case{"a", "high"}, Case{"b", "high"}, Case{"d", "high"}, Case{"e", "high"}, Case{"step", "high"},
                      Case{"a", "medium"}, Case{"b", "medium"}, Case{"d", "medium"}, Case{"e", "medium"},
                      Case{"step", "medium"}, Case{"a", "high", false}, Case{"b", "high", false},
                      Case{"d", "high", false}, Case{"e", "high", false}, Case{"step", "high", false},
                      Case{"a", "high", false, false}, Case{"b", "high", false, false}, Case{"d", "high", false, false},
                      Case{"e", "high", false, false}, Case{"step", "high", false, false},
                      // Each packet's delay on its own: packets overtake one another.
                      Case{"a_reordering", "high"}, Case{"b_reordering", "high"}, Case{"d_reordering", "high"},
                      Case{"e_reordering", "high"}, Case{"step_reordering", "high"},
                      Case{"a_reordering", "high", false}, Case{"b_reordering", "high", false},
                      Case{"d_reordering", "high", false}, Case{"e_reordering", "high", false},
                      Case{"step_reordering", "high", false}, Case{"a_reordering", "high", false, false},
                      Case{"b_reordering", "high", false, false}, Case{"d_reordering", "high", false, false},
                      Case{"e_reordering", "high", false, false}, Case{"step_reordering", "high", false, false}),
    caseName);

}  // namespace
}  // namespace tessaran
