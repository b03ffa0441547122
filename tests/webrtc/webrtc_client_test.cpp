/*
 * Drives the viewer's client against a fake peer: start, offer and answer, remote candidates, data
 * channels, renderers, statistics and codec choice. A test sets up the fake factory, makes a
 * client, calls start() and then checks what the fake peer recorded or feeds events into it.
 * Awaitable calls run to their end through runSync, while sends and state changes act at once. The
 * codec switches are process-wide environment variables, so the fixture clears them around each
 * test. A last test covers the frame observer with a clock moved by hand.
 */
#include "webrtc/webrtc_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/run_sync.h"
#include "webrtc/default_video_encoder_factory.h"
#include "webrtc/fake_rtc_peer.h"
#include "webrtc/webrtc_frame_observer.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::runSync;
using Operation = FakeRtcPeer::Operation;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct CountingRenderer : RtcVideoRenderer {
  void renderFrame(const RtcVideoFrame&) override { ++frames; }
  int frames = 0;
};

class ClientTest : public ::testing::Test {
 protected:
  // Clearing before the test as well as after it keeps out values inherited from the shell that
  // started the process.
  void SetUp() override { clearSwitches(); }
  void TearDown() override { clearSwitches(); }
  static void clearSwitches() {
    unsetenv("TESSARAN_DISABLE_HARDWARE_CODEC");
    unsetenv("TESSARAN_ALLOW_SOFTWARE_CODEC_FALLBACK");
  }
  // Anything the client reads from the factory when it is made, such as encoderCodecs, has to be
  // set before this call.
  std::shared_ptr<WebRTCClient> makeClient(WebRTCClient::Limits limits = WebRTCClient::Limits{}) {
    return WebRTCClient::create(testing::testContext().get_executor(), factory->maker(), limits);
  }
  // The peer exists once start() has made it, so a test calls start() first. The reference is to
  // the newest peer.
  FakeRtcPeer& peer() { return *factory->lastPeer(); }
  // Returns the first channel the client created with this label, or null. After the host has
  // opened a channel with the same label, this still gives the client's own one.
  std::shared_ptr<FakeRtcDataChannel> channel(const std::string& label) {
    for (const auto& created : peer().createdChannels) {
      if (created->label() == label) return created;
    }
    return nullptr;
  }

  std::shared_ptr<FakeRtcPeerFactory> factory = std::make_shared<FakeRtcPeerFactory>();
};

TEST_F(ClientTest, StartMakesOneTransceiverAndTheThreeChannels) {
  // The list is deliberately out of order: the high profile stands before the baseline one, and
  // rtx before H265. VP8 and red have no place in the preferences and must disappear.
  factory->receiverCapabilities = {{"VP8", 96, {}},
                                   {"H264", 97, {{"profile-level-id", "640c1f"}}},
                                   {"H264", 98, {{"profile-level-id", "42e01f"}}},
                                   {"rtx", 99, {{"apt", "98"}}},
                                   {"H265", 100, {}},
                                   {"red", 101, {}}};
  auto client = makeClient();
  // The entry in the middle has no URLs and is left out, so three servers become two.
  client->start(WebRTCClient::Configuration{.iceServers = {WebRTCClient::iceServer("turn:a", "user", ""), {},
                                                           WebRTCClient::iceServer("turn:b", "user", "secret")}});
  EXPECT_THAT(peer().constraints.mandatory,
              ::testing::UnorderedElementsAre(::testing::Pair("OfferToReceiveAudio", "false"),
                                              ::testing::Pair("OfferToReceiveVideo", "true")));
  EXPECT_THAT(peer().configuration.iceServers,
              ElementsAre(RtcIceServer{.urls = {"turn:a"}},
                          RtcIceServer{.urls = {"turn:b"}, .username = "user", .credential = "secret"}));
  ASSERT_EQ(peer().fakeTransceivers.size(), 1u);
  std::vector<std::int64_t> payloadTypes;
  // The payload type is dereferenced without a check, which holds because every capability listed
  // above has one.
  for (const auto& codec : *peer().fakeTransceivers[0]->codecPreferences) payloadTypes.push_back(*codec.preferredPayloadType);
  EXPECT_THAT(payloadTypes, ElementsAre(98, 97, 100, 99));  // baseline H264 first, then H265, then rtx

  ASSERT_EQ(peer().createdChannels.size(), 3u);
  EXPECT_EQ(peer().createdChannels[0]->label(), "control");
  EXPECT_TRUE(peer().createdChannels[0]->init.ordered);
  // An ordered channel without a retransmission limit is fully reliable, which the control
  // messages rely on.
  EXPECT_EQ(peer().createdChannels[0]->init.maxRetransmits, std::nullopt);
  EXPECT_EQ(peer().createdChannels[1]->label(), "control-fast");
  EXPECT_FALSE(peer().createdChannels[1]->init.ordered);
  // Unordered and with no retransmissions, a lost message is given up at once and never holds back
  // the newer ones behind it.
  EXPECT_EQ(peer().createdChannels[1]->init.maxRetransmits, 0);
  EXPECT_EQ(peer().createdChannels[2]->label(), "tessaran.adaptive_v2");
}

