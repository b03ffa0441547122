// webrtc_peer_endpoint.h: what the host session and the viewer client share
// as the two ends of one connection: the owner's five callbacks, the command
// channels and the signaling-v2 channel, the routing of channel states and
// messages, sending on a channel, remote candidates waiting for the remote
// description, and statistics.
//
// Main executor only, like both ends. The events it builds hold the end
// weakly, so an event after the end is gone does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <optional>

#include "webrtc/peer_connection_support.h"
#include "webrtc/rtc_peer.h"
#include "webrtc/signaling_v2_data_channel.h"
#include "webrtc/stats_snapshot.h"
#include "webrtc/webrtc_types.h"

namespace tessaran {

class WebRTCPeerEndpoint {
 public:
  virtual ~WebRTCPeerEndpoint() = default;

  // Set by the owner; called on the main executor.
  std::function<void(WebRTCIceCandidate)> onIceCandidate;
  std::function<void(RtcPeerConnectionState)> onConnectionStateChange;
  std::function<void(RtcDataChannelState)> onDataChannelStateChange;      // "control"
  std::function<void(RtcDataChannelState)> onFastDataChannelStateChange;  // "control-fast"
  std::function<void(std::vector<std::uint8_t>)> onDataMessage;           // every channel but signaling-v2

  // `fast` goes on "control-fast", `reliable` on the reliable channel.
  // Throws WebRTCError(missingDataChannel or dataChannelSendFailed).
  void send(std::span<const std::uint8_t> bytes, WebRTCDataChannelReliability reliability);

  // nullopt without a connection.
  asio::awaitable<std::optional<WebRTCStatsSnapshot>> fetchStats();

  SignalingV2DataChannel& signalingV2() { return *signalingV2_; }
  // What the "tessaran.adaptive_v2" channel holds unsent; 0 before the viewer opened it.
  std::uint64_t signalingV2BufferedAmount() const {
    return signalingV2Channel_ ? signalingV2Channel_->bufferedAmount() : 0;
  }
  std::shared_ptr<SignalingV2DataChannel> signalingV2Shared() const { return signalingV2_; }
  bool isStarted() const { return peerConnection_ != nullptr; }
  bool isRemoteDescriptionSet() const { return isRemoteDescriptionSet_; }
  std::size_t pendingRemoteCandidateCount() const { return pendingRemoteCandidates_.size(); }

 protected:
  explicit WebRTCPeerEndpoint(std::size_t maxPendingRemoteCandidates)
      : signalingV2_(std::make_shared<SignalingV2DataChannel>()),
        pendingRemoteCandidates_(maxPendingRemoteCandidates) {}

  // The end as a shared pointer, kept by its awaitable operations while they wait.
  virtual std::shared_ptr<WebRTCPeerEndpoint> endpointSelf() = 0;

  // Sets the description on `peer`; then, if `peer` is still the connection,
  // marks the remote description set and adds the waiting candidates.
  asio::awaitable<void> applyRemoteDescription(std::shared_ptr<RtcPeer> peer, RtcSessionDescription description);
  // Adds the candidate now once the remote description is set, else keeps it
  // (bounded). Throws WebRTCError(missingConnection) without a connection.
  asio::awaitable<void> addOrKeepRemoteCandidate(RtcIceCandidate candidate);
  void forgetRemoteCandidates() {
    pendingRemoteCandidates_.clear();
    isRemoteDescriptionSet_ = false;
  }

  // Peer events for `self` (this end): candidates and states reach the
  // callbacks, remote channels go to adoptRemoteDataChannel, remote video to
  // attachRemoteVideoTrack.
  static RtcPeer::Events peerEvents(std::weak_ptr<WebRTCPeerEndpoint> self);
  static RtcDataChannel::Observer channelObserver(std::weak_ptr<WebRTCPeerEndpoint> self);
  virtual void adoptRemoteDataChannel(std::shared_ptr<RtcDataChannel> channel) = 0;
  virtual void attachRemoteVideoTrack(std::shared_ptr<RtcVideoTrack> /*track*/) {}

  // Closes the three channels and detaches signaling-v2 (its queue stays).
  void closeDataChannels();

  // Main executor only, below.
  std::shared_ptr<RtcDataChannel> reliableDataChannel_;
  std::shared_ptr<RtcDataChannel> fastDataChannel_;
  std::shared_ptr<RtcDataChannel> signalingV2Channel_;
  const std::shared_ptr<SignalingV2DataChannel> signalingV2_;
  std::shared_ptr<RtcPeer> peerConnection_;
  PendingRemoteCandidates pendingRemoteCandidates_;
  bool isRemoteDescriptionSet_ = false;

 private:
  void handleDataChannelState(const std::string& label, RtcDataChannelState state);
  void handleDataMessage(const std::string& label, std::vector<std::uint8_t> bytes);
};

}  // namespace tessaran
