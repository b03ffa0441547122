// rtc_peer.h: the peer-connection layer the stream session and the viewer
// client are written against, small enough to fake.
//
// RtcPeerFactory makes the shared pieces (video source and track, the codec
// lists of its encoder factory and of its sender and receiver) and the peer
// connections. GstRtcPeerFactory (gst_rtc_peer.h) is the real one on
// webrtcbin; FakeRtcPeerFactory (fake_rtc_peer.h) scripts results for tests.
//
// Threads. Every object here is used on one executor, the owner's "main
// thread" (for the host: the capture strand). The framework reports on its own
// threads; each event is read there and posted to the executor given to
// createPeer, so the owner's callbacks run on that executor. The awaitable
// operations resume the awaiting coroutine exactly once, on its own executor;
// a framework error arrives as RtcPeerError (the framework's own text).
//
//   auto peer = factory->createPeer(configuration, {}, events, strand);
//   if (!peer) throw WebRTCException(WebRTCError::missingConnection);
//   co_await peer->setRemoteDescription({RtcSdpType::offer, offerText});
//   auto answer = co_await peer->createAnswer({});
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/typed_error.h"
#include "platform/imaging/pixel_buffer.h"
#include "webrtc/codec_policy.h"
#include "webrtc/stats_snapshot.h"
#include "webrtc/video_encoder.h"

namespace tessaran {

// A failure the framework reported (description refused, candidate refused...).
class RtcPeerError : public UserFacingError {
 public:
  explicit RtcPeerError(std::string message) : UserFacingError(std::move(message)) {}
};

// The framework's description type numbers.
enum class RtcSdpType { offer = 0, prAnswer = 1, answer = 2, rollback = 3 };

struct RtcSessionDescription {
  RtcSdpType type = RtcSdpType::offer;
  std::string sdp;
  bool operator==(const RtcSessionDescription&) const = default;
};

struct RtcIceCandidate {
  std::string sdp;  // the candidate line
  std::int32_t sdpMLineIndex = 0;
  std::optional<std::string> sdpMid;
  bool operator==(const RtcIceCandidate&) const = default;
};

// The framework's numbering: new 0, connecting 1, connected 2, disconnected 3, failed 4, closed 5.
enum class RtcPeerConnectionState { new_ = 0, connecting, connected, disconnected, failed, closed };
// connecting 0, open 1, closing 2, closed 3.
enum class RtcDataChannelState { connecting = 0, open, closing, closed };

struct RtcIceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const RtcIceServer&) const = default;
};

struct RtcPeerConfiguration {
  RtcConfiguration defaults;  // applyPeerConnectionDefaults() fills it
  std::vector<RtcIceServer> iceServers;
  // Host addresses ICE may gather on. Empty: every address that is up except
  // loopback and link-local. Tests give {"127.0.0.1"}.
  std::vector<std::string> iceLocalAddresses;
};

struct RtcMediaConstraints {
  std::map<std::string, std::string> mandatory;
  std::map<std::string, std::string> optional;
  bool operator==(const RtcMediaConstraints&) const = default;
};


struct RtcEncodingParameters {
  std::optional<std::int64_t> maxBitrateBps;
  std::optional<std::int64_t> minBitrateBps;
  std::optional<double> maxFramerate;
  std::optional<double> scaleResolutionDownBy;
  double bitratePriority = 1.0;
  int networkPriority = 1;  // 0 very low, 1 low, 2 medium, 3 high
  bool operator==(const RtcEncodingParameters&) const = default;
};

struct RtcRtpParameters {
  std::vector<RtcEncodingParameters> encodings;
  // 0 disabled, 1 maintain frame rate, 2 maintain resolution, 3 balanced.
  std::optional<int> degradationPreference;
  bool operator==(const RtcRtpParameters&) const = default;
};

// Gets decoded frames of a received track; called on the framework's thread.
class RtcVideoRenderer {
 public:
  virtual ~RtcVideoRenderer() = default;
  virtual void renderFrame(const RtcVideoFrame& frame) = 0;
  virtual void setSize(int /*width*/, int /*height*/) {}
};

// Where pushed frames enter the outgoing video. Frames are dropped until a
// track of this source has been added to a peer and negotiated. Every member
// may be called on any thread.
class RtcVideoSource {
 public:
  virtual ~RtcVideoSource() = default;
  virtual void adaptOutputFormat(std::int32_t width, std::int32_t height, std::int32_t fps) = 0;
  virtual void captureFrame(const RtcVideoFrame& frame) = 0;
  // Whether a negotiated track takes frames now; while none does, a caller
  // need not prepare frames at all.
  virtual bool isSending() const = 0;
  // Frames a negotiated track took and never encoded: replaced by a newer one
  // while they waited for the encoder, beyond the sender's frame rate, or
  // skipped while the link was behind.
  virtual std::int64_t framesDropped() const = 0;
};

class RtcVideoTrack {
 public:
  virtual ~RtcVideoTrack() = default;
  virtual std::string trackId() const = 0;
  virtual bool isEnabled() const = 0;
  // Re-enabling an outgoing track starts the next frame as a key frame.
  virtual void setIsEnabled(bool enabled) = 0;
  virtual void addRenderer(std::shared_ptr<RtcVideoRenderer> renderer) = 0;
  virtual void removeRenderer(const std::shared_ptr<RtcVideoRenderer>& renderer) = 0;
};

