/*
 * Drives the host's streaming session against a fake peer: taking offers and making answers,
 * buffering candidates, adopting the viewer's data channels, limiting the sender and pushing
 * frames. Most tests call startedSession(), act through the session or let the fake peer emit an
 * event, and then check what the fakes recorded. Remote candidates wait until a remote description
 * is in place, and close() returns the session to a state from which it can start again. The codec
 * switches live in the process environment and are cleared around each test.
 */
#include "webrtc/webrtc_stream_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/detached.hpp>
#include <cstring>

#include "support/run_sync.h"
#include "webrtc/codec_preferences.h"
#include "webrtc/default_video_encoder_factory.h"
#include "webrtc/fake_rtc_peer.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::runSync;
using Operation = FakeRtcPeer::Operation;

std::vector<std::uint8_t> sessionBytes(std::string_view text) { return {text.begin(), text.end()}; }

// Runs the awaitable to its end and returns the case of the WebRTCError it throws. Other exception
// types are not caught here and fail the test by themselves. If nothing is thrown, ADD_FAILURE has
// already failed the test and the value returned only completes the function, even where it
// happens to equal the expected case.
template <class Awaitable>
WebRTCErrorCase webrtcErrorOf(Awaitable awaitable) {
  try {
    runSync(std::move(awaitable));
  } catch (const WebRTCError& error) {
    return error.errorCase();
  }
  ADD_FAILURE() << "no WebRTCError";
  return WebRTCErrorCase::dataChannelSendFailed;
}

class StreamSessionTest : public ::testing::Test {
 protected:
  // Cleared before the test too, so that a switch inherited from the surrounding shell cannot
  // change the codec results.
  void SetUp() override {
    unsetenv("TESSARAN_DISABLE_HARDWARE_CODEC");
    unsetenv("TESSARAN_ALLOW_SOFTWARE_CODEC_FALLBACK");
  }
  void TearDown() override {
    unsetenv("TESSARAN_DISABLE_HARDWARE_CODEC");
    unsetenv("TESSARAN_ALLOW_SOFTWARE_CODEC_FALLBACK");
  }

  // The session is not started, which leaves room to set limits or to test calls before start().
  // The null argument makes the session build its default encoder factory.
  std::shared_ptr<WebRTCStreamSession> makeSession(WebRTCStreamSession::Limits limits = {}) {
    return WebRTCStreamSession::create(testing::testContext().get_executor(), factory->maker(), nullptr, limits);
  }
  std::shared_ptr<WebRTCStreamSession> startedSession(WebRTCStreamSession::Configuration configuration = {}) {
    auto session = makeSession();
    session->start(configuration);
    return session;
  }
  // Refers to the newest peer. After a second start(), or with a second session, it names a
  // different one, so a test that needs the earlier peer takes it from factory->peers or keeps a
  // reference.
  FakeRtcPeer& peer() { return *factory->lastPeer(); }

  std::shared_ptr<FakeRtcPeerFactory> factory = std::make_shared<FakeRtcPeerFactory>();
};

// ---- Negotiation and candidates

TEST_F(StreamSessionTest, ACandidateBeforeTheOfferIsAddedBeforeTheAnswerIsMade) {
  auto session = startedSession();
  // No remote description is in place yet, so the candidate is held in the session and the peer
  // sees nothing of it.
  runSync(session->addRemoteCandidate("candidate:1", 0, std::string("0")));
  EXPECT_EQ(session->pendingRemoteCandidateCount(), 1u);
  EXPECT_TRUE(peer().addedCandidates.empty());

  auto answer = runSync(session->handleRemoteOffer("offer"));

  // The order matters: a peer accepts candidates only once it has a remote description, and
  // flushing them before the answer is made means that a later failure to answer cannot leave them
  // behind.
  EXPECT_THAT(peer().operations, ElementsAre(Operation::setRemoteDescription, Operation::addIceCandidate,
                                             Operation::createAnswer, Operation::setLocalDescription));
  EXPECT_EQ(peer().remoteDescriptions.at(0), (RtcSessionDescription{RtcSdpType::offer, "offer"}));
  EXPECT_EQ(peer().addedCandidates.at(0), (RtcIceCandidate{"candidate:1", 0, "0"}));
  EXPECT_EQ(peer().localDescriptions.at(0).type, RtcSdpType::answer);
  // The caller must send the viewer exactly the text that was set locally.
  EXPECT_EQ(peer().localDescriptions.at(0).sdp, answer);
  EXPECT_EQ(session->pendingRemoteCandidateCount(), 0u);
  EXPECT_TRUE(session->isRemoteDescriptionSet());

  // Once negotiated, a candidate goes straight in and a refusal reaches the caller.
  peer().refusedCandidates = {"candidate:bad"};
  runSync(session->addRemoteCandidate("candidate:2", 0, std::nullopt));
  EXPECT_EQ(peer().addedCandidates.back().sdp, "candidate:2");
  // Here someone is waiting for the result, so the refusal is thrown. A candidate refused while
  // the buffer is flushed is dropped silently instead.
  EXPECT_THROW(runSync(session->addRemoteCandidate("candidate:bad", 0, std::nullopt)), RtcPeerError);
}

