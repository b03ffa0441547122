/*
 * Runs the sending end of a connection: it answers a remote offer, adopts the data channels the
 * viewer opens, and feeds captured pixel buffers into a video source. Control calls such as
 * start(), setSenderLimits() and close() change the connection, while push() carries each frame
 * through conversion, format adaptation and hand-over. frameMutex_ is where the two meet: it
 * guards the frame rate limit, the last adapted format and the conversion pool. The video source
 * is made once in the constructor and outlives each connection, so start() only puts a new track
 * on it. The bitrate cap reaches the sender, the bandwidth estimate and the SDP answer.
 */
#include "webrtc/webrtc_stream_session.h"

#include <limits>
#include <stdexcept>

#include "base/clock/clock.h"
#include "platform/imaging/pixel_operations.h"
#include "telemetry/streaming_sample.h"
#include "telemetry/telemetry_engine.h"
#include "webrtc/codec_policy.h"
#include "webrtc/codec_preferences.h"
#include "webrtc/default_video_encoder_factory.h"
#include "webrtc/peer_connection_support.h"
#include "webrtc/sdp_codec_rewrite.h"

namespace tessaran {

// A tenth of the cap, held between 150'000 and 1'500'000: a cap of 8'000'000 gives 800'000, and
// 20'000'000 gives 1'500'000. The steps meet without a jump, since a tenth of 15'000'000 is
// already the upper bound.
std::int64_t minimumBitrateBps(std::int64_t maxBitrateBps) {
  if (maxBitrateBps >= 15'000'000) return 1'500'000;
  if (maxBitrateBps >= 1'500'000) return maxBitrateBps / 10;
  return 150'000;
}

WebRTCStreamSession::Configuration WebRTCStreamSession::Configuration::withIceServerURLs(
    const std::vector<std::string>& urls, std::optional<std::int64_t> maxBitrateBps,
    std::optional<std::int64_t> maxFramerate, WebRTCDegradationPreference degradationPreference) {
  Configuration configuration;
  for (const auto& url : urls) configuration.iceServers.push_back(ICEServer{.urls = {url}});
  configuration.maxBitrateBps = maxBitrateBps;
  configuration.maxFramerate = maxFramerate;
  configuration.degradationPreference = degradationPreference;
  return configuration;
}

std::shared_ptr<WebRTCStreamSession> WebRTCStreamSession::create(asio::any_io_executor mainExecutor,
                                                                 RtcPeerFactoryMaker makePeerFactory,
                                                                 std::shared_ptr<IVideoEncoderFactory> encoderFactory) {
  return create(std::move(mainExecutor), std::move(makePeerFactory), std::move(encoderFactory), Limits{});
}

std::shared_ptr<WebRTCStreamSession> WebRTCStreamSession::create(asio::any_io_executor mainExecutor,
                                                                 RtcPeerFactoryMaker makePeerFactory,
                                                                 std::shared_ptr<IVideoEncoderFactory> encoderFactory,
                                                                 Limits limits) {
  return std::shared_ptr<WebRTCStreamSession>(
      new WebRTCStreamSession(std::move(mainExecutor), std::move(makePeerFactory), std::move(encoderFactory), limits));
}

WebRTCStreamSession::WebRTCStreamSession(asio::any_io_executor mainExecutor, RtcPeerFactoryMaker makePeerFactory,
                                         std::shared_ptr<IVideoEncoderFactory> encoderFactory, Limits limits)
    : WebRTCPeerEndpoint(limits.maxPendingRemoteCandidates),
      mainExecutor_(std::move(mainExecutor)),
      encoderFactory_(std::move(encoderFactory)) {
  // A null encoder factory means the default one, and it must be in place before the maker
  // receives it.
  if (!encoderFactory_) encoderFactory_ = std::make_shared<DefaultVideoEncoderFactory>();
  if (makePeerFactory) factory_ = makePeerFactory(encoderFactory_);
  if (!factory_) throw std::invalid_argument("WebRTCStreamSession needs a peer factory");
  // Made once and left alone by close(), so push() can ask it whether anything is sending even
  // when there is no connection.
  videoSource_ = factory_->videoSource();

  // The preferred codec goes only to the default factory: a factory of our own
  // (the screen-content one) decides for itself.
  const auto supported = factory_->defaultEncoderCodecs();
  preferredCodecNames_ = resolvePreferredCodecNames(supported, isHardwareCodecEnabled());
  if (auto* defaultFactory = dynamic_cast<DefaultVideoEncoderFactory*>(encoderFactory_.get())) {
    if (auto codec = preferredEncoderCodec(preferredCodecNames_, supported)) defaultFactory->setPreferredCodec(*codec);
  }
}

WebRTCStreamSession::~WebRTCStreamSession() {
  // The owner closes; a session dropped without it still ends its connection.
  if (peerConnection_) peerConnection_->close();
}

// ---- Connection

void WebRTCStreamSession::start(const Configuration& configuration) {
  // A second start replaces the first connection; closing it first keeps its
  // channels and events from mixing with the new one's.
  if (peerConnection_) close();
  forgetRemoteCandidates();

  RtcPeerConfiguration peerConfiguration;
  applyPeerConnectionDefaults(peerConfiguration.defaults);
  peerConfiguration.iceServers = acceptedIceServers(*factory_, configuration.iceServers);
  peerConfiguration.iceLocalAddresses = configuration.iceLocalAddresses;

  auto peer = factory_->createPeer(peerConfiguration, RtcMediaConstraints{}, peerEvents(weak_from_this()), mainExecutor_);
  // Unlike the viewer client, which stays without a peer, the host reports the failure to the
  // caller of start().
  if (!peer) throw WebRTCError(WebRTCError::Case::missingConnection);
  peerConnection_ = peer;

  videoTrack_ = factory_->videoTrack(videoSource_, "video");
  auto sender = peer->addTrack(videoTrack_, {"stream"});
  if (!sender) throw WebRTCError(WebRTCError::Case::missingConnection);

  // addTrack() returns a sender and not its transceiver, so the transceiver is found by comparing
  // sender ids. The codec order has to be set on it before the answer is created in order to count
  // in that negotiation.
  for (const auto& transceiver : peer->transceivers()) {
    auto transceiverSender = transceiver->sender();
    if (transceiverSender && transceiverSender->senderId() == sender->senderId()) {
      applySenderCodecPreferences(*transceiver);
      break;
    }
  }

  // Must be set before the next call, which does nothing without a sender.
  videoSender_ = sender;
  applySenderParameters(configuration.maxBitrateBps, configuration.maxFramerate, configuration.degradationPreference);
  currentMaxBitrateBps_ = configuration.maxBitrateBps;
  // push() reads the frame rate under this lock. The bitrate cap above is not used on the frame
  // path and needs none.
  std::lock_guard lock(frameMutex_);
  currentMaxFramerate_ = configuration.maxFramerate;
}

void WebRTCStreamSession::applySenderCodecPreferences(RtcRtpTransceiver& transceiver) {
  // Same rule as on the viewer's side, but ordered from the sender capabilities. With hardware
  // codecs disabled or nothing to order, the transceiver is left as it is.
  if (!isHardwareCodecEnabled()) return;
  auto ordered = orderedCodecCapabilities(factory_->senderVideoCapabilities(), preferredCodecNames_);
  if (ordered.empty()) return;
  // A refusal leaves the transceiver's own order.
  transceiver.setCodecPreferences(ordered);
}

// Applies the offer, creates the answer, rewrites its codecs, sets it locally and returns the same
// text. The peer is held in a local, so all steps address the connection that was current at the
// start even if close() runs between them.
asio::awaitable<std::string> WebRTCStreamSession::handleRemoteOffer(std::string sdp) {
  auto self = shared_from_this();
  auto peer = peerConnection_;
  if (!peer) throw WebRTCError(WebRTCError::Case::missingConnection);
  // GCC12-COAWAIT: the description and the constraints would be destroyed twice as temporaries.
  auto applying = applyRemoteDescription(peer, RtcSessionDescription{RtcSdpType::offer, std::move(sdp)});
  co_await std::move(applying);

  auto answering = peer->createAnswer(RtcMediaConstraints{});
  auto answer = co_await std::move(answering);
  // The cap is read after the waits, so a setSenderLimits() call made while the answer was being
  // created still shapes its text.
  RtcSessionDescription local{RtcSdpType::answer, rewriteVideoCodecs(answer.sdp, preferredCodecNames_,
                                                                     isHardwareCodecOnly(), currentMaxBitrateBps_)};
  auto setting = peer->setLocalDescription(local);
  co_await std::move(setting);
  co_return local.sdp;
}

asio::awaitable<void> WebRTCStreamSession::setRemoteDescription(RtcSdpType type, std::string sdp) {
  auto self = shared_from_this();
  auto peer = peerConnection_;
  if (!peer) throw WebRTCError(WebRTCError::Case::missingConnection);
  // GCC12-COAWAIT: the description would be destroyed twice as a temporary.
  auto applying = applyRemoteDescription(peer, RtcSessionDescription{type, std::move(sdp)});
  co_await std::move(applying);
}

asio::awaitable<void> WebRTCStreamSession::addRemoteCandidate(std::string sdp, std::int64_t sdpMLineIndex,
                                                              std::optional<std::string> sdpMid) {
  auto candidate = makeRemoteCandidate(std::move(sdp), sdpMLineIndex, std::move(sdpMid));
  return addOrKeepRemoteCandidate(std::move(candidate));
}

void WebRTCStreamSession::adoptRemoteDataChannel(std::shared_ptr<RtcDataChannel> channel) {
  const auto label = channel->label();
  if (label == kControlFastChannelLabel) {
    fastDataChannel_ = std::move(channel);
  } else if (label == kSignalingV2ChannelLabel) {
    // The viewer opens this channel, so it may arrive already open, and then it is attached here.
    // Otherwise the open event attaches it through handleDataChannelState().
    signalingV2Channel_ = std::move(channel);
    attachSignalingV2IfOpen(*signalingV2_, signalingV2Channel_);
  } else {
    reliableDataChannel_ = std::move(channel);
  }
}

// Ends the connection but leaves the session ready for another start(). The sender limits stay,
// and so does the last adapted format, which still describes the surviving video source.
void WebRTCStreamSession::close() {
  closeDataChannels();
  videoTrack_.reset();
  videoSender_.reset();
  {
    // push() may be converting a frame with this pool at the moment, so the pool is released under
    // the lock. With the stored sizes empty, the next frame that needs conversion builds a new
    // one.
    std::lock_guard lock(frameMutex_);
    nativeVideoPixelBufferPool_.reset();
    nativeVideoPixelBufferPoolWidth_.reset();
    nativeVideoPixelBufferPoolHeight_.reset();
    didLogNativeVideoConversionFailure_ = false;
  }
  // peerConnection_ is already empty while the peer closes, so a remote description still being
  // applied sees a different connection and stops.
  if (auto peer = std::move(peerConnection_)) peer->close();
  peerConnection_.reset();
  forgetRemoteCandidates();
}

// ---- Media

void WebRTCStreamSession::applySenderParameters(std::optional<std::int64_t> maxBitrateBps,
                                                std::optional<std::int64_t> maxFramerate,
                                                std::optional<WebRTCDegradationPreference> degradationPreference) {
  // Reads the sender's parameters, changes the first encoding and writes them back. An absent
  // argument leaves the value the sender reported, which lets requestKeyframe() pass no
  // degradation preference.
  if (!videoSender_) return;
  auto parameters = videoSender_->parameters();
  if (parameters.encodings.empty()) return;
  auto encoding = parameters.encodings.front();
  if (maxBitrateBps) {
    encoding.maxBitrateBps = *maxBitrateBps;
    // The floor moves with the cap, so lowering the cap lowers the floor as well.
    encoding.minBitrateBps = minimumBitrateBps(*maxBitrateBps);
  }
  if (maxFramerate) encoding.maxFramerate = static_cast<double>(*maxFramerate);
  encoding.scaleResolutionDownBy = 1.0;
  encoding.bitratePriority = 2.0;
  encoding.networkPriority = 3;
  if (degradationPreference) parameters.degradationPreference = degradationPreferenceNumber(*degradationPreference);
  // The list is replaced by this single encoding; further ones the sender reported are dropped.
  parameters.encodings = {encoding};
  videoSender_->setParameters(parameters);
  if (peerConnection_ && maxBitrateBps) {
    // The estimate gets the same floor as the encoding. A cap of 8'000'000 passes 800'000,
    // 8'000'000 and 8'000'000.
    peerConnection_->setBweBitrates(minimumBitrateBps(*maxBitrateBps), *maxBitrateBps, *maxBitrateBps);
  }
}

// Reads currentMaxFramerate_ without locking, so callers must already hold frameMutex_, as both
// do. No limit gives 60, and zero or a negative limit gives 1.
std::int64_t WebRTCStreamSession::outputFramerate() const {
  // The source takes 32-bit values; a rate beyond that is as good as unlimited.
  const std::int64_t fps = currentMaxFramerate_.value_or(60);
  if (fps < 1) return 1;
  return std::min<std::int64_t>(fps, std::numeric_limits<std::int32_t>::max());
}

void WebRTCStreamSession::setSenderLimits(std::optional<std::int64_t> maxBitrateBps,
                                          std::optional<std::int64_t> maxFramerate,
                                          std::optional<WebRTCDegradationPreference> degradationPreference) {
  // Stored even without a connection. An absent value clears the stored cap, and the next answer
  // is then rewritten without one.
  currentMaxBitrateBps_ = maxBitrateBps;
  {
    std::lock_guard lock(frameMutex_);
    currentMaxFramerate_ = maxFramerate;
    // Before the first adapted frame there is no size to send along, so the new rate waits for
    // push(). Afterwards the source is told at once, without waiting for another frame.
    if (lastAdaptedOutputWidth_ && lastAdaptedOutputHeight_) {
      const auto fps = outputFramerate();
      videoSource_->adaptOutputFormat(static_cast<std::int32_t>(*lastAdaptedOutputWidth_),
                                      static_cast<std::int32_t>(*lastAdaptedOutputHeight_),
                                      static_cast<std::int32_t>(fps));
      // Recorded so the next push() of the same size does not adapt the source a second time.
      lastAdaptedOutputFps_ = fps;
    }
  }
  if (videoSender_) applySenderParameters(maxBitrateBps, maxFramerate, degradationPreference);
}

void WebRTCStreamSession::requestKeyframe() {
  // Without a track, before start() or after close(), there is nothing to request.
  if (!videoTrack_) return;
  // Re-enabling the track makes its next frame a key frame.
  videoTrack_->setIsEnabled(false);
  videoTrack_->setIsEnabled(true);
  // Applies the current limits to the sender again. The locking getter is used because this method
  // does not hold frameMutex_.
  applySenderParameters(currentMaxBitrateBps_, currentMaxFramerate(), std::nullopt);
}

// Needs frameMutex_ held. The source is told when the width, height or rate differs from the last
// one sent: frames of 1920x1080 at 60 adapt it once, and a change of the limit to 30 adapts it
// again.
void WebRTCStreamSession::adaptOutputFormatIfNeeded(std::int64_t width, std::int64_t height) {
  const auto fps = outputFramerate();
  if (lastAdaptedOutputWidth_ == width && lastAdaptedOutputHeight_ == height && lastAdaptedOutputFps_ == fps) return;
  videoSource_->adaptOutputFormat(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                                  static_cast<std::int32_t>(fps));
  lastAdaptedOutputWidth_ = width;
  lastAdaptedOutputHeight_ = height;
  lastAdaptedOutputFps_ = fps;
}

// Needs frameMutex_ held, for the pool and the failure flag. Returns a buffer in the native
// format, or the original when no pool or buffer is available or the conversion fails, so the
// frame is still sent.
PixelBufferRef WebRTCStreamSession::convertForNativeVideo(const PixelBufferRef& pixelBuffer) {
  if (pixelBuffer->format() == PixelFormat::nv12VideoRange) return pixelBuffer;
  // NV12 sides are even: an odd side loses its last row or column.
  const std::int64_t width = pixelBuffer->width() & ~1;
  const std::int64_t height = pixelBuffer->height() & ~1;
  // An empty stored size differs from any number, so the first frame to convert, and the first one
  // after close(), also builds a pool.
  if (nativeVideoPixelBufferPoolWidth_ != width || nativeVideoPixelBufferPoolHeight_ != height) {
    // The size is kept even when the pool fails, so a failed size is tried again only after a change.
    nativeVideoPixelBufferPool_ = PixelBufferPool::create({width, height}, PixelFormat::nv12VideoRange);
    nativeVideoPixelBufferPoolWidth_ = width;
    nativeVideoPixelBufferPoolHeight_ = height;
  }
  std::shared_ptr<PixelBuffer> converted;
  if (nativeVideoPixelBufferPool_) converted = nativeVideoPixelBufferPool_->makeBuffer();
  if (!converted || !convertToNV12(*pixelBuffer, *converted)) {
    // The flag is the one trace of the failure and stays set until close().
    didLogNativeVideoConversionFailure_ = true;
    return pixelBuffer;
  }
  return converted;
}

std::optional<std::int64_t> WebRTCStreamSession::currentMaxFramerate() const {
  std::lock_guard lock(frameMutex_);
  return currentMaxFramerate_;
}

// Locked, like the getters beside it, because push() may be changing the value on another thread.
std::optional<std::int64_t> WebRTCStreamSession::lastAdaptedOutputWidth() const {
  std::lock_guard lock(frameMutex_);
  return lastAdaptedOutputWidth_;
}

std::optional<std::int64_t> WebRTCStreamSession::lastAdaptedOutputHeight() const {
  std::lock_guard lock(frameMutex_);
  return lastAdaptedOutputHeight_;
}

std::optional<std::int64_t> WebRTCStreamSession::lastAdaptedOutputFps() const {
  std::lock_guard lock(frameMutex_);
  return lastAdaptedOutputFps_;
}

bool WebRTCStreamSession::didLogNativeVideoConversionFailure() const {
  std::lock_guard lock(frameMutex_);
  return didLogNativeVideoConversionFailure_;
}

void WebRTCStreamSession::push(PixelBufferRef pixelBuffer, RtcVideoRotation rotation, std::int64_t timestampNs) {
  if (!pixelBuffer) return;
  // Before an answer is in place, after an offer failed and after close
  // nothing encodes: the frame is not even converted.
  if (!videoSource_->isSending()) return;
  // Held to the hand-over: a change of the sender's rate on the main
  // executor lands between two frames, never inside one.
  std::lock_guard lock(frameMutex_);
  // With hardware codecs disabled the buffer is handed on in the format it came in.
  auto frame = isHardwareCodecEnabled() ? convertForNativeVideo(pixelBuffer) : pixelBuffer;
  // Uses the size of the converted frame, not of the input: a 1367x769 buffer is announced as
  // 1366x768. It has to come before captureFrame(), so that the source already has the format when
  // the frame arrives, and before the buffer is moved away.
  adaptOutputFormatIfNeeded(frame->width(), frame->height());
  // Taken after conversion and adaptation, so the measured latency covers the captureFrame() call
  // alone.
  const auto handedAt = UptimeClock::now();
  videoSource_->captureFrame(RtcVideoFrame{.buffer = std::move(frame), .rotation = rotation, .timeStampNs = timestampNs});
  const auto handedOver = UptimeClock::now();
  if (telemetry) {
    const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(handedOver - handedAt).count();
    // The timestamp and the latency are measured; the other fields are constants, since this point
    // knows nothing of the encoder's output. The latency is held at zero or above because a
    // negative value would become huge in the unsigned field.
    telemetry->recordDetached(EncodeSample{.timestamp = handedOver.time_since_epoch().count(),
                                           .encodeLatencyNs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, latency)),
                                           .qp = 0,
                                           .frameType = FrameType::p,
                                           .bitsOut = 0,
                                           .encoderMode = "webrtc-source-push",
                                           .layer = 0});
  }
}

}  // namespace tessaran
