// fake_rtc_peer.h: a scripted peer layer for tests of the stream session, the
// viewer client and their owners.
//
// Results are scripted on the fakes' public fields; every call is recorded.
// Events (candidates, states, channels, messages) are delivered at once on
// the calling thread when a test triggers them, so tests call the triggers on
// the executor the session or client runs on. `during` runs inside each
// awaitable operation before it completes: the place to call the session
// again, as a real peer's wait would allow.
//
//   auto factory = std::make_shared<FakeRtcPeerFactory>();
//   auto session = WebRTCStreamSession::create(executor, factory->maker());
//   session->start({});
//   factory->lastPeer()->answerSdp = answerText;
//   factory->lastPeer()->openRemoteDataChannel("control");
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "webrtc/rtc_peer.h"

namespace tessaran {

class FakeRtcVideoSource : public RtcVideoSource {
 public:
  struct OutputFormat {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;
    bool operator==(const OutputFormat&) const = default;
  };
  void adaptOutputFormat(std::int32_t width, std::int32_t height, std::int32_t fps) override;
  void captureFrame(const RtcVideoFrame& frame) override;
  bool isSending() const override { return sending; }
  std::int64_t framesDropped() const override { return dropped; }

  // A copy of `frames`, for a test that reads while frames may arrive.
  std::vector<RtcVideoFrame> pushedFrames() const;

  // Written under `mutex` (frames arrive on the capture's thread); a test
  // reads them directly once nothing pushes any more.
  std::vector<OutputFormat> outputFormats;
  std::vector<RtcVideoFrame> frames;
  mutable std::mutex mutex;
  // What isSending() answers: a negotiated sender unless a test says otherwise.
  std::atomic<bool> sending = true;
  // What framesDropped() answers.
  std::atomic<std::int64_t> dropped = 0;
};

class FakeRtcVideoTrack : public RtcVideoTrack {
 public:
  explicit FakeRtcVideoTrack(std::string trackId) : trackId_(std::move(trackId)) {}
  std::string trackId() const override { return trackId_; }
  bool isEnabled() const override { return enabled_; }
  void setIsEnabled(bool enabled) override;
  void addRenderer(std::shared_ptr<RtcVideoRenderer> renderer) override;
  void removeRenderer(const std::shared_ptr<RtcVideoRenderer>& renderer) override;

  // Hands a frame to every renderer, as a decoder would.
  void deliver(const RtcVideoFrame& frame);

  std::vector<bool> enabledChanges;
  std::vector<std::shared_ptr<RtcVideoRenderer>> renderers;

 private:
  std::string trackId_;
  bool enabled_ = true;
};

class FakeRtcRtpSender : public RtcRtpSender {
 public:
  explicit FakeRtcRtpSender(std::string senderId) : senderId_(std::move(senderId)) {}
  std::string senderId() const override { return senderId_; }
  RtcRtpParameters parameters() const override { return currentParameters; }
  bool setParameters(const RtcRtpParameters& parameters) override;

  RtcRtpParameters currentParameters{.encodings = {RtcEncodingParameters{}}};
  std::vector<RtcRtpParameters> writtenParameters;
  bool refuseParameters = false;

 private:
  std::string senderId_;
};

class FakeRtcRtpTransceiver : public RtcRtpTransceiver {
 public:
  explicit FakeRtcRtpTransceiver(std::shared_ptr<FakeRtcRtpSender> sender) : fakeSender(std::move(sender)) {}
  std::shared_ptr<RtcRtpSender> sender() override { return fakeSender; }
  bool setCodecPreferences(const std::vector<RtcCodecCapability>& codecs) override;

  std::shared_ptr<FakeRtcRtpSender> fakeSender;
  std::optional<std::vector<RtcCodecCapability>> codecPreferences;
  bool refuseCodecPreferences = false;
  int setCodecPreferencesCalls = 0;
};

class FakeRtcDataChannel : public RtcDataChannel {
 public:
  FakeRtcDataChannel(std::string label, RtcDataChannelInit init, RtcDataChannelState state)
      : init(init), label_(std::move(label)), state_(state) {}
  std::string label() const override { return label_; }
  RtcDataChannelState readyState() const override { return state_; }
  // Accepted only while open and not told to refuse, like webrtcbin.
  bool sendData(std::span<const std::uint8_t> bytes, bool isBinary) override;
  std::uint64_t bufferedAmount() const override { return buffered; }
  void setObserver(Observer observer) override { observer_ = std::move(observer); }
  void close() override;

  // Triggers: the new state, or a message from the other side.
  void changeState(RtcDataChannelState state);
  void receive(std::vector<std::uint8_t> bytes, bool isBinary = true);
  bool hasObserver() const { return observer_.onStateChange || observer_.onMessage; }

  RtcDataChannelInit init;
  std::vector<std::vector<std::uint8_t>> sentMessages;  // accepted ones
  int refusedSends = 0;
  bool refuseSends = false;
  std::uint64_t buffered = 0;  // what bufferedAmount() reports
  bool closed = false;

 private:
  std::string label_;
  RtcDataChannelState state_;
  Observer observer_;
};

class FakeRtcPeer : public RtcPeer {
 public:
  enum class Operation {
    createOffer,
    createAnswer,
    setLocalDescription,
    setRemoteDescription,
    addIceCandidate,
    statistics
  };

  FakeRtcPeer(RtcPeerConfiguration configuration, RtcMediaConstraints constraints, Events events)
      : configuration(std::move(configuration)), constraints(std::move(constraints)), events_(std::move(events)) {}

