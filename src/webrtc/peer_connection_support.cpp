#include "webrtc/peer_connection_support.h"

#include <limits>

namespace tessaran {

RtcIceCandidate makeRemoteCandidate(std::string sdp, std::int64_t sdpMLineIndex, std::optional<std::string> sdpMid) {
  if (sdpMLineIndex < std::numeric_limits<std::int32_t>::min() ||
      sdpMLineIndex > std::numeric_limits<std::int32_t>::max()) {
    throw RtcPeerError("The candidate's media line index is out of range.");
  }
  return RtcIceCandidate{std::move(sdp), static_cast<std::int32_t>(sdpMLineIndex), std::move(sdpMid)};
}

void PendingRemoteCandidates::append(RtcIceCandidate candidate) {
  if (candidates_.size() >= limit_) throw RtcPeerError("Too many candidates are waiting for the remote description.");
  candidates_.push_back(std::move(candidate));
}

std::deque<RtcIceCandidate> PendingRemoteCandidates::takeAll() {
  auto taken = std::move(candidates_);
  candidates_.clear();
  return taken;
}

asio::awaitable<void> addRemoteCandidates(std::shared_ptr<RtcPeer> peer, std::deque<RtcIceCandidate> candidates) {
  for (auto& candidate : candidates) {
    try {
      // GCC12-COAWAIT: the moved candidate would be a temporary argument of the co_await.
      auto adding = peer->addIceCandidate(std::move(candidate));
      co_await std::move(adding);
    } catch (const std::exception&) {
      // A refused candidate is dropped; the others may still connect.
    }
  }
}

void attachSignalingV2IfOpen(SignalingV2DataChannel& signalingV2, const std::shared_ptr<RtcDataChannel>& channel) {
  if (!channel || channel->readyState() != RtcDataChannelState::open) return;
  std::weak_ptr<RtcDataChannel> weakChannel = channel;
  try {
    signalingV2.attach([weakChannel](std::span<const std::uint8_t> bytes) {
      if (auto open = weakChannel.lock()) open->sendData(bytes, true);
    });
  } catch (const SignalingV2DataChannel::SendFailure&) {
    // The envelope that did not encode is dropped with the rest of the flush.
  }
}

void closeDataChannel(std::shared_ptr<RtcDataChannel>& channel) {
  if (auto closing = std::move(channel)) {
    closing->setObserver({});
    closing->close();
  }
  channel.reset();
}

}  // namespace tessaran