TEST_F(StreamSessionTest, ACandidateDuringTheOfferIsBufferedOrAddedByWhereTheOfferIs) {
  auto session = startedSession();
  // The hook runs while handleRemoteOffer is in the middle of the operation, and the spawned
  // coroutine shares its context, so the two interleave. asio::detached discards exceptions, so a
  // failed add would show only as a missing entry in the list below.
  peer().during = [&](Operation operation) {
    // Before the remote description lands the candidate waits; after it, it is added at once.
    if (operation == Operation::setRemoteDescription) {
      asio::co_spawn(testing::testContext(), session->addRemoteCandidate("candidate:early", 0, std::nullopt),
                     asio::detached);
    }
    if (operation == Operation::createAnswer) {
      asio::co_spawn(testing::testContext(), session->addRemoteCandidate("candidate:late", 0, std::nullopt),
                     asio::detached);
    }
  };
  runSync(session->handleRemoteOffer("offer"));
  std::vector<std::string> added;
  for (const auto& candidate : peer().addedCandidates) added.push_back(candidate.sdp);
  // Both candidates must arrive, each once: the early one through the buffer, the late one
  // directly.
  EXPECT_THAT(added, ElementsAre("candidate:early", "candidate:late"));
}

TEST_F(StreamSessionTest, BeforeStartAndAfterCloseNegotiationFailsWithMissingConnection) {
  auto session = makeSession();
  EXPECT_EQ(webrtcErrorOf(session->addRemoteCandidate("candidate:1", 0, std::nullopt)),
            WebRTCErrorCase::missingConnection);
  EXPECT_EQ(webrtcErrorOf(session->handleRemoteOffer("offer")), WebRTCErrorCase::missingConnection);
  EXPECT_EQ(webrtcErrorOf(session->setRemoteDescription(RtcSdpType::answer, "answer")),
            WebRTCErrorCase::missingConnection);
  // Without a connection a candidate is refused and not buffered, so nothing is carried over into
  // the next start.
  EXPECT_EQ(session->pendingRemoteCandidateCount(), 0u);
  EXPECT_FALSE(runSync(session->fetchStats()).has_value());

  session->start({});
  runSync(session->addRemoteCandidate("candidate:1", 0, std::nullopt));
  runSync(session->handleRemoteOffer("offer"));
  runSync(session->addRemoteCandidate("candidate:2", 0, std::nullopt));
  session->close();
  // The first peer is named through the factory's list, since peer() will mean another one after
  // the second start.
  EXPECT_TRUE(factory->peers.at(0)->closed);
  // If this flag outlived close(), the next start would hand candidates to a peer that has no
  // remote description yet.
  EXPECT_FALSE(session->isRemoteDescriptionSet());
  EXPECT_EQ(webrtcErrorOf(session->handleRemoteOffer("offer")), WebRTCErrorCase::missingConnection);
  EXPECT_FALSE(runSync(session->fetchStats()).has_value());
  session->close();  // twice is harmless

  // A new start begins without a remote description: candidates wait again.
  session->start({});
  runSync(session->addRemoteCandidate("candidate:3", 0, std::nullopt));
  EXPECT_EQ(session->pendingRemoteCandidateCount(), 1u);
  EXPECT_TRUE(peer().addedCandidates.empty());
}

TEST_F(StreamSessionTest, FrameworkErrorsPassThroughAndLeaveBufferedCandidates) {
  auto session = startedSession();
  runSync(session->addRemoteCandidate("candidate:1", 0, std::nullopt));
  // The fake fails this operation with the given text for as long as the entry stands in the map.
  peer().failures[Operation::setRemoteDescription] = "Failed to parse SDP";
  try {
    runSync(session->handleRemoteOffer("garbage"));
    FAIL() << "no error";
  } catch (const UserFacingError& error) {
    // The peer's own text reaches whoever catches it as a user-facing error.
    EXPECT_NE(dynamic_cast<const RtcPeerError*>(&error), nullptr);
    EXPECT_STREQ(error.what(), "Failed to parse SDP");
  }
  EXPECT_FALSE(session->isRemoteDescriptionSet());
  // The offer failed before the flush, so the candidate is still waiting for the next attempt.
  EXPECT_EQ(session->pendingRemoteCandidateCount(), 1u);

  // Assigning a new map also removes the earlier failure: the remote description now succeeds and
  // only the answer fails.
  peer().failures = {{Operation::createAnswer, "no answer"}};
  EXPECT_THROW(runSync(session->handleRemoteOffer("offer")), RtcPeerError);
  // The remote description stays set although the call as a whole threw, so later candidates go
  // straight to the peer.
  EXPECT_TRUE(session->isRemoteDescriptionSet());
  EXPECT_EQ(session->pendingRemoteCandidateCount(), 0u);  // flushed before the answer
}

