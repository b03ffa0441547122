/*
 * Runs the viewing end of a connection: it makes the peer, opens the data channels, negotiates,
 * and connects incoming video to the registered renderers. The constructor settles the codec
 * preferences once, and start() and makeLocalDescription() both use them, so the transceiver order
 * and the SDP text follow the same list. start() must come before any negotiation, because the
 * awaitable operations throw missingConnection without a peer. Those operations hold the client
 * and the peer they began with, so a restart or close() in the middle does not pull either away.
 * Renderers live in a list of their own and survive a restart, but not close().
 */
#include "webrtc/webrtc_client.h"

#include <algorithm>
#include <stdexcept>

#include "webrtc/codec_policy.h"
#include "webrtc/codec_preferences.h"
#include "webrtc/default_video_encoder_factory.h"
#include "webrtc/sdp_codec_rewrite.h"

namespace tessaran {

WebRTCClient::ICEServer WebRTCClient::iceServer(std::string url, std::optional<std::string> username,
                                                std::optional<std::string> credential) {
  return ICEServer{.urls = {std::move(url)}, .username = std::move(username), .credential = std::move(credential)};
}

WebRTCClient::Configuration WebRTCClient::Configuration::withIceServerURLs(const std::vector<std::string>& urls) {
  Configuration configuration;
  for (const auto& url : urls) configuration.iceServers.push_back(iceServer(url));
  return configuration;
}

std::shared_ptr<WebRTCClient> WebRTCClient::create(asio::any_io_executor mainExecutor,
                                                   RtcPeerFactoryMaker makePeerFactory) {
  return create(std::move(mainExecutor), std::move(makePeerFactory), Limits{});
}

std::shared_ptr<WebRTCClient> WebRTCClient::create(asio::any_io_executor mainExecutor,
                                                   RtcPeerFactoryMaker makePeerFactory, Limits limits) {
  return std::shared_ptr<WebRTCClient>(new WebRTCClient(std::move(mainExecutor), std::move(makePeerFactory), limits));
}

// The encoder factory has to exist first, because the maker receives it. The preferred codec is
// set afterwards on that same object, since the supported codecs can be asked for once the peer
// factory exists.
WebRTCClient::WebRTCClient(asio::any_io_executor mainExecutor, RtcPeerFactoryMaker makePeerFactory, Limits limits)
    : WebRTCPeerEndpoint(limits.maxPendingRemoteCandidates),
      mainExecutor_(std::move(mainExecutor)),
      encoderFactory_(std::make_shared<DefaultVideoEncoderFactory>()) {
  if (makePeerFactory) factory_ = makePeerFactory(encoderFactory_);
  // Covers both an empty maker and a maker that returned null, so the other methods may use
  // factory_ without a check.
  if (!factory_) throw std::invalid_argument("WebRTCClient needs a peer factory");
  preferredCodecNames_ = makePreferredCodecNames(*factory_);
  if (auto codec = preferredEncoderCodec(*factory_)) encoderFactory_->setPreferredCodec(*codec);
}

WebRTCClient::~WebRTCClient() {
  // Releasing the client releases its connection without the steps of close().
  if (peerConnection_) peerConnection_->close();
}

std::vector<std::string> WebRTCClient::makePreferredCodecNames(const RtcPeerFactory& factory) {
  return resolvePreferredCodecNames(factory.defaultEncoderCodecs(), isHardwareCodecEnabled());
}

std::optional<RtcVideoCodecInfo> WebRTCClient::preferredEncoderCodec(const RtcPeerFactory& factory) {
  const auto supported = factory.defaultEncoderCodecs();
  return tessaran::preferredEncoderCodec(resolvePreferredCodecNames(supported, isHardwareCodecEnabled()), supported);
}

void WebRTCClient::applyReceiverCodecPreferences(RtcRtpTransceiver& transceiver) {
  // With hardware codecs disabled, or with no capability left after ordering, the transceiver
  // keeps its own codec order.
  if (!isHardwareCodecEnabled()) return;
  auto ordered = orderedCodecCapabilities(factory_->receiverVideoCapabilities(), preferredCodecNames_);
  if (ordered.empty()) return;
  transceiver.setCodecPreferences(ordered);  // a refusal is swallowed
}

void WebRTCClient::start(const Configuration& configuration) {
  // Candidates kept for the earlier connection must not reach the new peer, and clearing the flag
  // makes new ones wait for the new remote description.
  forgetRemoteCandidates();
  // A second start replaces the connection: the old one and its channels are
  // closed so their events stop; the renderers stay registered.
  closeConnection();

  RtcPeerConfiguration peerConfiguration;
  applyPeerConnectionDefaults(peerConfiguration.defaults);
  peerConfiguration.iceServers = acceptedIceServers(*factory_, configuration.iceServers);
  peerConfiguration.iceLocalAddresses = configuration.iceLocalAddresses;
  RtcMediaConstraints constraints{.mandatory = {{"OfferToReceiveAudio", "false"}, {"OfferToReceiveVideo", "true"}}};

  // The events hold a weak pointer taken from this object, which works because create() has
  // already put the client in a shared_ptr.
  peerConnection_ = factory_->createPeer(peerConfiguration, constraints, peerEvents(weak_from_this()), mainExecutor_);
  if (!peerConnection_) return;

  if (auto transceiver = peerConnection_->addVideoTransceiver()) applyReceiverCodecPreferences(*transceiver);

  // A channel that could not be made stays null and start() goes on; send() later throws
  // missingDataChannel for the reliable or fast one. The observer is set here because channels
  // opened on this side do not pass through the onDataChannel event.
  const auto open = [&](const char* label, RtcDataChannelInit init) {
    auto channel = peerConnection_->createDataChannel(label, init);
    if (channel) channel->setObserver(channelObserver(weak_from_this()));
    return channel;
  };
  reliableDataChannel_ = open(kControlChannelLabel, {.ordered = true});
  // Zero retransmissions with no ordering means a lost message is dropped instead of delaying the
  // ones after it.
  fastDataChannel_ = open(kControlFastChannelLabel, {.ordered = false, .maxRetransmits = 0});
  signalingV2Channel_ = open(kSignalingV2ChannelLabel, {.ordered = true});
  // Queued envelopes go out when the channel opens (handleDataChannelState).
  attachSignalingV2IfOpen(*signalingV2_, signalingV2Channel_);
}

// Shared by offers and answers. As a coroutine it starts running when it is awaited, so the caller
// must keep the client alive until then; from there self does so. The local copy of the peer makes
// both steps act on one connection even if start() replaces it between them.
asio::awaitable<std::string> WebRTCClient::makeLocalDescription(RtcSdpType type, RtcMediaConstraints constraints) {
  auto self = shared_from_this();
  auto peer = peerConnection_;
  if (!peer) throw WebRTCError(WebRTCError::Case::missingConnection);
  // GCC12-COAWAIT: the constraints would be a temporary argument of the co_await.
  auto creating = type == RtcSdpType::offer ? peer->createOffer(std::move(constraints))
                                            : peer->createAnswer(std::move(constraints));
  auto created = co_await std::move(creating);
  // The codec rewrite happens before the text is set, and the rewritten text is also what the
  // caller gets, so the other end sees exactly what was applied here. nullopt stands where the
  // host session passes its bitrate cap.
  RtcSessionDescription local{type, rewriteVideoCodecs(created.sdp, preferredCodecNames_, isHardwareCodecOnly(),
                                                       std::nullopt)};
  auto setting = peer->setLocalDescription(local);
  co_await std::move(setting);
  co_return local.sdp;
}

asio::awaitable<std::string> WebRTCClient::createOffer(bool iceRestart) {
  RtcMediaConstraints constraints;
  // Without the flag the constraints stay empty.
  if (iceRestart) constraints.mandatory["IceRestart"] = "true";
  return makeLocalDescription(RtcSdpType::offer, std::move(constraints));
}

asio::awaitable<std::string> WebRTCClient::createAnswer() {
  return makeLocalDescription(RtcSdpType::answer, RtcMediaConstraints{});
}

asio::awaitable<void> WebRTCClient::setRemoteDescription(RtcSdpType type, std::string sdp) {
  auto self = shared_from_this();
  auto peer = peerConnection_;
  if (!peer) throw WebRTCError(WebRTCError::Case::missingConnection);
  // GCC12-COAWAIT: the description would be destroyed twice as a temporary.
  auto applying = applyRemoteDescription(peer, RtcSessionDescription{type, std::move(sdp)});
  co_await std::move(applying);
}

asio::awaitable<void> WebRTCClient::addRemoteCandidate(RtcIceCandidate candidate) {
  return addOrKeepRemoteCandidate(std::move(candidate));
}

asio::awaitable<void> WebRTCClient::addRemoteCandidate(std::string sdp, std::int64_t sdpMLineIndex,
                                                       std::optional<std::string> sdpMid) {
  // The candidate is built before any awaitable exists, so an error thrown while building it
  // leaves this call directly and not the later co_await.
  auto candidate = makeRemoteCandidate(std::move(sdp), sdpMLineIndex, std::move(sdpMid));
  return addRemoteCandidate(std::move(candidate));
}

void WebRTCClient::sendText(std::string_view text) {
  send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
       WebRTCDataChannelReliability::reliable);
}

