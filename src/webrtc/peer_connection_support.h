// peer_connection_support.h: the steps the host session and the viewer client
// take alike on their peer: remote candidates, the wait for the remote
// description, the signaling-v2 channel and closing a channel.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "webrtc/rtc_peer.h"
#include "webrtc/signaling_v2_data_channel.h"

namespace tessaran {

// The candidate with its index narrowed to the peer's 32 bits; RtcPeerError
// when the index does not fit.
RtcIceCandidate makeRemoteCandidate(std::string sdp, std::int64_t sdpMLineIndex, std::optional<std::string> sdpMid);

// Remote candidates that arrived before the remote description. Candidates
// come from the other side, so the buffer has a bound; a candidate past it is
// refused with RtcPeerError, like one the peer refuses.
class PendingRemoteCandidates {
 public:
  explicit PendingRemoteCandidates(std::size_t limit) : limit_(limit) {}
  void append(RtcIceCandidate candidate);
  std::deque<RtcIceCandidate> takeAll();
  void clear() { candidates_.clear(); }
  std::size_t size() const { return candidates_.size(); }

 private:
  std::size_t limit_;
  std::deque<RtcIceCandidate> candidates_;
};

// Adds the candidates oldest first, each awaited before the next; a refused
// one is dropped and the rest still go in. Never fails.
asio::awaitable<void> addRemoteCandidates(std::shared_ptr<RtcPeer> peer, std::deque<RtcIceCandidate> candidates);

// Attaches `signalingV2` to `channel` once the channel is open; before that a
// channel refuses sends and the flush of queued envelopes, which ignores
// refusals, would lose them. The sender holds the channel weakly and ignores
// refusals; an envelope that does not encode ends the flush quietly.
void attachSignalingV2IfOpen(SignalingV2DataChannel& signalingV2, const std::shared_ptr<RtcDataChannel>& channel);

// Stops the channel's events, closes it and clears the field.
void closeDataChannel(std::shared_ptr<RtcDataChannel>& channel);

}  // namespace tessaran