TEST_F(StreamSessionTest, ARefusedBufferedCandidateIsDroppedAndTheOthersStillGoIn) {
  auto session = startedSession();
  for (auto line : {"candidate:1", "candidate:bad", "candidate:3"}) {
    // Buffering does not judge a candidate: the bad line is accepted here and refused by the peer
    // only at the flush.
    runSync(session->addRemoteCandidate(line, 0, std::nullopt));
  }
  peer().refusedCandidates = {"candidate:bad"};
  runSync(session->setRemoteDescription(RtcSdpType::answer, "answer"));
  std::vector<std::string> added;
  for (const auto& candidate : peer().addedCandidates) added.push_back(candidate.sdp);
  EXPECT_THAT(added, ElementsAre("candidate:1", "candidate:3"));
  EXPECT_EQ(peer().remoteDescriptions.at(0).type, RtcSdpType::answer);
  // An answer completes the exchange, so unlike handleRemoteOffer this call makes no local
  // description.
  EXPECT_TRUE(peer().localDescriptions.empty());
}

TEST_F(StreamSessionTest, TheCandidateBufferIsBoundedAndIndexesBeyond32BitsAreRefused) {
  auto session = makeSession({.maxPendingRemoteCandidates = 2});
  session->start({});
  runSync(session->addRemoteCandidate("candidate:1", 0, std::nullopt));
  runSync(session->addRemoteCandidate("candidate:2", 0, std::nullopt));
  // At the bound the newcomer is refused, and nothing already waiting is pushed out to make room
  // for it.
  EXPECT_THROW(runSync(session->addRemoteCandidate("candidate:3", 0, std::nullopt)), RtcPeerError);
  EXPECT_EQ(session->pendingRemoteCandidateCount(), 2u);

  // 2147483648 and -2147483649 lie one step outside the signed 32-bit range. 2^32 would become 0
  // if its upper bits were cut off, and so pass for a valid index.
  for (std::int64_t index : {std::int64_t{1} << 32, std::int64_t{2147483648}, std::int64_t{-2147483649}}) {
    EXPECT_THROW(runSync(session->addRemoteCandidate("candidate:x", index, std::nullopt)), RtcPeerError) << index;
  }
  // This empties the buffer, so the next candidate goes directly to the peer, with the highest
  // index that 32 bits can hold.
  runSync(session->handleRemoteOffer("offer"));
  runSync(session->addRemoteCandidate("candidate:4", 2147483647, std::nullopt));
  EXPECT_EQ(peer().addedCandidates.back().sdpMLineIndex, 2147483647);
}

TEST_F(StreamSessionTest, TheAnswerIsRewrittenForThePreferredCodecsWithTheCurrentBitrate) {
  // Both codecs can be encoded, yet VP8 has to leave the answer as long as the software fallback
  // is not allowed.
  factory->encoderCodecs = {{"H264", {{"profile-level-id", "42e01f"}}}, {"VP8", {}}};
  auto session = startedSession({.maxBitrateBps = 2'000'000});
  // Payload 98 is the retransmission format of 96 (apt=96), so it has to go together with VP8.
  // From 96 97 98 only 97 is left.
  peer().answerSdp =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 H264/90000\r\n"
      "a=fmtp:97 profile-level-id=42e01f\r\na=rtpmap:98 rtx/90000\r\na=fmtp:98 apt=96\r\n";
  auto answer = runSync(session->handleRemoteOffer("offer"));
  EXPECT_THAT(answer, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 97\n"));
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("VP8")));
  // The limit is written in kilobits: 2'000'000 bit/s becomes 2000.
  EXPECT_THAT(answer, HasSubstr("x-google-max-bitrate=2000"));

  // With the software fallback allowed the other codecs stay, after the preferred one.
  setenv("TESSARAN_ALLOW_SOFTWARE_CODEC_FALLBACK", "1", 1);
  answer = runSync(session->handleRemoteOffer("offer"));
  EXPECT_THAT(answer, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 97 96 98\n"));
}

// ---- Start

