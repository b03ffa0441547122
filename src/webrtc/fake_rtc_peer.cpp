/*
 * Stands in for the real peer layer by writing each call into plain vectors, flags and counters
 * and answering from fields a test has set. The awaitable peer operations share one path through
 * step(), which records the operation, lets the test interfere and then may throw. Factory, peer,
 * transceiver, sender and channel objects are handed out as shared pointers and, with few
 * exceptions, also kept in lists, so a test can inspect the very object its subject holds. Events
 * go the other way: a trigger calls the stored callback directly and returns once it has finished.
 * Only the video source takes a lock; the rest expects one thread at a time.
 */
#include "webrtc/fake_rtc_peer.h"

#include <algorithm>

namespace tessaran {

void FakeRtcVideoSource::adaptOutputFormat(std::int32_t width, std::int32_t height, std::int32_t fps) {
  std::lock_guard lock(mutex);
  outputFormats.push_back({width, height, fps});
}

void FakeRtcVideoSource::captureFrame(const RtcVideoFrame& frame) {
  std::lock_guard lock(mutex);
  frames.push_back(frame);
}

// The returned copy is made before the lock is released, so a frame arriving meanwhile cannot
// disturb it.
std::vector<RtcVideoFrame> FakeRtcVideoSource::pushedFrames() const {
  std::lock_guard lock(mutex);
  return frames;
}

// Each call is noted, even one that leaves the value as it was, so redundant calls show up in
// enabledChanges.
void FakeRtcVideoTrack::setIsEnabled(bool enabled) {
  enabled_ = enabled;
  enabledChanges.push_back(enabled);
}

void FakeRtcVideoTrack::addRenderer(std::shared_ptr<RtcVideoRenderer> renderer) {
  renderers.push_back(std::move(renderer));
}

void FakeRtcVideoTrack::removeRenderer(const std::shared_ptr<RtcVideoRenderer>& renderer) {
  std::erase(renderers, renderer);
}

// Walks the live list, so a renderer must not add or remove renderers from within renderFrame().
void FakeRtcVideoTrack::deliver(const RtcVideoFrame& frame) {
  for (const auto& renderer : renderers) renderer->renderFrame(frame);
}

bool FakeRtcRtpSender::setParameters(const RtcRtpParameters& parameters) {
  // Noted before the refusal check: a refused write appears in writtenParameters while
  // parameters() still answers the old value.
  writtenParameters.push_back(parameters);
  if (refuseParameters) return false;
  currentParameters = parameters;
  return true;
}

bool FakeRtcRtpTransceiver::setCodecPreferences(const std::vector<RtcCodecCapability>& codecs) {
  ++setCodecPreferencesCalls;
  if (refuseCodecPreferences) return false;
  codecPreferences = codecs;
  return true;
}

bool FakeRtcDataChannel::sendData(std::span<const std::uint8_t> bytes, bool /*isBinary*/) {
  if (refuseSends || state_ != RtcDataChannelState::open) {
    ++refusedSends;
    return false;
  }
  sentMessages.emplace_back(bytes.begin(), bytes.end());
  return true;
}

// Does not tell the observer; only changeState() does, so a test that wants the closed event
// triggers it separately.
void FakeRtcDataChannel::close() {
  closed = true;
  state_ = RtcDataChannelState::closed;
}

void FakeRtcDataChannel::changeState(RtcDataChannelState state) {
  state_ = state;
  // The state is already stored, so a handler that asks readyState() sees the new one. Calling a
  // copy lets the handler replace the observer while it runs.
  if (auto callback = observer_.onStateChange) callback(label_, state);
}

void FakeRtcDataChannel::receive(std::vector<std::uint8_t> bytes, bool isBinary) {
  if (auto callback = observer_.onMessage) callback(label_, std::move(bytes), isBinary);
}

// The failure is looked up after `during` has run, so that hook can still add or clear one for the
// operation in progress. A failing operation is in `operations` all the same.
void FakeRtcPeer::step(Operation operation) {
  operations.push_back(operation);
  if (during) during(operation);
  if (auto failure = failures.find(operation); failure != failures.end()) throw RtcPeerError(failure->second);
}

asio::awaitable<RtcSessionDescription> FakeRtcPeer::createOffer(RtcMediaConstraints constraints) {
  // Kept ahead of step(), so the constraints of a failing offer are recorded too. As a coroutine,
  // none of this runs until the result is awaited.
  offerConstraints.push_back(std::move(constraints));
  step(Operation::createOffer);
  co_return RtcSessionDescription{RtcSdpType::offer, offerSdp};
}

asio::awaitable<RtcSessionDescription> FakeRtcPeer::createAnswer(RtcMediaConstraints constraints) {
  answerConstraints.push_back(std::move(constraints));
  step(Operation::createAnswer);
  co_return RtcSessionDescription{RtcSdpType::answer, answerSdp};
}

asio::awaitable<void> FakeRtcPeer::setLocalDescription(RtcSessionDescription description) {
  step(Operation::setLocalDescription);
  // Reached only if step() did not throw, so the list holds just the descriptions that were
  // accepted.
  localDescriptions.push_back(std::move(description));
  co_return;
}

asio::awaitable<void> FakeRtcPeer::setRemoteDescription(RtcSessionDescription description) {
  step(Operation::setRemoteDescription);
  remoteDescriptions.push_back(std::move(description));
  co_return;
}

asio::awaitable<void> FakeRtcPeer::addIceCandidate(RtcIceCandidate candidate) {
  step(Operation::addIceCandidate);
  if (refusedCandidates.contains(candidate.sdp)) throw RtcPeerError("The candidate was refused.");
  addedCandidates.push_back(std::move(candidate));
  co_return;
}

asio::awaitable<RtcStatsReport> FakeRtcPeer::statistics() {
  step(Operation::statistics);
  co_return statisticsReport;
}

std::shared_ptr<RtcRtpSender> FakeRtcPeer::addTrack(std::shared_ptr<RtcVideoTrack> track,
                                                    std::vector<std::string> streamIds) {
  addedTracks.push_back(track);
  addedStreamIds.push_back(streamIds);
  if (refuseTrack) return nullptr;
  // The counter is shared with addVideoTransceiver() and a refused call uses no number: a track
  // followed by a transceiver gives sender-1 and sender-2.
  auto sender = std::make_shared<FakeRtcRtpSender>("sender-" + std::to_string(nextSenderId_++));
  if (senderInTransceivers) fakeTransceivers.push_back(std::make_shared<FakeRtcRtpTransceiver>(sender));
  return sender;
}

std::shared_ptr<RtcRtpTransceiver> FakeRtcPeer::addVideoTransceiver() {
  if (refuseTransceiver) return nullptr;
  auto sender = std::make_shared<FakeRtcRtpSender>("sender-" + std::to_string(nextSenderId_++));
  auto transceiver = std::make_shared<FakeRtcRtpTransceiver>(sender);
  fakeTransceivers.push_back(transceiver);
  return transceiver;
}

std::vector<std::shared_ptr<RtcRtpTransceiver>> FakeRtcPeer::transceivers() {
  return {fakeTransceivers.begin(), fakeTransceivers.end()};
}

std::shared_ptr<RtcDataChannel> FakeRtcPeer::createDataChannel(const std::string& label,
                                                               const RtcDataChannelInit& init) {
  if (refusedChannelLabels.contains(label)) return nullptr;
  // Starts as connecting, so sendData() refuses until the test calls changeState(open).
  auto channel = std::make_shared<FakeRtcDataChannel>(label, init, RtcDataChannelState::connecting);
  createdChannels.push_back(channel);
  return channel;
}

bool FakeRtcPeer::setBweBitrates(std::optional<std::int64_t> minBitrateBps,
                                 std::optional<std::int64_t> currentBitrateBps,
                                 std::optional<std::int64_t> maxBitrateBps) {
  bweCalls.push_back({minBitrateBps, currentBitrateBps, maxBitrateBps});
  return true;
}

void FakeRtcPeer::close() { closed = true; }

void FakeRtcPeer::emitIceCandidate(RtcIceCandidate candidate) {
  if (events_.onIceCandidate) events_.onIceCandidate(std::move(candidate));
}

void FakeRtcPeer::emitConnectionState(RtcPeerConnectionState state) {
  if (events_.onConnectionStateChange) events_.onConnectionStateChange(state);
}

std::shared_ptr<FakeRtcDataChannel> FakeRtcPeer::openRemoteDataChannel(const std::string& label,
                                                                      RtcDataChannelState state) {
  auto channel = std::make_shared<FakeRtcDataChannel>(label, RtcDataChannelInit{}, state);
  // The handler runs before the channel is returned, so an observer it sets is in place when the
  // test calls receive().
  if (events_.onDataChannel) events_.onDataChannel(channel);
  return channel;
}

void FakeRtcPeer::emitRemoteVideoTrack(std::shared_ptr<RtcVideoTrack> track) {
  if (events_.onRemoteVideoTrack) events_.onRemoteVideoTrack(std::move(track));
}

std::optional<RtcIceServer> FakeRtcPeerFactory::makeIceServer(const RtcIceServer& server) const {
  for (const auto& url : server.urls) {
    if (refusedIceServerURLs.contains(url)) return std::nullopt;
  }
  return server;
}

std::shared_ptr<RtcVideoTrack> FakeRtcPeerFactory::videoTrack(std::shared_ptr<RtcVideoSource> /*source*/,
                                                              std::string trackId) {
  // The source is not tied to the track: frames captured there reach no renderer unless the test
  // calls deliver().
  auto track = std::make_shared<FakeRtcVideoTrack>(std::move(trackId));
  tracks.push_back(track);
  return track;
}

std::shared_ptr<RtcPeer> FakeRtcPeerFactory::createPeer(const RtcPeerConfiguration& configuration,
                                                        const RtcMediaConstraints& constraints, RtcPeer::Events events,
                                                        asio::any_io_executor /*executor*/) {
  if (refusePeers) return nullptr;
  auto peer = std::make_shared<FakeRtcPeer>(configuration, constraints, std::move(events));
  // Copied once, so changing peersRefuseTracks later leaves existing peers as they are.
  peer->refuseTrack = peersRefuseTracks;
  peers.push_back(peer);
  return peer;
}

RtcPeerFactoryMaker FakeRtcPeerFactory::maker() {
  // The lambda keeps the factory alive; shared_from_this() needs it to be owned by a shared_ptr
  // already, or it throws.
  return [self = shared_from_this()](std::shared_ptr<IVideoEncoderFactory> encoders) -> std::shared_ptr<RtcPeerFactory> {
    self->encoderFactory = std::move(encoders);
    return self;
  };
}

}  // namespace tessaran
