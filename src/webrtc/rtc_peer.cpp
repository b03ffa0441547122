/*
 * Builds the ICE server list a peer may use by passing each usable entry through the factory.
 */
#include "webrtc/rtc_peer.h"

namespace tessaran {

std::vector<RtcIceServer> acceptedIceServers(const RtcPeerFactory& factory, const std::vector<RtcIceServer>& servers) {
  std::vector<RtcIceServer> accepted;
  for (const auto& server : servers) {
    if (server.urls.empty()) continue;
    RtcIceServer candidate{.urls = server.urls};
    if (server.username && server.credential && !server.username->empty() && !server.credential->empty()) {
      candidate.username = server.username;
      candidate.credential = server.credential;
    }
    // The factory's returned server is stored, not the candidate, so a change it makes carries
    // through.
    if (auto made = factory.makeIceServer(candidate)) accepted.push_back(std::move(*made));
  }
  return accepted;
}

}  // namespace tessaran