TEST_F(StreamSessionTest, StartBuildsTheConnectionWithDefaultsServersAndOneTrack) {
  // The factory rejects this URL. The server is then skipped, and the start goes on with the
  // others.
  factory->refusedIceServerURLs = {"bogus:1"};
  // Five servers go in and three come out: the one without URLs and the rejected one are dropped,
  // and stun:c loses its credential because it has no user name to go with it.
  WebRTCStreamSession::Configuration configuration{
      .iceServers = {{.urls = {"turn:a"}, .username = "user", .credential = ""},
                     {.urls = {}},
                     {.urls = {"turn:b"}, .username = "user", .credential = "secret"},
                     {.urls = {"bogus:1"}},
                     {.urls = {"stun:c"}, .credential = "secret"}},
      .maxBitrateBps = 24'000'000,
      .maxFramerate = 30,
      .degradationPreference = WebRTCDegradationPreference::maintainResolution,
      .iceLocalAddresses = {"127.0.0.1"}};
  auto session = startedSession(configuration);

  EXPECT_THAT(peer().configuration.iceServers,
              ElementsAre(RtcIceServer{.urls = {"turn:a"}},
                          RtcIceServer{.urls = {"turn:b"}, .username = "user", .credential = "secret"},
                          RtcIceServer{.urls = {"stun:c"}}));
  // The expected values come from the same function the session uses, so the test holds when a
  // default changes and fails only if the defaults are not applied.
  RtcConfiguration defaults;
  applyPeerConnectionDefaults(defaults);
  EXPECT_EQ(peer().configuration.defaults, defaults);
  EXPECT_THAT(peer().configuration.iceLocalAddresses, ElementsAre("127.0.0.1"));
  ASSERT_EQ(factory->tracks.size(), 1u);
  EXPECT_EQ(factory->tracks[0]->trackId(), "video");
  EXPECT_THAT(peer().addedStreamIds, ElementsAre(ElementsAre("stream")));

  auto& sender = *peer().fakeTransceivers.at(0)->fakeSender;
  // Bitrate, frame rate and degradation preference must reach the sender in a single write.
  ASSERT_EQ(sender.writtenParameters.size(), 1u);
  const auto& written = sender.writtenParameters[0];
  // maintainResolution arrives at the sender as the number 2; a later test shows maintainFramerate
  // as 1.
  EXPECT_EQ(written.degradationPreference, 2);
  EXPECT_EQ(written.encodings.at(0).maxBitrateBps, 24'000'000);
  // A tenth of the maximum would be 2'400'000, so the upper bound of 1'500'000 applies.
  EXPECT_EQ(written.encodings.at(0).minBitrateBps, 1'500'000);
  EXPECT_EQ(written.encodings.at(0).maxFramerate, 30.0);
  EXPECT_EQ(session->currentMaxBitrateBps(), 24'000'000);
  EXPECT_EQ(session->currentMaxFramerate(), 30);
  EXPECT_TRUE(factory->source->outputFormats.empty());  // the first frame adapts the source
}

TEST_F(StreamSessionTest, StartFailsWithMissingConnectionWhenThePeerOrTrackIsRefused) {
  factory->refusePeers = true;
  auto session = makeSession();
  try {
    session->start({});
    FAIL();
  } catch (const WebRTCError& error) {
    EXPECT_EQ(error.errorCase(), WebRTCErrorCase::missingConnection);
    EXPECT_STREQ(error.what(), "missingConnection");
  }
  // No peer was made, so the session counts as not started, and the same session can try again
  // below.
  EXPECT_FALSE(session->isStarted());

  // The peer refuses the track: the connection stays set, no sender.
  factory->refusePeers = false;
  factory->peersRefuseTracks = true;
  try {
    session->start({.maxBitrateBps = 1'000'000});
    FAIL();
  } catch (const WebRTCError& error) {
    EXPECT_EQ(error.errorCase(), WebRTCErrorCase::missingConnection);
  }
  EXPECT_TRUE(session->isStarted());
  // The throw comes before the limits are taken over, so the configured 1'000'000 is not reported
  // as current.
  EXPECT_EQ(session->currentMaxBitrateBps(), std::nullopt);
  session->requestKeyframe();  // the track is there, the sender is not: harmless
}

// ---- Data channels