  asio::awaitable<RtcSessionDescription> createOffer(RtcMediaConstraints constraints) override;
  asio::awaitable<RtcSessionDescription> createAnswer(RtcMediaConstraints constraints) override;
  asio::awaitable<void> setLocalDescription(RtcSessionDescription description) override;
  asio::awaitable<void> setRemoteDescription(RtcSessionDescription description) override;
  asio::awaitable<void> addIceCandidate(RtcIceCandidate candidate) override;
  asio::awaitable<RtcStatsReport> statistics() override;
  std::shared_ptr<RtcRtpSender> addTrack(std::shared_ptr<RtcVideoTrack> track,
                                         std::vector<std::string> streamIds) override;
  std::shared_ptr<RtcRtpTransceiver> addVideoTransceiver() override;
  std::vector<std::shared_ptr<RtcRtpTransceiver>> transceivers() override;
  std::shared_ptr<RtcDataChannel> createDataChannel(const std::string& label, const RtcDataChannelInit& init) override;
  bool setBweBitrates(std::optional<std::int64_t> minBitrateBps, std::optional<std::int64_t> currentBitrateBps,
                      std::optional<std::int64_t> maxBitrateBps) override;
  void close() override;

  // Triggers.
  void emitIceCandidate(RtcIceCandidate candidate);
  void emitConnectionState(RtcPeerConnectionState state);
  std::shared_ptr<FakeRtcDataChannel> openRemoteDataChannel(const std::string& label,
                                                            RtcDataChannelState state = RtcDataChannelState::open);
  void emitRemoteVideoTrack(std::shared_ptr<RtcVideoTrack> track);

  // What it was made with.
  RtcPeerConfiguration configuration;
  RtcMediaConstraints constraints;

  // Script.
  std::string offerSdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";
  std::string answerSdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n";
  std::map<Operation, std::string> failures;  // operation → the framework's error text
  std::set<std::string> refusedCandidates;    // candidate lines addIceCandidate refuses
  bool refuseTrack = false;
  bool refuseTransceiver = false;
  std::set<std::string> refusedChannelLabels;
  bool senderInTransceivers = true;  // addTrack's sender shows in transceivers()
  RtcStatsReport statisticsReport;
  std::function<void(Operation)> during;

  // Record.
  std::vector<Operation> operations;
  std::vector<RtcMediaConstraints> offerConstraints;
  std::vector<RtcMediaConstraints> answerConstraints;
  std::vector<RtcSessionDescription> localDescriptions;
  std::vector<RtcSessionDescription> remoteDescriptions;
  std::vector<RtcIceCandidate> addedCandidates;
  struct BweCall {
    std::optional<std::int64_t> minBitrateBps, currentBitrateBps, maxBitrateBps;
    bool operator==(const BweCall&) const = default;
  };
  std::vector<BweCall> bweCalls;
  std::vector<std::shared_ptr<RtcVideoTrack>> addedTracks;
  std::vector<std::vector<std::string>> addedStreamIds;
  std::vector<std::shared_ptr<FakeRtcRtpTransceiver>> fakeTransceivers;
  std::vector<std::shared_ptr<FakeRtcDataChannel>> createdChannels;
  bool closed = false;

 private:
  void step(Operation operation);
  Events events_;
  int nextSenderId_ = 1;
};

class FakeRtcPeerFactory : public RtcPeerFactory, public std::enable_shared_from_this<FakeRtcPeerFactory> {
 public:
  std::vector<RtcVideoCodecInfo> defaultEncoderCodecs() const override { return encoderCodecs; }
  std::vector<RtcCodecCapability> senderVideoCapabilities() const override { return senderCapabilities; }
  std::vector<RtcCodecCapability> receiverVideoCapabilities() const override { return receiverCapabilities; }
  std::optional<RtcIceServer> makeIceServer(const RtcIceServer& server) const override;
  std::shared_ptr<RtcVideoSource> videoSource() override { return source; }
  std::shared_ptr<RtcVideoTrack> videoTrack(std::shared_ptr<RtcVideoSource> source, std::string trackId) override;
  std::shared_ptr<RtcPeer> createPeer(const RtcPeerConfiguration& configuration, const RtcMediaConstraints& constraints,
                                      RtcPeer::Events events, asio::any_io_executor executor) override;

  // A maker that hands out this factory and records the encoder factory it got.
  RtcPeerFactoryMaker maker();
  std::shared_ptr<FakeRtcPeer> lastPeer() const { return peers.empty() ? nullptr : peers.back(); }

  // Script.
  std::vector<RtcVideoCodecInfo> encoderCodecs{{"H264", {{"profile-level-id", "42e01f"}}}, {"VP8", {}}, {"H265", {}}};
  std::vector<RtcCodecCapability> senderCapabilities;
  std::vector<RtcCodecCapability> receiverCapabilities;
  std::set<std::string> refusedIceServerURLs;  // a server with any of these URLs is refused
  bool refusePeers = false;
  bool peersRefuseTracks = false;  // copied into each new peer's refuseTrack

  // Record.
  std::shared_ptr<FakeRtcVideoSource> source = std::make_shared<FakeRtcVideoSource>();
  std::vector<std::shared_ptr<FakeRtcVideoTrack>> tracks;
  std::vector<std::shared_ptr<FakeRtcPeer>> peers;
  std::shared_ptr<IVideoEncoderFactory> encoderFactory;
};

}  // namespace tessaran