class RtcRtpSender {
 public:
  virtual ~RtcRtpSender() = default;
  virtual std::string senderId() const = 0;
  virtual RtcRtpParameters parameters() const = 0;
  // Takes effect at once; false when refused.
  virtual bool setParameters(const RtcRtpParameters& parameters) = 0;
};

class RtcRtpTransceiver {
 public:
  virtual ~RtcRtpTransceiver() = default;
  virtual std::shared_ptr<RtcRtpSender> sender() = 0;
  // false when refused; the transceiver keeps its own order then.
  virtual bool setCodecPreferences(const std::vector<RtcCodecCapability>& codecs) = 0;
};

struct RtcDataChannelInit {
  bool ordered = true;
  std::optional<int> maxRetransmits;  // absent: no limit
};

class RtcDataChannel {
 public:
  // Events of one channel, posted to the peer's executor.
  struct Observer {
    std::function<void(const std::string& label, RtcDataChannelState state)> onStateChange;
    std::function<void(const std::string& label, std::vector<std::uint8_t> bytes, bool isBinary)> onMessage;
  };

  virtual ~RtcDataChannel() = default;
  virtual std::string label() const = 0;
  virtual RtcDataChannelState readyState() const = 0;
  // Whether the channel accepted the message (a channel that is not open refuses).
  virtual bool sendData(std::span<const std::uint8_t> bytes, bool isBinary) = 0;
  // Bytes accepted by sendData and not yet handed to the transport.
  virtual std::uint64_t bufferedAmount() const = 0;
  // Replaces the observer; an empty one stops the events.
  virtual void setObserver(Observer observer) = 0;
  virtual void close() = 0;
};

class RtcPeer {
 public:
  // Events of the connection, posted to the executor given to createPeer.
  struct Events {
    std::function<void(RtcPeerConnectionState)> onConnectionStateChange;
    std::function<void(RtcIceCandidate)> onIceCandidate;
    // A channel the remote side opened.
    std::function<void(std::shared_ptr<RtcDataChannel>)> onDataChannel;
    // A remote video track arrived (stream added or receiver added).
    std::function<void(std::shared_ptr<RtcVideoTrack>)> onRemoteVideoTrack;
  };

  virtual ~RtcPeer() = default;

  // Throws RtcPeerError; an empty description counts as a failure.
  virtual asio::awaitable<RtcSessionDescription> createOffer(RtcMediaConstraints constraints) = 0;
  virtual asio::awaitable<RtcSessionDescription> createAnswer(RtcMediaConstraints constraints) = 0;
  virtual asio::awaitable<void> setLocalDescription(RtcSessionDescription description) = 0;
  virtual asio::awaitable<void> setRemoteDescription(RtcSessionDescription description) = 0;
  virtual asio::awaitable<void> addIceCandidate(RtcIceCandidate candidate) = 0;
  // Never fails: a closed peer gives an empty report.
  virtual asio::awaitable<RtcStatsReport> statistics() = 0;

  // The sender of the added track, or nullptr when refused.
  virtual std::shared_ptr<RtcRtpSender> addTrack(std::shared_ptr<RtcVideoTrack> track,
                                                 std::vector<std::string> streamIds) = 0;
  // A receive-only video transceiver, or nullptr when refused.
  virtual std::shared_ptr<RtcRtpTransceiver> addVideoTransceiver() = 0;
  virtual std::vector<std::shared_ptr<RtcRtpTransceiver>> transceivers() = 0;
  // nullptr when refused.
  virtual std::shared_ptr<RtcDataChannel> createDataChannel(const std::string& label,
                                                            const RtcDataChannelInit& init) = 0;
  // Bandwidth estimator bounds; false when not applied.
  virtual bool setBweBitrates(std::optional<std::int64_t> minBitrateBps, std::optional<std::int64_t> currentBitrateBps,
                              std::optional<std::int64_t> maxBitrateBps) = 0;
  virtual void close() = 0;
};

class RtcPeerFactory {
 public:
  virtual ~RtcPeerFactory() = default;

  // The codecs the framework's default encoder factory supports, in its order.
  virtual std::vector<RtcVideoCodecInfo> defaultEncoderCodecs() const = 0;
  virtual std::vector<RtcCodecCapability> senderVideoCapabilities() const = 0;
  virtual std::vector<RtcCodecCapability> receiverVideoCapabilities() const = 0;

  // nullopt when the framework would refuse the server (no URL it can use).
  virtual std::optional<RtcIceServer> makeIceServer(const RtcIceServer& server) const = 0;

  virtual std::shared_ptr<RtcVideoSource> videoSource() = 0;
  virtual std::shared_ptr<RtcVideoTrack> videoTrack(std::shared_ptr<RtcVideoSource> source, std::string trackId) = 0;

  // nullptr when no connection can be made. Events are posted to `executor`.
  virtual std::shared_ptr<RtcPeer> createPeer(const RtcPeerConfiguration& configuration,
                                              const RtcMediaConstraints& constraints, RtcPeer::Events events,
                                              asio::any_io_executor executor) = 0;
};

// The servers a configuration gets, in order: one without URLs is left out;
// user name and credential go along only when both are present and non-empty;
// one the factory refuses is left out.
std::vector<RtcIceServer> acceptedIceServers(const RtcPeerFactory& factory, const std::vector<RtcIceServer>& servers);

// Makes the peer factory of one session or client around its encoder factory.
using RtcPeerFactoryMaker = std::function<std::shared_ptr<RtcPeerFactory>(std::shared_ptr<IVideoEncoderFactory>)>;

}  // namespace tessaran