TEST_F(StreamSessionTest, ViewerChannelsAreAdoptedByLabelAndRouted) {
  auto session = startedSession();
  std::vector<std::string> events;
  session->onDataChannelStateChange = [&](RtcDataChannelState state) { events.push_back("control " + std::to_string(int(state))); };
  session->onFastDataChannelStateChange = [&](RtcDataChannelState state) { events.push_back("fast " + std::to_string(int(state))); };
  std::vector<std::vector<std::uint8_t>> messages;
  session->onDataMessage = [&](std::vector<std::uint8_t> message) { messages.push_back(std::move(message)); };

  // Without a state argument the fake channel is open from the start, so it can carry messages at
  // once and reports no "control 1" event.
  auto control = peer().openRemoteDataChannel("control");
  // Fast before "control-fast" exists fails even with "control" open.
  EXPECT_THROW(session->send(sessionBytes("x"), WebRTCDataChannelReliability::fast), WebRTCError);
  // EXPECT_THROW above checks only the type; this second call checks the case. Missing means that
  // no fast channel was adopted yet, and the session does not fall back to the reliable one.
  try {
    session->send(sessionBytes("x"), WebRTCDataChannelReliability::fast);
  } catch (const WebRTCError& error) {
    EXPECT_EQ(error.errorCase(), WebRTCErrorCase::missingDataChannel);
  }
  session->send(sessionBytes("ack"), WebRTCDataChannelReliability::reliable);
  EXPECT_THAT(control->sentMessages, ElementsAre(sessionBytes("ack")));

  auto fast = peer().openRemoteDataChannel("control-fast", RtcDataChannelState::connecting);
  // A channel that is not open refuses: the caller hears of it.
  try {
    session->send(sessionBytes("touch"), WebRTCDataChannelReliability::fast);
    // Reaching this line means that the session swallowed the refusal, and the caller would take
    // the message for sent.
    FAIL();
  } catch (const WebRTCError& error) {
    EXPECT_EQ(error.errorCase(), WebRTCErrorCase::dataChannelSendFailed);
  }
  fast->changeState(RtcDataChannelState::open);
  control->changeState(RtcDataChannelState::closing);
  fast->receive(sessionBytes("from fast"));

  // An unknown label becomes the reliable channel; its states call nothing, its messages arrive.
  auto other = peer().openRemoteDataChannel("other");
  session->send(sessionBytes("to other"), WebRTCDataChannelReliability::reliable);
  other->changeState(RtcDataChannelState::closed);
  other->receive(sessionBytes("from other"));
  EXPECT_THAT(other->sentMessages, ElementsAre(sessionBytes("to other")));
  // The replaced channel keeps its observer and is not closed.
  EXPECT_FALSE(control->closed);
  control->receive(sessionBytes("still control"));

  // The numbers are the enum values, 1 for open and 2 for closing. The closed state of the unknown
  // channel is absent from the list.
  EXPECT_THAT(events, ElementsAre("fast 1", "control 2"));
  EXPECT_THAT(messages, ElementsAre(sessionBytes("from fast"), sessionBytes("from other"), sessionBytes("still control")));

  session->close();
  EXPECT_TRUE(other->closed);
  EXPECT_TRUE(fast->closed);
  // Without removing the observer, a late event from the channel would still reach a closed
  // session.
  EXPECT_FALSE(other->hasObserver());
  // send() is an ordinary function that throws, so a small coroutine wraps it for webrtcErrorOf.
  // The coroutine reads the lambda's captures, and the lambda lives only until the end of this
  // statement, so it has to be run here and not kept for later.
  EXPECT_EQ(webrtcErrorOf([&]() -> asio::awaitable<void> {
              session->send(sessionBytes("x"), WebRTCDataChannelReliability::reliable);
              co_return;
            }()),
            WebRTCErrorCase::missingDataChannel);
}

TEST_F(StreamSessionTest, SignalingV2AttachesWhenItsChannelOpensSoQueuedLinesArrive) {
  auto session = startedSession();
  // The line is accepted before any channel exists and waits in the queue of signalingV2().
  session->signalingV2().send(SignalingV2::LogLineFrame{1, "before the channel"});
  auto channel = peer().openRemoteDataChannel("tessaran.adaptive_v2", RtcDataChannelState::connecting);
  // Attaching while the channel is still connecting would push the queue into a channel that
  // refuses it, so the session waits for the open state.
  EXPECT_FALSE(session->signalingV2().isAttached());
  EXPECT_EQ(channel->refusedSends, 0);
  session->signalingV2().send(SignalingV2::LogLineFrame{2, "while connecting"});

  channel->changeState(RtcDataChannelState::open);
  EXPECT_TRUE(session->signalingV2().isAttached());
  // Both lines arrive on opening, the one from before the channel existed and the one sent while
  // it was connecting.
  ASSERT_EQ(channel->sentMessages.size(), 2u);

  // Messages on it go to signaling-v2, never to onDataMessage.
  int dataMessages = 0;
  session->onDataMessage = [&](std::vector<std::uint8_t>) { ++dataMessages; };
  channel->receive(channel->sentMessages[0]);
  EXPECT_EQ(dataMessages, 0);

  session->close();
  EXPECT_TRUE(channel->closed);
  EXPECT_FALSE(session->signalingV2().isAttached());
  session->signalingV2().send(SignalingV2::LogLineFrame{3, "after close"});
  // After close() signaling queues again. Only the new line is pending; the two already sent are
  // not kept.
  EXPECT_EQ(session->signalingV2().pendingEnvelopes().size(), 1u);
}