TEST_F(ClientTest, WithoutAPeerStartIsSilentAndNegotiationFails) {
  factory->refusePeers = true;
  auto client = makeClient();
  client->start({});
  // A refused peer does not make start() throw; the failure shows here and in the calls that
  // follow. WebRTCStreamSession differs, as its start() throws missingConnection.
  EXPECT_FALSE(client->isStarted());
  EXPECT_THROW(runSync(client->createOffer(false)), WebRTCError);
  EXPECT_THROW(runSync(client->setRemoteDescription(RtcSdpType::answer, "a")), WebRTCError);
  EXPECT_THROW(runSync(client->addRemoteCandidate("candidate:1", 0, std::nullopt)), WebRTCError);
  // Statistics are the exception among the awaitable calls: without a connection they come back
  // empty instead of throwing.
  EXPECT_FALSE(runSync(client->fetchStats()).has_value());
  try {
    client->sendText("hi");
    FAIL();
  } catch (const WebRTCError& error) {
    // No channel was ever created, so the case is missingDataChannel and not
    // dataChannelSendFailed, which stands for a channel that refuses.
    EXPECT_EQ(error.errorCase(), WebRTCErrorCase::missingDataChannel);
  }
}

TEST_F(ClientTest, OfferAndAnswerAreRewrittenAndSetLocally) {
  auto client = makeClient();
  client->start({});
  peer().offerSdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 H264/90000\r\n";
  auto offer = runSync(client->createOffer(true));
  // The match ends right after 97, which shows that VP8 (96) was removed from the line and that
  // the rewritten text uses plain line feeds instead of the \r\n it came with.
  EXPECT_THAT(offer, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 97\n"));
  EXPECT_EQ(peer().offerConstraints.back().mandatory.at("IceRestart"), "true");
  // The text handed to the caller must be the one set locally; if only one of them were rewritten,
  // the two sides would negotiate different codecs.
  EXPECT_EQ(peer().localDescriptions.back(), (RtcSessionDescription{RtcSdpType::offer, offer}));
  runSync(client->createOffer(false));
  // The restart flag belongs to a single offer and must not stick to the next one.
  EXPECT_TRUE(peer().offerConstraints.back().mandatory.empty());

  setenv("TESSARAN_DISABLE_HARDWARE_CODEC", "1", 1);  // reorder mode
  peer().answerSdp = peer().offerSdp;
  auto answer = runSync(client->createAnswer());
  EXPECT_EQ(peer().localDescriptions.back().type, RtcSdpType::answer);
  // In this mode nothing is removed: H264 moves to the front and VP8 stays behind it, so 96 97
  // becomes 97 96.
  EXPECT_THAT(answer, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 97 96\n"));

  peer().failures[Operation::createOffer] = "offer failed";
  // The peer's own error type comes through, so a caller can tell it from the WebRTCError of a
  // client without a connection.
  EXPECT_THROW(runSync(client->createOffer(false)), RtcPeerError);
}

TEST_F(ClientTest, CandidatesWaitForTheAnswerAndARefusedOneDoesNotStopTheOthers) {
  // The bound equals the three candidates of the loop, so the next one is refused while those
  // already waiting stay.
  auto client = makeClient({.maxPendingRemoteCandidates = 3});
  client->start({});
  for (auto line : {"candidate:1", "candidate:bad", "candidate:3"}) {
    runSync(client->addRemoteCandidate(line, 0, std::string("0")));
  }
  EXPECT_THROW(runSync(client->addRemoteCandidate("candidate:4", 0, std::nullopt)), RtcPeerError);  // bound
  EXPECT_THROW(runSync(client->addRemoteCandidate("candidate:5", std::int64_t{1} << 40, std::nullopt)), RtcPeerError);
  peer().refusedCandidates = {"candidate:bad"};
  // When the remote description fails, the buffer must be left whole, so that a later attempt can
  // still deliver all three candidates.
  peer().failures[Operation::setRemoteDescription] = "bad answer";
  EXPECT_THROW(runSync(client->setRemoteDescription(RtcSdpType::answer, "x")), RtcPeerError);
  EXPECT_EQ(client->pendingRemoteCandidateCount(), 3u);
  peer().failures.clear();
  // Success flushes the buffer in order of arrival. The refused candidate is dropped without an
  // error, because the calls that brought it have long returned.
  runSync(client->setRemoteDescription(RtcSdpType::answer, "answer"));
  std::vector<std::string> added;
  for (const auto& candidate : peer().addedCandidates) added.push_back(candidate.sdp);
  EXPECT_THAT(added, ElementsAre("candidate:1", "candidate:3"));
  // With the remote description in place this goes straight to the peer. It also covers the
  // overload that takes a finished RtcIceCandidate.
  runSync(client->addRemoteCandidate(RtcIceCandidate{"candidate:6", 0, std::nullopt}));
  EXPECT_EQ(peer().addedCandidates.back().sdp, "candidate:6");
}

TEST_F(ClientTest, QueuedSignalingV2EnvelopesGoOutWhenTheChannelOpens) {
  auto client = makeClient();
  // signalingV2() can be used before start(): the envelope waits in its queue until a channel can
  // carry it.
  client->signalingV2().send(SignalingV2::LogLineFrame{1, "queued before start"});
  client->start({});
  auto adaptive = channel("tessaran.adaptive_v2");
  // Still connecting: nothing sent, nothing refused, nothing lost.
  EXPECT_EQ(adaptive->refusedSends, 0);
  EXPECT_EQ(client->signalingV2().pendingEnvelopes().size(), 1u);
  adaptive->changeState(RtcDataChannelState::open);
  ASSERT_EQ(adaptive->sentMessages.size(), 1u);
  client->signalingV2().send(SignalingV2::LogLineFrame{2, "after open"});
  EXPECT_EQ(adaptive->sentMessages.size(), 2u);

  int dataMessages = 0;
  client->onDataMessage = [&](std::vector<std::uint8_t>) { ++dataMessages; };
  // An envelope the client itself sent serves as valid input. It must not reach onDataMessage, so
  // only the "ack" on the control channel is counted.
  adaptive->receive(adaptive->sentMessages[0]);
  channel("control")->receive(bytes("ack"));
  EXPECT_EQ(dataMessages, 1);
}

TEST_F(ClientTest, SendGoesToTheChosenChannelAndRefusalsAreReported) {
  auto client = makeClient();
  client->start({});
  std::vector<std::string> states;
  client->onDataChannelStateChange = [&](RtcDataChannelState state) { states.push_back("control " + std::to_string(int(state))); };
  client->onFastDataChannelStateChange = [&](RtcDataChannelState state) { states.push_back("fast " + std::to_string(int(state))); };
  try {
    // After start() the channel exists but is still connecting, so the case is
    // dataChannelSendFailed and not missingDataChannel.
    client->sendText("too early");
    FAIL();
  } catch (const WebRTCError& error) {
    EXPECT_EQ(error.errorCase(), WebRTCErrorCase::dataChannelSendFailed);
  }
  channel("control")->changeState(RtcDataChannelState::open);
  channel("control-fast")->changeState(RtcDataChannelState::open);
  client->sendText("hello");
  client->send(bytes("touch"), WebRTCDataChannelReliability::fast);
  EXPECT_THAT(channel("control")->sentMessages, ElementsAre(bytes("hello")));
  EXPECT_THAT(channel("control-fast")->sentMessages, ElementsAre(bytes("touch")));
  // The number is the enum value of the state, 1 for open. Each channel reports to its own
  // callback, and only once.
  EXPECT_THAT(states, ElementsAre("control 1", "fast 1"));

  // A channel the host opens replaces the field of its label.
  auto hostFast = peer().openRemoteDataChannel("control-fast");
  client->send(bytes("again"), WebRTCDataChannelReliability::fast);
  EXPECT_THAT(hostFast->sentMessages, ElementsAre(bytes("again")));
  EXPECT_FALSE(channel("control-fast")->closed);
}

TEST_F(ClientTest, RenderersFollowTheRemoteTrackAndCloseEmptiesThem) {
  auto client = makeClient();
  client->start({});
  auto early = std::make_shared<CountingRenderer>();
  auto twice = std::make_shared<CountingRenderer>();
  // No track exists yet. The renderers are remembered and attached when the remote track arrives.
  client->addRenderer(early);
  client->addRenderer(twice);
  client->addRenderer(twice);
  auto track = std::make_shared<FakeRtcVideoTrack>("video");
  peer().emitRemoteVideoTrack(track);
  peer().emitRemoteVideoTrack(track);  // by stream and by receiver: attached once
  track->deliver({});
  EXPECT_EQ(early->frames, 1);
  // A renderer added twice is attached twice and so gets each frame twice: one delivery gives 2.
  EXPECT_EQ(twice->frames, 2);

  // Removal takes out both registrations, so one renderer is left, and the next delivery must
  // leave this count at 2.
  client->removeRenderer(twice);
  EXPECT_EQ(client->rendererCount(), 1u);
  track->deliver({});
  EXPECT_EQ(twice->frames, 2);

  client->close();
  EXPECT_EQ(client->rendererCount(), 0u);
  // The track can outlive the client, so close() has to detach the renderers from it as well as
  // empty the client's list.
  EXPECT_TRUE(track->renderers.empty());
  EXPECT_TRUE(peer().closed);
  EXPECT_TRUE(channel("control")->closed);
  client->close();  // harmless
  EXPECT_THROW(runSync(client->createOffer(false)), WebRTCError);
}

TEST_F(ClientTest, StatsWithAConnection) {
  auto client = makeClient();
  client->start({});
  peer().statisticsReport.statistics["i"] = RtcStats{"i", "inbound-rtp", {{"kind", "video"}, {"framesDecoded", 61}}};
  auto snapshot = runSync(client->fetchStats());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->framesDecoded, 61);
}

TEST_F(ClientTest, CodecPreferencesFollowTheSwitch) {
  factory->encoderCodecs = {{"H264", {{"profile-level-id", "640c1f"}}}, {"H264", {{"profile-level-id", "42e01f"}}},
                            {"VP8", {}}, {"H265", {}}};
  auto client = makeClient();
  // H265 stands in the list under both of its names, so either spelling in an SDP matches.
  EXPECT_THAT(client->preferredCodecNames(), ElementsAre("H264", "H265", "HEVC"));
  // The baseline profile is chosen although the high profile comes first in the factory's list.
  EXPECT_EQ(client->encoderFactory()->preferredCodec()->parameters.at("profile-level-id"), "42e01f");

  // With the switch set, VP8 takes the place of H264. It is set before the second client is made,
  // so that client starts out under it.
  setenv("TESSARAN_DISABLE_HARDWARE_CODEC", "1", 1);
  factory->receiverCapabilities = {{"H264", 97, {}}};
  auto off = makeClient();
  EXPECT_THAT(off->preferredCodecNames(), ElementsAre("VP8", "H265", "HEVC"));
  off->start({});
  // With the switch set the transceiver's codec preferences are not touched at all, although H264
  // is among the capabilities.
  EXPECT_EQ(peer().fakeTransceivers.at(0)->setCodecPreferencesCalls, 0);
}

// ---- Frame observer

TEST(FrameObserverTest, ReportsAtMostOncePerInterval) {
  struct Row {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds step;
    std::vector<std::int64_t> reportedAtMs;
  };
  using namespace std::chrono_literals;
  // The interval runs from the last report, not on a fixed grid. With 40 ms steps, 120 is the
  // first frame at least 100 ms after 0, and 200 is only 80 ms after 120, so 240 comes next. With
  // 50 ms steps a gap of exactly 100 is enough. An interval of 0 reports each of the eight frames.
  for (const auto& row : {Row{100ms, 40ms, {0, 120, 240}}, Row{100ms, 50ms, {0, 100, 200, 300}},
                          Row{0ms, 40ms, {0, 40, 80, 120, 160, 200, 240, 280}}}) {
    ManualClock clock;
    const auto start = clock.now();
    std::vector<std::int64_t> reported;
    WebRTCFrameObserver observer(row.interval, nullptr, [&](ContinuousClock::time_point at) {
      reported.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
    }, clock.source());
    // The clock moves after each frame, so the first frame falls at 0 and the last at seven steps.
    for (int frame = 0; frame < 8; ++frame) {
      observer.renderFrame({});
      clock.advance(row.step);
    }
    EXPECT_EQ(reported, row.reportedAtMs) << row.interval.count() << "/" << row.step.count();
  }
}

}  // namespace
}  // namespace tessaran
