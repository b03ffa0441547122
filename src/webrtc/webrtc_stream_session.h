// webrtc_stream_session.h: the host's end of one viewer's WebRTC connection.
//
// The session always answers: the viewer offers, the host sends one video
// track ("video" in stream "stream") and adopts the data channels the viewer
// opens ("control", "control-fast", "tessaran.adaptive_v2"); it never opens
// one itself. Frames pushed in are converted to NV12 when the hardware codec
// path is on and reach the peer's video source; sender limits reach the video
// sender and the bandwidth estimator.
//
// Threads: confined to its main executor (the host's capture strand), except
// push() and framesDropped(), which any thread may call (the capture's own
// thread pushes, so that a frame crosses no executor on its way to the
// encoder). Every other method, and every read or write of the callbacks,
// runs there; the callbacks are called there. Peer events are posted to that executor and hold the
// session weakly, so an event after the session is gone does nothing. The
// awaitable operations give the executor up while the peer works, so other
// calls (a candidate during an offer) may run in between.
//
//   auto session = WebRTCStreamSession::create(strand, makeGstRtcPeerFactory());
//   session->onIceCandidate = [](WebRTCIceCandidate candidate) { ... };
//   session->start(configuration);                               // WebRTCError
//   std::string answer = co_await session->handleRemoteOffer(offer);
//   session->push(frame, RtcVideoRotation::r0, timestampNs);
//   session->close();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/peer_connection_support.h"
#include "webrtc/rtc_peer.h"
#include "webrtc/signaling_v2_data_channel.h"
#include "webrtc/stats_snapshot.h"
#include "webrtc/video_encoder.h"
#include "webrtc/webrtc_peer_endpoint.h"
#include "webrtc/webrtc_types.h"

namespace tessaran {

class TelemetryEngine;

class WebRTCStreamSession : public WebRTCPeerEndpoint, public std::enable_shared_from_this<WebRTCStreamSession> {
 public:
  // urls, username, credential.
  using ICEServer = RtcIceServer;

  struct Configuration {
    std::vector<ICEServer> iceServers;
    std::optional<std::int64_t> maxBitrateBps;
    std::optional<std::int64_t> maxFramerate;
    WebRTCDegradationPreference degradationPreference = WebRTCDegradationPreference::balanced;
    // Addresses ICE gathers on; empty: every address that is up except loopback and link-local.
    std::vector<std::string> iceLocalAddresses;

    // One server per URL, that URL alone, no user name or credential.
    static Configuration withIceServerURLs(const std::vector<std::string>& urls,
                                           std::optional<std::int64_t> maxBitrateBps,
                                           std::optional<std::int64_t> maxFramerate,
                                           WebRTCDegradationPreference degradationPreference);
  };

  struct Limits {
    // Remote candidates kept while the remote description is missing; more are refused.
    std::size_t maxPendingRemoteCandidates = 256;
  };

  // `encoderFactory` nullptr: a DefaultVideoEncoderFactory.
  static std::shared_ptr<WebRTCStreamSession> create(asio::any_io_executor mainExecutor,
                                                     RtcPeerFactoryMaker makePeerFactory,
                                                     std::shared_ptr<IVideoEncoderFactory> encoderFactory = nullptr);
  static std::shared_ptr<WebRTCStreamSession> create(asio::any_io_executor mainExecutor,
                                                     RtcPeerFactoryMaker makePeerFactory,
                                                     std::shared_ptr<IVideoEncoderFactory> encoderFactory,
                                                     Limits limits);
  ~WebRTCStreamSession();
  WebRTCStreamSession(const WebRTCStreamSession&) = delete;
  WebRTCStreamSession& operator=(const WebRTCStreamSession&) = delete;

  // The five callbacks, send() and signalingV2() are WebRTCPeerEndpoint's.
  // Set by the owner; absent: no telemetry.
  std::shared_ptr<TelemetryEngine> telemetry;

  // ---- Connection

  // Throws WebRTCError(missingConnection) when no peer can be made or it refuses the track.
  void start(const Configuration& configuration);
  // The answer text set as local description. Throws WebRTCError(missingConnection) or RtcPeerError.
  asio::awaitable<std::string> handleRemoteOffer(std::string sdp);
  asio::awaitable<void> setRemoteDescription(RtcSdpType type, std::string sdp);
  // Buffered until the remote description is set. Throws WebRTCError(missingConnection),
  // or RtcPeerError when the peer refuses it, the index is outside 32 bits or the buffer is full.
  asio::awaitable<void> addRemoteCandidate(std::string sdp, std::int64_t sdpMLineIndex,
                                           std::optional<std::string> sdpMid);
  // Never fails; a second call does nothing.
  void close();

