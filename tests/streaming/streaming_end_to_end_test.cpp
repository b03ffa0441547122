// A paired client streams a booted stand-in device from the real
// tessaran-host, as a new user would: it creates a session over HTTPS,
// negotiates it on the signaling socket with a WebRTCClient (webrtcbin),
// decodes the device's screen, reads the session's statistics, drives the
// device over the data channels, follows its log and ends the session.
// The route answers are checked on the raw HTTP responses. Runs inside a
// loopback-only network namespace where one can be made (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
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
#include "support/file_inspection.h"
#include "support/host_process.h"
#include "support/loopback_viewer.h"
#include "support/temp_folder.h"
#include "webrtc/gst/gst_rtc_peer.h"
#include "webrtc/webrtc_client.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;
using testing::TempFolder;
using testing::waitUntil;
using SteadyClock = std::chrono::steady_clock;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Counts decoded frames, by size.
struct DecodedFrames final : RtcVideoRenderer {
  void renderFrame(const RtcVideoFrame& frame) override {
    if (!frame.buffer) return;
    std::lock_guard lock(mutex);
    ++count[{frame.buffer->width(), frame.buffer->height()}];
  }
  int at(std::int64_t width, std::int64_t height) {
    std::lock_guard lock(mutex);
    return count[{static_cast<int>(width), static_cast<int>(height)}];
  }
  std::string sizes() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& [size, frames] : count) {
      all += std::to_string(size.first) + "x" + std::to_string(size.second) + ":" + std::to_string(frames) + " ";
    }
    return all;
  }
  std::mutex mutex;
  std::map<std::pair<int, int>, int> count;
};

class StreamingEndToEnd : public ::testing::Test {
 protected:
  ~StreamingEndToEnd() override {
    HostProcess::simctl(folders_.home, {"shutdown", "all"});
    clientContext_.stop();
  }

  std::string bootedDevice() {
    auto created = HostProcess::simctl(folders_.home, {"create", "Stream Phone", "iPhone 16 Pro"});
    EXPECT_EQ(created.status, 0) << created.stderr;
    std::string udid = created.stdout;
    while (!udid.empty() && udid.back() == '\n') udid.pop_back();
    EXPECT_EQ(HostProcess::simctl(folders_.home, {"boot", udid}).status, 0);
    return udid;
  }

  // Runs one step on the client's context; a step that fails names itself
  // ("POST /v1/pair: The request timed out."), so a failure says which one it was.
  template <class T>
  T step(const std::string& what, asio::awaitable<T> awaitable) {
    try {
      return clientContext_.await(std::move(awaitable));
    } catch (const std::exception& error) {
      throw std::runtime_error(what + ": " + error.what());
    }
  }

  // Pairs as the client "H1"; its token is kept for the raw requests.
  void pair() {
    const testing::LoopbackHost host{
        .id = "H1", .displayName = "Stream Host", .port = host_->port(), .fingerprint = host_->fingerprint()};
    const PairRequest request{.pairingCode = host_->pairingCode(), .deviceName = "Ana's phone", .model = "iPhone"};
    testing::LoopbackPairing paired = step("POST /v1/pair", testing::pairOnLoopback(credentials_, host, request));
    sockets_ = std::move(paired.sockets);
    api_ = std::move(paired.api);
    ref_ = std::move(paired.ref);
    token_ = std::move(paired.token);
  }

  // One request on the pinned connection with the client's bearer token; the response as it came.
  HTTPClientResponse request(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    const std::string what = method + " " + target;
    return step(what, testing::pinnedRequest(host_->port(), host_->fingerprint(), token_, std::move(method),
                                             std::move(target), std::move(body)));
  }