TEST_F(StreamSessionTest, EventsReachTheCallbacksAndNothingAfterTheSessionIsGone) {
  auto session = startedSession();
  std::vector<WebRTCIceCandidate> candidates;
  std::vector<RtcPeerConnectionState> states;
  session->onIceCandidate = [&](WebRTCIceCandidate candidate) { candidates.push_back(candidate); };
  session->onConnectionStateChange = [&](RtcPeerConnectionState state) { states.push_back(state); };
  // This reference keeps the fake peer alive after the session is gone, so that it can still emit
  // events.
  auto fakePeer = factory->lastPeer();
  fakePeer->emitIceCandidate({"candidate:local", 0, "0"});
  fakePeer->emitConnectionState(RtcPeerConnectionState::connected);
  EXPECT_THAT(candidates, ElementsAre(WebRTCIceCandidate{"candidate:local", 0, "0"}));
  EXPECT_THAT(states, ElementsAre(RtcPeerConnectionState::connected));

  // Dropping the test's reference destroys the session, which closes the peer. The events below
  // arrive with no session behind them and must be ignored without touching it.
  session.reset();
  EXPECT_TRUE(fakePeer->closed);
  fakePeer->emitConnectionState(RtcPeerConnectionState::closed);
  fakePeer->openRemoteDataChannel("control");
  EXPECT_EQ(states.size(), 1u);
}

// ---- Sender limits, key frames, push