  // ---- Media

  // Dropped unseen while no negotiated sender takes frames (before the answer,
  // after a failed offer, after close). Any thread; one push at a time.
  void push(PixelBufferRef pixelBuffer, RtcVideoRotation rotation, std::int64_t timestampNs);
  // Pushed frames the sender took and never encoded (the send path's count). Any thread.
  std::int64_t framesDropped() const { return videoSource_->framesDropped(); }
  void setSenderLimits(std::optional<std::int64_t> maxBitrateBps, std::optional<std::int64_t> maxFramerate,
                       std::optional<WebRTCDegradationPreference> degradationPreference);
  void requestKeyframe();
  // fetchStats() (WebRTCPeerEndpoint): nullopt before start and after close.

  // ---- Readable state

  const std::vector<std::string>& preferredCodecNames() const { return preferredCodecNames_; }
  const std::shared_ptr<IVideoEncoderFactory>& encoderFactory() const { return encoderFactory_; }
  std::optional<std::int64_t> currentMaxBitrateBps() const { return currentMaxBitrateBps_; }
  std::optional<std::int64_t> currentMaxFramerate() const;
  std::optional<std::int64_t> lastAdaptedOutputWidth() const;
  std::optional<std::int64_t> lastAdaptedOutputHeight() const;
  std::optional<std::int64_t> lastAdaptedOutputFps() const;
  bool didLogNativeVideoConversionFailure() const;

 private:
  WebRTCStreamSession(asio::any_io_executor mainExecutor, RtcPeerFactoryMaker makePeerFactory,
                      std::shared_ptr<IVideoEncoderFactory> encoderFactory, Limits limits);

  void adoptRemoteDataChannel(std::shared_ptr<RtcDataChannel> channel) override;
  std::shared_ptr<WebRTCPeerEndpoint> endpointSelf() override { return shared_from_this(); }
  void applySenderCodecPreferences(RtcRtpTransceiver& transceiver);
  void applySenderParameters(std::optional<std::int64_t> maxBitrateBps, std::optional<std::int64_t> maxFramerate,
                             std::optional<WebRTCDegradationPreference> degradationPreference);
  void adaptOutputFormatIfNeeded(std::int64_t width, std::int64_t height);  // frameMutex_ held
  std::int64_t outputFramerate() const;                                     // frameMutex_ held
  PixelBufferRef convertForNativeVideo(const PixelBufferRef& pixelBuffer);  // frameMutex_ held

  const asio::any_io_executor mainExecutor_;
  // Main executor only, below; videoSource_ is set once, by the constructor.
  std::shared_ptr<IVideoEncoderFactory> encoderFactory_;
  std::shared_ptr<RtcPeerFactory> factory_;
  std::shared_ptr<RtcVideoSource> videoSource_;
  std::vector<std::string> preferredCodecNames_;
  std::shared_ptr<RtcVideoTrack> videoTrack_;
  std::shared_ptr<RtcRtpSender> videoSender_;
  std::optional<std::int64_t> currentMaxBitrateBps_;

  // What a push reads and writes, below: the main executor changes it only
  // between two pushes.
  mutable std::mutex frameMutex_;
  std::optional<std::int64_t> currentMaxFramerate_;             // frameMutex_
  std::optional<std::int64_t> lastAdaptedOutputWidth_;          // frameMutex_
  std::optional<std::int64_t> lastAdaptedOutputHeight_;         // frameMutex_
  std::optional<std::int64_t> lastAdaptedOutputFps_;            // frameMutex_
  std::shared_ptr<PixelBufferPool> nativeVideoPixelBufferPool_;  // frameMutex_
  std::optional<std::int64_t> nativeVideoPixelBufferPoolWidth_;   // frameMutex_
  std::optional<std::int64_t> nativeVideoPixelBufferPoolHeight_;  // frameMutex_
  bool didLogNativeVideoConversionFailure_ = false;              // frameMutex_
};

// The sender's minimum bitrate for a maximum M: 1 500 000 from 15 Mbit/s up,
// M / 10 down to 1.5 Mbit/s, 150 000 below.
std::int64_t minimumBitrateBps(std::int64_t maxBitrateBps);

}  // namespace tessaran