  std::string journal(const std::string& udid) {
    return testing::fileText(HostProcess::deviceSet(folders_.home) / udid / "events.jsonl");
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

// What the viewer saw on its data channels.
struct ViewerInbox {
  std::mutex mutex;
  std::vector<CommandAck> acks;
  std::vector<std::string> undecodable;

  std::optional<CommandAck> ack(std::int64_t ts) {
    std::lock_guard lock(mutex);
    for (const auto& ack : acks) {
      if (ack.ts == ts) return ack;
    }
    return std::nullopt;
  }
};

TEST_F(StreamingEndToEnd, APairedViewerWatchesDrivesAndEndsASession) {
  const std::string udid = bootedDevice();
  host_.emplace(HostProcess::start(folders_, {"--name", "Stream Host", "--no-bonjour", "--ice-local-address", "127.0.0.1"}));
  pair();

  // The routes' refusals first: an unknown device, a mode other than WebRTC.
  const std::string goodBody = R"({"mode":" WebRTC ","quality":"medium","fps":30})";
  const auto unknown = request("POST", "/v1/simulators/00000000-0000-0000-0000-000000000000/sessions", goodBody);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(text(unknown.body), R"({"error":"not_found"})");
  const auto rtsp = request("POST", "/v1/simulators/" + udid + "/sessions", R"({"mode":"rtsp","quality":"medium","fps":30})");
  EXPECT_EQ(rtsp.status, 400);
  EXPECT_EQ(text(rtsp.body), R"({"error":"bad_request"})");

  // The mode is trimmed and compared without letter case; no ICE servers are
  // configured, so the answer names none, and a session never expires.
  const auto created = request("POST", "/v1/simulators/" + udid + "/sessions", goodBody);
  ASSERT_EQ(created.status, 200) << text(created.body);
  const json::Json answer = json::parse(text(created.body));
  const std::string sessionID = answer.at("sessionId").get<std::string>();
  EXPECT_EQ(answer.at("signalingUrl"), "/v1/sessions/" + sessionID + "/signal");
  EXPECT_EQ(answer.at("mode"), "webrtc");
  EXPECT_EQ(answer.at("udid"), udid);
  EXPECT_FALSE(answer.contains("expiresAt"));
  EXPECT_FALSE(answer.contains("iceServers"));
  // Written as the README shows it, slashes escaped.
  EXPECT_NE(text(created.body).find(R"("signalingUrl":"\/v1\/sessions\/)"), std::string::npos) << text(created.body);

  // The viewer: a WebRTCClient on loopback whose offer, answer and candidates
  // cross the signaling socket.
  auto signaling = HostSignalingClient::live(credentials_, testing::kLoopbackRequestLimit, false, sockets_);
  const auto strand = asio::make_strand(clientContext_.context());
  auto frames = std::make_shared<DecodedFrames>();
  auto inbox = std::make_shared<ViewerInbox>();
  auto listen = [frames, inbox](WebRTCClient& client) {
    client.addRenderer(frames);
    client.onDataMessage = [inbox](std::vector<std::uint8_t> message) {
      std::lock_guard lock(inbox->mutex);
      try {
        inbox->acks.push_back(json::decodeText<CommandAck>(text(message)));
      } catch (const std::exception&) {
        inbox->undecodable.push_back(text(message));
      }
    };
  };
  const auto watching = step("the signaling socket's upgrade and the viewer's offer",
                             testing::startViewer(signaling, ref_, sessionID, strand, listen));
  const std::shared_ptr<WebRTCClient> viewer = watching->client;
  // Creating the answer builds the session's media pipeline: a sanitized host
  // beside a full suite can take most of a minute; the bound only guards a hang.
  waitUntil(
      [&] { return watching->answered || watching->bye || !watching->relayFailure().empty(); }, std::chrono::seconds(150));
  if (!watching->answered) {
    std::string what = watching->bye ? "the host said bye" : "the host never answered the offer";
    if (watching->answerArrived) what = "the host's answer came but the viewer did not take it";
    if (const std::string failure = watching->relayFailure(); !failure.empty()) what += " (the viewer: " + failure + ")";
    const int status = host_->stop();
    FAIL() << what << " (exit " << status << "); it wrote:\n" << host_->standardOutput() << host_->standardError();
  }

  // Decoded at the capture's size: at least 30 frames within 10 s of the first.
  ASSERT_TRUE(waitUntil([&] { return !frames->sizes().empty(); })) << "no frame was decoded";
  SessionStatsResponse stats;
  ASSERT_TRUE(waitUntil([&] {
    const auto response = request("GET", "/v1/sessions/" + sessionID + "/stats");
    if (response.status != 200) return false;
    stats = json::decodeText<SessionStatsResponse>(text(response.body));
    return stats.capture.fps > 0 && stats.capture.width && stats.connection.peerConnectionState == "connected";
  })) << "stats never showed a connected, capturing session";
  EXPECT_EQ(stats.sessionId, sessionID);
  EXPECT_EQ(stats.udid, udid);
  // The framebuffer is captured. Only on a starved machine may the watchdog
  // have replaced a framebuffer capture that delivered nothing for seconds,
  // and then the stats say so.
  if (stats.capture.captureMode != "iosurface") {
    EXPECT_NE(stats.capture.captureError.value_or("").find("iosurface stalled"), std::string::npos)
        << "captured by " << stats.capture.captureMode << ": " << stats.capture.captureError.value_or("(no error)");
  }
  ASSERT_TRUE(stats.capture.height);
  const std::int64_t width = *stats.capture.width, height = *stats.capture.height;
  const int before = frames->at(width, height);
  const auto window = SteadyClock::now() + 60s;  // a guard against a stalled stream only
  while (frames->at(width, height) < before + 30 && SteadyClock::now() < window) std::this_thread::sleep_for(50ms);
  EXPECT_GE(frames->at(width, height), before + 30) << "decoded: " << frames->sizes() << "capture " << width << "x" << height;

  // With the lock, a tap on the unreliable channel is acknowledged on the reliable one and reaches the device.
  const ControlLockResponse lock = step("POST /v1/simulators/" + udid + "/lock", api_.lockSimulator(ref_, udid));
  const auto sendCommand = [&](std::int64_t ts, CommandPayload payload, WebRTCDataChannelReliability reliability) {
    const std::string envelope =
        json::encodeText(CommandEnvelope{.ts = ts, .udid = udid, .payload = std::move(payload), .lockToken = lock.token});
    clientContext_.await(runOnStrand(strand, [viewer, envelope, reliability] {
      viewer->send(std::span(reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()), reliability);
    }));
  };
  sendCommand(7, CommandPayload::tap({.x = 0.5, .y = 0.5}), WebRTCDataChannelReliability::fast);
  ASSERT_TRUE(waitUntil([&] { return inbox->ack(7).has_value(); })) << "the tap was never acknowledged";
  EXPECT_TRUE(inbox->ack(7)->ok) << inbox->ack(7)->error.value_or("");
  EXPECT_TRUE(waitUntil([&] { return journal(udid).find("tap") != std::string::npos; })) << "the tap never reached the device";

  // A log subscription brings the device's lines on the signaling-v2 channel.
  sendCommand(8, CommandPayload::logSubscription({.action = LogSubscriptionPayload::Action::start}),
              WebRTCDataChannelReliability::reliable);
  ASSERT_TRUE(waitUntil([&] { return inbox->ack(8).has_value(); })) << "the subscription was never acknowledged";
  EXPECT_TRUE(inbox->ack(8)->ok) << inbox->ack(8)->error.value_or("");
  auto firstLogLine = [viewer]() -> asio::awaitable<std::optional<SignalingV2::Envelope>> {
    auto incoming = viewer->signalingV2().incoming();
    for (;;) {
      auto envelope = co_await incoming.next();
      if (!envelope || envelope->as<SignalingV2::LogLineFrame>()) co_return envelope;
    }
  };
  auto logLine = asio::co_spawn(strand, firstLogLine(), asio::use_future);
  ASSERT_EQ(logLine.wait_for(60s), std::future_status::ready) << "no log line arrived";
  const auto line = logLine.get();
  ASSERT_TRUE(line) << "the signaling-v2 channel ended";
  EXPECT_FALSE(line->as<SignalingV2::LogLineFrame>()->line.empty());
  EXPECT_GT(line->as<SignalingV2::LogLineFrame>()->timestamp, 0);
  {
    std::lock_guard lock(inbox->mutex);
    EXPECT_TRUE(inbox->undecodable.empty()) << inbox->undecodable.front();
  }

  // Ending the session: an empty 200, then the session is gone.
  const auto deleted = request("DELETE", "/v1/sessions/" + sessionID);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_TRUE(deleted.body.empty()) << text(deleted.body);
  const auto again = request("DELETE", "/v1/sessions/" + sessionID);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(text(again.body), R"({"error":"not_found"})");
  EXPECT_EQ(request("GET", "/v1/sessions/" + sessionID + "/stats").status, 404);

  clientContext_.await(runOnStrand(strand, [viewer] { viewer->close(); }));
  step("the signaling socket's close", watching->channel->close());
  EXPECT_EQ(host_->stop(), 0) << host_->standardError();
}

// Mend: an offer the host's webrtcbin refuses left its session capturing
// (the device's framebuffer mapped, the capture's threads running) while the
// socket stayed open, and the viewer heard a bye that did not say why.
TEST_F(StreamingEndToEnd, ARefusedOfferIsToldWhyAndEndsItsSessionAndItsCapture) {
  const std::string udid = bootedDevice();
  host_.emplace(HostProcess::start(folders_, {"--name", "Stream Host", "--no-bonjour", "--ice-local-address", "127.0.0.1"}));
  pair();
  // The running capture maps the device's screen (its memory file) into the host.
  const std::string screen = "memfd:tessaran-framebuffer";
  const std::string maps = "/proc/" + std::to_string(host_->pid()) + "/maps";
  const auto screenMappings = [&] {
    const std::string text = testing::fileText(maps);
    std::size_t count = 0;
    for (auto at = text.find(screen); at != std::string::npos; at = text.find(screen, at + screen.size())) ++count;
    return count;
  };
  // The thumbnails keep the running device's screen mapped between their
  // refreshes; a thumbnail read makes sure that mapping is there, so that
  // the capture's own comes and goes on top of it.
  ASSERT_EQ(request("GET", "/v1/simulators/" + udid + "/thumbnail").status, 200);
  const std::size_t kept = screenMappings();
  const auto screenMapped = [&] { return screenMappings() > kept; };
  auto signaling = HostSignalingClient::live(credentials_, testing::kLoopbackRequestLimit, false, sockets_);

  const struct {
    const char* name;
    const char* sdp;
  } cases[] = {
      {"a bad m-line", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video\r\n"},
      {"text that is not SDP", "this is not a session description"},
      {"SDP without media", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"},
      {"audio-only SDP",
       "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
       "c=IN IP4 0.0.0.0\r\na=rtpmap:111 opus/48000/2\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto created = request("POST", "/v1/simulators/" + udid + "/sessions", R"({"mode":"webrtc","quality":"low","fps":10})");
    ASSERT_EQ(created.status, 200) << text(created.body);
    const std::string sessionID = json::parse(text(created.body)).at("sessionId").get<std::string>();
    ASSERT_TRUE(waitUntil(screenMapped)) << "the capture never mapped the screen";

    auto connect = [](HostSignalingClient signaling, HostRef ref,
                      std::string target) -> asio::awaitable<std::shared_ptr<HostSignalingSession>> {
      auto connecting = signaling.connect(std::move(ref), std::move(target));
      co_return std::make_shared<HostSignalingSession>(co_await std::move(connecting));
    };
    const auto channel = clientContext_.await(connect(signaling, ref_, "/v1/sessions/" + sessionID + "/signal"));
    clientContext_.await(channel->send(SignalingMessage::offer({.sdp = c.sdp})));
    // The bye says why, and it is the socket's last message: the host closes it.
    const auto said = clientContext_.awaitWithin(channel->messages.next(), 120s);
    ASSERT_TRUE(said) << "the host never answered the offer";
    ASSERT_TRUE(*said) << "the socket closed without a word";
    EXPECT_EQ(**said, SignalingMessage::bye("offer_refused")) << json::encodeText(**said);
    const auto after = clientContext_.awaitWithin(channel->messages.next(), 60s);
    ASSERT_TRUE(after) << "the host kept the socket open";
    EXPECT_FALSE(*after) << json::encodeText(**after);

    EXPECT_EQ(request("GET", "/v1/sessions/" + sessionID + "/stats").status, 404);
    EXPECT_EQ(request("DELETE", "/v1/sessions/" + sessionID).status, 404);
    EXPECT_TRUE(waitUntil([&] { return !screenMapped(); })) << "the capture still holds the screen";
  }
  EXPECT_EQ(host_->stop(), 0) << host_->standardError();
}

}  // namespace
}  // namespace tessaran