// The list remembers the renderer for tracks that arrive later; the current track, if there is
// one, gets it at once. Adding a renderer twice registers it twice, and rendererCount() counts
// both.
void WebRTCClient::addRenderer(std::shared_ptr<RtcVideoRenderer> renderer) {
  if (!renderer) return;
  renderers_.push_back(renderer);
  if (remoteVideoTrack_) remoteVideoTrack_->addRenderer(std::move(renderer));
}

void WebRTCClient::removeRenderer(const std::shared_ptr<RtcVideoRenderer>& renderer) {
  if (remoteVideoTrack_) remoteVideoTrack_->removeRenderer(renderer);
  std::erase(renderers_, renderer);
}

void WebRTCClient::attachRemoteVideoTrack(std::shared_ptr<RtcVideoTrack> track) {
  // The same track may arrive twice (stream and receiver): its renderers are added once.
  if (track == remoteVideoTrack_) return;
  remoteVideoTrack_ = std::move(track);
  for (const auto& renderer : renderers_) remoteVideoTrack_->addRenderer(renderer);
}

// The event that calls this has already ruled out null and set the observer. Any label other than
// the fast one replaces the reliable channel.
void WebRTCClient::adoptRemoteDataChannel(std::shared_ptr<RtcDataChannel> channel) {
  if (channel->label() == kControlFastChannelLabel) {
    fastDataChannel_ = std::move(channel);
  } else {
    reliableDataChannel_ = std::move(channel);
  }
}

void WebRTCClient::closeConnection() {
  // The signaling-v2 channel goes too: a closed client keeps no channel of a
  // dead connection, and envelopes sent meanwhile queue for the next start.
  closeDataChannels();
  // The renderers are taken off before the track is released, because the track may be held
  // elsewhere and would go on feeding them.
  if (remoteVideoTrack_) {
    for (const auto& renderer : renderers_) remoteVideoTrack_->removeRenderer(renderer);
  }
  remoteVideoTrack_.reset();
  // The member is emptied before the peer is closed, so code that runs during the close already
  // finds the client without a connection.
  if (auto peer = std::move(peerConnection_)) peer->close();
  peerConnection_.reset();
}

void WebRTCClient::close() {
  // Must come before the list is cleared, since closeConnection() walks renderers_ to take each
  // one off the track.
  closeConnection();
  renderers_.clear();
  forgetRemoteCandidates();
}

}  // namespace tessaran
