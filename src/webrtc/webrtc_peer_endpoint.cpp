/*
 * Carries the behaviour that both ends of a connection have in common. Peer and channel events
 * arrive through lambdas that lock a weak pointer, then go to the owner's callbacks, to
 * signaling-v2 or to the hooks of the derived end. Remote candidates take one of two paths: they
 * wait in a bounded list until applyRemoteDescription() has succeeded, and afterwards go straight
 * to the peer. The awaitable operations keep the end alive through endpointSelf() while they are
 * suspended.
 */
#include "webrtc/webrtc_peer_endpoint.h"

#include "webrtc/peer_connection_support.h"

namespace tessaran {

RtcPeer::Events WebRTCPeerEndpoint::peerEvents(std::weak_ptr<WebRTCPeerEndpoint> weak) {
  RtcPeer::Events events;
  events.onConnectionStateChange = [weak](RtcPeerConnectionState state) {
    auto self = weak.lock();
    if (!self) return;
    // The callback is copied before the call, here and in the other handlers, so the owner may
    // replace or clear the member from inside it.
    if (auto callback = self->onConnectionStateChange) callback(state);
  };
  events.onIceCandidate = [weak](RtcIceCandidate candidate) {
    auto self = weak.lock();
    if (!self) return;
    if (auto callback = self->onIceCandidate) {
      callback(WebRTCIceCandidate{std::move(candidate.sdp), candidate.sdpMLineIndex, std::move(candidate.sdpMid)});
    }
  };
  events.onDataChannel = [weak](std::shared_ptr<RtcDataChannel> channel) {
    auto self = weak.lock();
    if (!self || !channel) return;
    // The observer is set before the channel is adopted, so the channel already reports its states
    // and messages when the derived end starts to use it.
    channel->setObserver(channelObserver(weak));
    self->adoptRemoteDataChannel(std::move(channel));
  };
  events.onRemoteVideoTrack = [weak](std::shared_ptr<RtcVideoTrack> track) {
    if (auto self = weak.lock(); self && track) self->attachRemoteVideoTrack(std::move(track));
  };
  return events;
}

RtcDataChannel::Observer WebRTCPeerEndpoint::channelObserver(std::weak_ptr<WebRTCPeerEndpoint> weak) {
  RtcDataChannel::Observer observer;
  observer.onStateChange = [weak](const std::string& label, RtcDataChannelState state) {
    if (auto self = weak.lock()) self->handleDataChannelState(label, state);
  };
  observer.onMessage = [weak](const std::string& label, std::vector<std::uint8_t> bytes, bool /*isBinary*/) {
    if (auto self = weak.lock()) self->handleDataMessage(label, std::move(bytes));
  };
  return observer;
}

void WebRTCPeerEndpoint::send(std::span<const std::uint8_t> bytes, WebRTCDataChannelReliability reliability) {
  const auto& channel = reliability == WebRTCDataChannelReliability::fast ? fastDataChannel_ : reliableDataChannel_;
  if (!channel) throw WebRTCError(WebRTCError::Case::missingDataChannel);
  // The channel's state is not checked first: a channel that is not open refuses.
  if (!channel->sendData(bytes, true)) throw WebRTCError(WebRTCError::Case::dataChannelSendFailed);
}

// Routing goes by label. Signaling-v2 reacts to the open state alone, which is the moment its
// queued envelopes can leave; its other states go nowhere.
void WebRTCPeerEndpoint::handleDataChannelState(const std::string& label, RtcDataChannelState state) {
  if (label == kControlChannelLabel) {
    if (auto callback = onDataChannelStateChange) callback(state);
  } else if (label == kControlFastChannelLabel) {
    if (auto callback = onFastDataChannelStateChange) callback(state);
  } else if (label == kSignalingV2ChannelLabel && state == RtcDataChannelState::open) {
    attachSignalingV2IfOpen(*signalingV2_, signalingV2Channel_);
  }
}

void WebRTCPeerEndpoint::handleDataMessage(const std::string& label, std::vector<std::uint8_t> bytes) {
  if (label == kSignalingV2ChannelLabel) {
    signalingV2_->receive(bytes);
  } else if (auto callback = onDataMessage) {
    callback(std::move(bytes));
  }
}

asio::awaitable<void> WebRTCPeerEndpoint::applyRemoteDescription(std::shared_ptr<RtcPeer> peer,
                                                                 RtcSessionDescription description) {
  auto self = endpointSelf();
  // GCC12-COAWAIT: the moved description would be a temporary argument of the co_await.
  auto setting = peer->setRemoteDescription(std::move(description));
  co_await std::move(setting);
  // The flag and the waiting candidates belong to the connection the description went to.
  if (peerConnection_ != peer) co_return;
  // Set before the waiting candidates are added: one that arrives during that wait goes to the
  // peer directly and not into a list that has already been emptied.
  isRemoteDescriptionSet_ = true;
  auto adding = addRemoteCandidates(peer, pendingRemoteCandidates_.takeAll());
  co_await std::move(adding);
}

asio::awaitable<void> WebRTCPeerEndpoint::addOrKeepRemoteCandidate(RtcIceCandidate candidate) {
  auto self = endpointSelf();
  auto peer = peerConnection_;
  if (!peer) throw WebRTCError(WebRTCError::Case::missingConnection);
  if (isRemoteDescriptionSet_) {
    // GCC12-COAWAIT: the moved candidate would be a temporary argument of the co_await.
    auto adding = peer->addIceCandidate(std::move(candidate));
    co_await std::move(adding);
    co_return;
  }
  pendingRemoteCandidates_.append(std::move(candidate));
}

asio::awaitable<std::optional<WebRTCStatsSnapshot>> WebRTCPeerEndpoint::fetchStats() {
  auto self = endpointSelf();
  auto peer = peerConnection_;
  if (!peer) co_return std::nullopt;
  auto report = co_await peer->statistics();
  co_return WebRTCStatsSnapshot(report);
}

void WebRTCPeerEndpoint::closeDataChannels() {
  closeDataChannel(reliableDataChannel_);
  closeDataChannel(fastDataChannel_);
  closeDataChannel(signalingV2Channel_);
  // Detached so that signaling-v2 stops using the closed channel.
  signalingV2_->detach();
}

}  // namespace tessaran