TEST_F(StreamSessionTest, MinimumBitrateFollowsTheMaximum) {
  struct Row {
    std::int64_t maximum, minimum;
  };
  // The minimum is a tenth of the maximum, held between 150'000 and 1'500'000. Integer division
  // turns 14'999'999 into 1'499'999, just under the upper bound, while 1'000'000 would give
  // 100'000 and is raised to 150'000.
  for (auto row : {Row{24'000'000, 1'500'000}, Row{15'000'000, 1'500'000}, Row{14'999'999, 1'499'999},
                   Row{2'000'000, 200'000}, Row{1'500'000, 150'000}, Row{1'000'000, 150'000}, Row{100'000, 150'000}}) {
    EXPECT_EQ(minimumBitrateBps(row.maximum), row.minimum) << row.maximum;
  }
}

TEST_F(StreamSessionTest, SenderLimitsReachTheFirstEncodingAndTheBandwidthEstimator) {
  auto session = startedSession();
  auto& sender = *peer().fakeTransceivers.at(0)->fakeSender;
  // The second encoding checks that only the first is kept: two are read from the sender, one is
  // written back.
  sender.currentParameters.encodings.push_back(RtcEncodingParameters{.maxBitrateBps = 9});
  session->setSenderLimits(2'000'000, std::nullopt, WebRTCDegradationPreference::maintainFramerate);

  const auto& written = sender.writtenParameters.back();
  ASSERT_EQ(written.encodings.size(), 1u);
  EXPECT_EQ(written.encodings[0].maxBitrateBps, 2'000'000);
  EXPECT_EQ(written.encodings[0].minBitrateBps, 200'000);
  EXPECT_EQ(written.encodings[0].scaleResolutionDownBy, 1.0);
  EXPECT_EQ(written.encodings[0].bitratePriority, 2.0);
  EXPECT_EQ(written.encodings[0].networkPriority, 3);
  EXPECT_EQ(written.degradationPreference, 1);
  // The bandwidth estimator gets the same minimum as the encoding, a tenth of 2'000'000, and the
  // maximum for both other values. With the encoding limited alone, the estimate would not follow
  // the new limit.
  EXPECT_EQ(peer().bweCalls.back(), (FakeRtcPeer::BweCall{200'000, 2'000'000, 2'000'000}));
  // No frame yet: no output format.
  EXPECT_TRUE(factory->source->outputFormats.empty());

  // A sender without encodings is left alone, the estimator too.
  sender.currentParameters.encodings.clear();
  const auto writes = sender.writtenParameters.size();
  const auto bwe = peer().bweCalls.size();
  session->setSenderLimits(3'000'000, 30, std::nullopt);
  EXPECT_EQ(sender.writtenParameters.size(), writes);
  EXPECT_EQ(peer().bweCalls.size(), bwe);
  EXPECT_EQ(session->currentMaxBitrateBps(), 3'000'000);
}

TEST_F(StreamSessionTest, TheOutputFormatFollowsFramesAndLimits) {
  auto session = startedSession();
  auto frame = PixelBuffer::create({1170, 2532}, PixelFormat::bgra);
  session->push(frame, RtcVideoRotation::r0, 1);
  // Same size and same limits as the frame before, so no second output format is sent.
  session->push(frame, RtcVideoRotation::r0, 2);
  using Format = FakeRtcVideoSource::OutputFormat;
  // Without a configured frame rate the output format uses 60.
  EXPECT_THAT(factory->source->outputFormats, ElementsAre(Format{1170, 2532, 60}));

  session->setSenderLimits(std::nullopt, std::nullopt, std::nullopt);  // re-sent even when unchanged
  // A frame rate of 0 is raised to 1. The format goes out at once because the frame size is
  // already known, and so the push after it adds nothing.
  session->setSenderLimits(std::nullopt, 0, std::nullopt);
  session->push(frame, RtcVideoRotation::r0, 3);
  EXPECT_THAT(factory->source->outputFormats,
              ElementsAre(Format{1170, 2532, 60}, Format{1170, 2532, 60}, Format{1170, 2532, 1}));
  EXPECT_EQ(session->lastAdaptedOutputFps(), 1);
  ASSERT_EQ(factory->source->frames.size(), 3u);
  // Timestamps pass through unchanged.
  EXPECT_EQ(factory->source->frames[2].timeStampNs, 3);
}

TEST_F(StreamSessionTest, BGRAFramesAreConvertedToNV12OnlyOnTheHardwarePath) {
  auto session = startedSession();
  auto bgra = PixelBuffer::create({591, 1281}, PixelFormat::bgra);
  // Gives the pixels defined content, since the conversion reads all of them.
  std::memset(bgra->plane(0), 0x80, bgra->byteCount());
  auto nv12 = PixelBuffer::create({592, 1280}, PixelFormat::nv12VideoRange);
  session->push(bgra, RtcVideoRotation::r0, 1);
  session->push(nv12, RtcVideoRotation::r90, 2);
  auto& frames = factory->source->frames;
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].buffer->format(), PixelFormat::nv12VideoRange);
  // NV12 stores one colour sample for each block of 2 by 2 pixels, so both sides must be even: 591
  // by 1281 becomes 590 by 1280.
  EXPECT_EQ(frames[0].buffer->dimensions(), (PixelDimensions{590, 1280}));  // odd sides cropped
  // A frame already in NV12 is handed on as the very same buffer, without a copy.
  EXPECT_EQ(frames[1].buffer, nv12);
  EXPECT_EQ(frames[1].rotation, RtcVideoRotation::r90);

  // The switch is read for each frame. With hardware encoding off, the BGRA buffer goes through
  // untouched.
  setenv("TESSARAN_DISABLE_HARDWARE_CODEC", "1", 1);
  session->push(bgra, RtcVideoRotation::r0, 3);
  EXPECT_EQ(frames[2].buffer, bgra);
  EXPECT_FALSE(session->didLogNativeVideoConversionFailure());
}

TEST_F(StreamSessionTest, WhileNoNegotiatedSenderTakesFramesNothingIsConvertedOrHandedOver) {
  auto session = startedSession();
  auto bgra = PixelBuffer::create({592, 1280}, PixelFormat::bgra);
  // The source reports that no sender takes frames. Converting them anyway would be work for
  // nothing.
  factory->source->sending = false;  // no answer in place, or the offer failed
  session->push(bgra, RtcVideoRotation::r0, 1);
  EXPECT_TRUE(factory->source->frames.empty());
  EXPECT_TRUE(factory->source->outputFormats.empty());
  // The skipped frame must leave no trace in the adaptation state, or the first frame that counts
  // would look unchanged and send no output format.
  EXPECT_FALSE(session->lastAdaptedOutputWidth());

  factory->source->sending = true;  // the answer is in place
  session->push(bgra, RtcVideoRotation::r0, 2);
  ASSERT_EQ(factory->source->frames.size(), 1u);
  EXPECT_EQ(factory->source->frames[0].timeStampNs, 2);
}

TEST_F(StreamSessionTest, KeyframeRequestsToggleTheTrackAndRewriteTheParameters) {
  auto session = makeSession();
  session->requestKeyframe();  // before start: nothing
  session->start({.maxBitrateBps = 1'000'000, .maxFramerate = 60});
  auto& sender = *peer().fakeTransceivers.at(0)->fakeSender;
  const auto writes = sender.writtenParameters.size();
  session->requestKeyframe();
  // Off and then on again, in this order, so the track ends up enabled and the stream goes on.
  EXPECT_THAT(factory->tracks.at(0)->enabledChanges, ElementsAre(false, true));
  // One extra write with the limits already in force. A key frame request must not alter the
  // bitrate, and the minimum stays at the lower bound of 150'000.
  ASSERT_EQ(sender.writtenParameters.size(), writes + 1);
  EXPECT_EQ(sender.writtenParameters.back().encodings.at(0).maxBitrateBps, 1'000'000);
  EXPECT_EQ(sender.writtenParameters.back().encodings.at(0).minBitrateBps, 150'000);
}

TEST_F(StreamSessionTest, StatsComeFromThePeersReport) {
  auto session = startedSession();
  peer().statisticsReport.statistics["o"] = RtcStats{"o", "outbound-rtp", {{"framesEncoded", 42}, {"kind", "video"}}};
  auto snapshot = runSync(session->fetchStats());
  ASSERT_TRUE(snapshot);
  // The expected snapshot is built from the same report, so this checks the path from the peer to
  // the caller; the reading of single fields is tested with the snapshot itself.
  EXPECT_EQ(*snapshot, WebRTCStatsSnapshot(peer().statisticsReport));
}

// ---- Codec preferences

TEST_F(StreamSessionTest, PreferredCodecNamesFollowTheSwitchAndTheSupportedCodecs) {
  struct Row {
    const char* name;
    bool hardware;
    std::vector<RtcVideoCodecInfo> supported;
    std::vector<std::string> expected;
  };
  const RtcVideoCodecInfo h264{"H264", {}}, h265{"H265", {}}, hevc{"HEVC", {}}, vp8{"VP8", {}};
  // With the switch on the candidates are H264 and H265, with it off VP8 and H265. Either spelling
  // of H265 in the supported list brings in both names. If nothing supported matches, H264 alone
  // is the fallback, as in the rows "on, VP8" and "off, none".
  for (const auto& row : {Row{"on, H264 H265", true, {h264, h265}, {"H264", "H265", "HEVC"}},
                          Row{"on, H264", true, {h264}, {"H264"}},
                          Row{"on, HEVC", true, {hevc}, {"H265", "HEVC"}},
                          Row{"on, VP8", true, {vp8}, {"H264"}},
                          Row{"off, all", false, {vp8, h264, h265}, {"VP8", "H265", "HEVC"}},
                          Row{"off, H264", false, {h264}, {"H264"}},
                          Row{"off, none", false, {}, {"H264"}}}) {
    if (row.hardware) unsetenv("TESSARAN_DISABLE_HARDWARE_CODEC"); else setenv("TESSARAN_DISABLE_HARDWARE_CODEC", "1", 1);
    // The codec list, like the switch, is set before the session is made, so each row begins with
    // a fresh session.
    factory->encoderCodecs = row.supported;
    EXPECT_EQ(makeSession()->preferredCodecNames(), row.expected) << row.name;
  }
}

TEST_F(StreamSessionTest, TheDefaultEncoderFactoryPrefersConstrainedBaselineH264) {
  // The lower-case name and the upper-case profile check that matching ignores case. The high
  // profile stands first, so taking the first H264 entry would choose the wrong one.
  const RtcVideoCodecInfo high{"h264", {{"profile-level-id", "640c1f"}}};
  const RtcVideoCodecInfo baseline{"H264", {{"profile-level-id", "42E01F"}}};
  factory->encoderCodecs = {high, baseline};
  auto session = makeSession();
  auto defaults = std::dynamic_pointer_cast<DefaultVideoEncoderFactory>(session->encoderFactory());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->preferredCodec(), baseline);
  // The peer factory must get the very object the session reports; with two separate ones, the
  // preference read here would not be the one in use.
  EXPECT_EQ(factory->encoderFactory, session->encoderFactory());

  // Without a 42e0 profile the first H264 entry; only H265: that one.
  EXPECT_EQ(preferredEncoderCodec({"H264"}, {high, {"H264", {}}}), high);
  EXPECT_EQ(preferredEncoderCodec({"H265", "HEVC"}, {{"VP8", {}}, {"H265", {}}}), (RtcVideoCodecInfo{"H265", {}}));
  // If no preferred name is supported, the result is empty and no other codec is put in its place.
  EXPECT_EQ(preferredEncoderCodec({"VP8"}, {{"H265", {}}}), std::nullopt);
}

TEST_F(StreamSessionTest, SenderCodecPreferencesApplyOnlyWithTheHardwareSwitchOn) {
  factory->encoderCodecs = {{"H264", {}}, {"H265", {}}};
  // VP8 has to drop out, and rtx, listed here before H265, must move behind the real codecs.
  factory->senderCapabilities = {{"VP8", 96, {}}, {"H264", 97, {{"profile-level-id", "42e01f"}}},
                                 {"rtx", 98, {{"apt", "97"}}}, {"H265", 99, {}}};
  auto session = startedSession();
  const auto& transceiver = *peer().fakeTransceivers.at(0);
  ASSERT_TRUE(transceiver.codecPreferences);
  std::vector<std::string> names;
  for (const auto& codec : *transceiver.codecPreferences) names.push_back(codec.name);
  EXPECT_THAT(names, ElementsAre("H264", "H265", "rtx"));

  setenv("TESSARAN_DISABLE_HARDWARE_CODEC", "1", 1);
  factory->encoderCodecs = {{"VP8", {}}, {"H264", {}}};
  // A second session brings its own peer, so peer() below no longer means the one checked above.
  auto off = startedSession();
  EXPECT_EQ(peer().fakeTransceivers.at(0)->setCodecPreferencesCalls, 0);
  // H264 is supported too, but with the switch set it is used only when VP8 and H265 are both
  // missing.
  EXPECT_THAT(off->preferredCodecNames(), ElementsAre("VP8"));

  // A refusal changes nothing else; the session still starts.
  unsetenv("TESSARAN_DISABLE_HARDWARE_CODEC");
  auto refused = makeSession();
  refused->start({});
  EXPECT_TRUE(refused->isStarted());
}

}  // namespace
}  // namespace tessaran
