// webrtc_client.h: the viewer's end of the connection whose host end is
// WebRTCStreamSession.
//
// The client offers: it makes the peer with one receive-only video
// transceiver, opens "control" (reliable), "control-fast" (unordered, no
// retransmissions) and "tessaran.adaptive_v2", creates the offer, applies the
// host's answer, exchanges candidates, feeds the host's video track to the
// renderers its owner registers, sends command bytes, carries signaling-v2
// envelopes and reads statistics. The host never makes one.
//
// Threads: confined to its main executor, like the host session; peer events
// are posted there and hold the client weakly. The signaling-v2 channel is
// attached once it is open, so envelopes queued before that are not lost.
//
//   auto client = WebRTCClient::create(executor, makeGstRtcPeerFactory());
//   client->start(WebRTCClient::Configuration::withIceServerURLs({"stun:stun.example.org"}));
//   auto offer = co_await client->createOffer(false);
//   co_await client->setRemoteDescription(RtcSdpType::answer, answer);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/peer_connection_support.h"
#include "webrtc/rtc_peer.h"
#include "webrtc/signaling_v2_data_channel.h"
#include "webrtc/stats_snapshot.h"
#include "webrtc/webrtc_peer_endpoint.h"
#include "webrtc/webrtc_types.h"

namespace tessaran {

class DefaultVideoEncoderFactory;

class WebRTCClient : public WebRTCPeerEndpoint, public std::enable_shared_from_this<WebRTCClient> {
 public:
  // urls, username, credential.
  using ICEServer = RtcIceServer;
  static ICEServer iceServer(std::string url, std::optional<std::string> username = std::nullopt,
                             std::optional<std::string> credential = std::nullopt);

  struct Configuration {
    std::vector<ICEServer> iceServers;
    // Addresses ICE gathers on; empty: every address that is up except loopback and link-local.
    std::vector<std::string> iceLocalAddresses;
    // One server per URL, that URL alone.
    static Configuration withIceServerURLs(const std::vector<std::string>& urls);
  };

  struct Limits {
    std::size_t maxPendingRemoteCandidates = 256;
  };

  static std::shared_ptr<WebRTCClient> create(asio::any_io_executor mainExecutor, RtcPeerFactoryMaker makePeerFactory);
  static std::shared_ptr<WebRTCClient> create(asio::any_io_executor mainExecutor, RtcPeerFactoryMaker makePeerFactory,
                                              Limits limits);
  ~WebRTCClient();
  WebRTCClient(const WebRTCClient&) = delete;
  WebRTCClient& operator=(const WebRTCClient&) = delete;

  // The five callbacks, send() and signalingV2() are WebRTCPeerEndpoint's.

  // Never fails: when no peer can be made the client stays without one and
  // negotiation fails with missingConnection.
  void start(const Configuration& configuration);
  // The text set as local description. Throw WebRTCError(missingConnection) or RtcPeerError.
  asio::awaitable<std::string> createOffer(bool iceRestart);
  asio::awaitable<std::string> createAnswer();
  asio::awaitable<void> setRemoteDescription(RtcSdpType type, std::string sdp);
  asio::awaitable<void> addRemoteCandidate(RtcIceCandidate candidate);
  // RtcPeerError also when the index does not fit 32 bits or too many candidates wait.
  asio::awaitable<void> addRemoteCandidate(std::string sdp, std::int64_t sdpMLineIndex,
                                           std::optional<std::string> sdpMid);
  // The text's UTF-8 bytes on the reliable channel, as send() fails.
  void sendText(std::string_view text);
  void addRenderer(std::shared_ptr<RtcVideoRenderer> renderer);
  // Removes every registration of this very renderer.
  void removeRenderer(const std::shared_ptr<RtcVideoRenderer>& renderer);
  void close();

  // ---- Codec preferences (same rules as the host's sending side)
  static std::vector<std::string> makePreferredCodecNames(const RtcPeerFactory& factory);
  static std::optional<RtcVideoCodecInfo> preferredEncoderCodec(const RtcPeerFactory& factory);
  void applyReceiverCodecPreferences(RtcRtpTransceiver& transceiver);

  // ---- Readable state
  const std::vector<std::string>& preferredCodecNames() const { return preferredCodecNames_; }
  const std::shared_ptr<DefaultVideoEncoderFactory>& encoderFactory() const { return encoderFactory_; }
  std::size_t rendererCount() const { return renderers_.size(); }
  bool hasRemoteVideoTrack() const { return remoteVideoTrack_ != nullptr; }

 private:
  WebRTCClient(asio::any_io_executor mainExecutor, RtcPeerFactoryMaker makePeerFactory, Limits limits);

  void attachRemoteVideoTrack(std::shared_ptr<RtcVideoTrack> track) override;
  void adoptRemoteDataChannel(std::shared_ptr<RtcDataChannel> channel) override;
  std::shared_ptr<WebRTCPeerEndpoint> endpointSelf() override { return shared_from_this(); }
  // Closes the channels, takes the renderers off the track and closes the peer.
  void closeConnection();
  asio::awaitable<std::string> makeLocalDescription(RtcSdpType type, RtcMediaConstraints constraints);

  const asio::any_io_executor mainExecutor_;
  // Main executor only, below.
  std::shared_ptr<DefaultVideoEncoderFactory> encoderFactory_;
  std::shared_ptr<RtcPeerFactory> factory_;
  std::vector<std::string> preferredCodecNames_;
  std::shared_ptr<RtcVideoTrack> remoteVideoTrack_;
  std::vector<std::shared_ptr<RtcVideoRenderer>> renderers_;
};

}  // namespace tessaran
