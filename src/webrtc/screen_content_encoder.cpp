/*
 * Encodes HEVC through a VideoToolbox session and hands the result to the peer layer as Annex B
 * images. encode() queues a frame's timestamps and passes its pixels to the session; the session's
 * output comes back through handleOutput(), which matches it to the queued entry by presentation
 * timestamp, converts it and calls the callback. One mutex guards the session, settings, callback
 * and queue, and is released before frames go to the session or images to the callback.
 * startEncode() must succeed before frames are accepted. The factory picks this encoder for HEVC
 * names and the default factory for the rest.
 */
#include "webrtc/screen_content_encoder.h"

#include <algorithm>
#include <chrono>

#include "base/clock/clock.h"
#include "base/unicode/unicode.h"
#include "telemetry/streaming_sample.h"
#include "telemetry/telemetry_engine.h"
#include "webrtc/hvcc_to_annexb.h"

namespace tessaran {
namespace {

std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isHevcName(const std::string& name) {
  const auto upper = unicode::asciiUppercased(name);
  return upper == "H265" || upper == "HEVC";
}

// The encoder is shared with its session's output handler (held weakly
// there); the peer layer owns it through this handle.
class ScreenContentEncoderHandle : public IVideoEncoder {
 public:
  explicit ScreenContentEncoderHandle(std::shared_ptr<ScreenContentEncoder> encoder) : encoder_(std::move(encoder)) {}
  // Releases explicitly, because an output handler that has locked its weak pointer can keep the
  // encoder alive a little longer than this handle.
  ~ScreenContentEncoderHandle() override { encoder_->releaseEncoder(); }
  void setCallback(Callback callback) override { encoder_->setCallback(std::move(callback)); }
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override {
    return encoder_->startEncode(settings, numberOfCores);
  }
  int encode(const RtcVideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) override {
    return encoder_->encode(frame, frameTypes);
  }
  int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) override {
    return encoder_->setBitrate(bitrateKbps, framerate);
  }
  int releaseEncoder() override { return encoder_->releaseEncoder(); }
  std::string implementationName() const override { return encoder_->implementationName(); }
  int resolutionAlignment() const override { return encoder_->resolutionAlignment(); }

 private:
  std::shared_ptr<ScreenContentEncoder> encoder_;
};

}  // namespace

std::shared_ptr<ScreenContentEncoder> ScreenContentEncoder::create(std::shared_ptr<TelemetryEngine> telemetry,
                                                                   SessionMaker makeSession) {
  if (!makeSession) {
    makeSession = [](VideoToolboxHEVCSession::Configuration configuration,
                     VideoToolboxHEVCSession::OutputCallback outputCallback) {
      return std::make_shared<VideoToolboxHEVCSession>(configuration, std::move(outputCallback));
    };
  }
  // The encoder has to be owned by a shared_ptr from the start: startEncode() takes
  // weak_from_this(), which would be empty otherwise and every output would be ignored.
  return std::shared_ptr<ScreenContentEncoder>(new ScreenContentEncoder(std::move(telemetry), std::move(makeSession)));
}

ScreenContentEncoder::ScreenContentEncoder(std::shared_ptr<TelemetryEngine> telemetry, SessionMaker makeSession)
    : telemetry_(std::move(telemetry)), makeSession_(std::move(makeSession)) {}

void ScreenContentEncoder::setCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

int ScreenContentEncoder::startEncode(const VideoEncoderSettings& settings, int /*numberOfCores*/) {
  std::lock_guard lock(mutex_);
  currentSettings_ = settings;
  // The old session stays in place (invalidated) until a new one replaces it.
  if (hevcSession_) hevcSession_->invalidate();
  // The start bitrate has a floor of 200 kbit/s: 150 gives 200'000 bit/s, 201 gives 201'000. The
  // key frame interval grows with the frame rate, so 60 fps gives 600.
  VideoToolboxHEVCSession::Configuration configuration{
      .width = settings.width,
      .height = settings.height,
      .fps = settings.maxFramerate,
      .maxBitrateBps = settings.startBitrateKbps < 201 ? 200'000 : settings.startBitrateKbps * 1000,
      .maxKeyframeInterval = std::int64_t{settings.maxFramerate} * 10,
      .qpCap = 38,
      .enableLTR = true};
  // The encoder owns the session and the session's handler refers back to the encoder; a strong
  // pointer here would close the circle and neither would be freed.
  std::weak_ptr<ScreenContentEncoder> weak = weak_from_this();
  auto session = makeSession_(configuration, [weak](VideoToolboxHEVCSession::Output output, std::int64_t pts) {
    if (auto self = weak.lock()) self->handleOutput(std::move(output), pts);
  });
  try {
    if (!session) return -1;
    session->start();
  } catch (const VideoToolboxHEVCSession::SessionError&) {
    return -1;
  }
  hevcSession_ = std::move(session);
  return 0;
}

int ScreenContentEncoder::encode(const RtcVideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) {
  if (!frame.buffer) return -1;
  const bool keyframeRequested =
      std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::key) != frameTypes.end();
  const PendingFrame pending{.presentationTimestampNs = frame.timeStampNs,
                             .timestampRtp = frame.timeStamp,
                             .captureTimeMs = frame.timeStampNs / 1'000'000,
                             .rotation = frame.rotation,
                             .encodeStartMs = wallClockMs()};
  std::shared_ptr<VideoToolboxHEVCSession> session;
  {
    std::lock_guard lock(mutex_);
    if (!hevcSession_) return -1;
    // At the bound a delta frame is skipped and still reported as success, so a slow session does
    // not look like a broken encoder. A requested key frame goes in regardless, so the queue can
    // grow past kMaxPendingFrames.
    if (!keyframeRequested && pendingFrames_.size() >= kMaxPendingFrames) return 0;
    // Queued before the session sees the frame: its output may arrive before encode() returns, and
    // handleOutput() drops an output that has no entry.
    pendingFrames_.push_back(pending);
    // The copy lets the session be called without the mutex, which handleOutput() also takes, and
    // keeps the session alive if releaseEncoder() runs meanwhile.
    session = hevcSession_;
  }
  try {
    session->encode(frame.buffer, frame.timeStampNs, keyframeRequested);
  } catch (const VideoToolboxHEVCSession::SessionError&) {
    std::lock_guard lock(mutex_);
    // Looked up again by timestamp, since the queue may have changed while the mutex was free.
    // Just this entry goes; older frames may still produce output.
    auto found = std::find_if(pendingFrames_.begin(), pendingFrames_.end(), [&](const PendingFrame& entry) {
      return entry.presentationTimestampNs == pending.presentationTimestampNs;
    });
    if (found != pendingFrames_.end()) pendingFrames_.erase(found);
    return -1;
  }
  return 0;
}

int ScreenContentEncoder::setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) {
  std::lock_guard lock(mutex_);
  // Widened before multiplying: above 4'294'967 kbit/s the product no longer fits 32 bits. Without
  // a session the new rates are not kept.
  if (hevcSession_) hevcSession_->updateRates(std::int64_t{bitrateKbps} * 1000, framerate);
  return 0;
}

int ScreenContentEncoder::releaseEncoder() {
  std::lock_guard lock(mutex_);
  // Invalidated as well as reset, because a running encode() may hold its own pointer to the
  // session. Clearing the queue makes late outputs find no entry. A second release, as from the
  // handle's destructor, does no harm.
  if (hevcSession_) hevcSession_->invalidate();
  hevcSession_.reset();
  pendingFrames_.clear();
  return 0;
}

// Takes the entry for this timestamp and discards those queued before it. With 100, 200 and 300
// queued, 200 returns its entry and leaves 300; 250 returns nothing and also leaves 300. The
// caller holds the mutex.
std::optional<ScreenContentEncoder::PendingFrame> ScreenContentEncoder::retireThrough(
    std::int64_t presentationTimestampNs) {
  auto found = std::find_if(pendingFrames_.begin(), pendingFrames_.end(), [&](const PendingFrame& entry) {
    return entry.presentationTimestampNs == presentationTimestampNs;
  });
  if (found == pendingFrames_.end()) {
    // No entry of its own: the older ones can no longer come back either.
    std::erase_if(pendingFrames_, [&](const PendingFrame& entry) {
      return entry.presentationTimestampNs < presentationTimestampNs;
    });
    return std::nullopt;
  }
  PendingFrame entry = *found;
  pendingFrames_.erase(pendingFrames_.begin(), found + 1);
  return entry;
}

void ScreenContentEncoder::handleOutput(VideoToolboxHEVCSession::Output output, std::int64_t presentationTimestampNs) {
  auto* frame = std::get_if<VideoToolboxHEVCSession::EncodedFrame>(&output);
  std::optional<std::vector<std::uint8_t>> annexB;
  // Converted before the mutex is taken, so encode() does not wait for the copying of the
  // bitstream.
  if (frame) annexB = HVCCToAnnexB::annexB(frame->sampleBuffer, frame->isKeyframe);
  if (!frame || !annexB || annexB->empty()) {
    // A failed output, or one that converts to nothing, retires its frame.
    std::lock_guard lock(mutex_);
    // Without this, failed frames would stay queued until the bound was reached and delta frames
    // were skipped.
    retireThrough(presentationTimestampNs);
    return;
  }

  Callback callback;
  std::optional<PendingFrame> pending;
  std::optional<VideoEncoderSettings> settings;
  {
    std::lock_guard lock(mutex_);
    // Copied so that it runs after the mutex is released; a callback that calls back into the
    // encoder would otherwise block on it.
    callback = callback_;
    pending = retireThrough(presentationTimestampNs);
    settings = currentSettings_;
  }
  // An output with no frame of its own (it came after a later frame's
  // output, or after a release) has no timestamps to carry, and a frame
  // later than it has gone out already: it is dropped.
  if (!pending) return;
  const PendingFrame& entry = *pending;
  EncodedImage image;
  image.buffer = std::move(*annexB);
  // The size comes from the latest startEncode() settings, not from the encoded frame.
  image.encodedWidth = settings ? settings->width : 0;
  image.encodedHeight = settings ? settings->height : 0;
  image.frameType = frame->isKeyframe ? VideoFrameType::key : VideoFrameType::delta;
  image.contentType = VideoContentType::screenshare;
  image.rotation = entry.rotation;
  image.timeStamp = entry.timestampRtp;
  image.captureTimeMs = entry.captureTimeMs;
  image.encodeStartMs = entry.encodeStartMs;
  image.encodeFinishMs = wallClockMs();

  if (telemetry_) {
    // The wall clock can be set back between the two readings. A difference of -5 ms counts as 0;
    // cast to unsigned it would become an enormous latency. 12 ms is recorded as 12'000'000 ns.
    const std::int64_t latencyMs = std::max<std::int64_t>(0, image.encodeFinishMs - image.encodeStartMs);
    telemetry_->recordDetached(EncodeSample{.timestamp = UptimeClock::now().time_since_epoch().count(),
                                            .encodeLatencyNs = static_cast<std::uint64_t>(latencyMs) * 1'000'000,
                                            .qp = 0,
                                            .frameType = frame->isKeyframe ? FrameType::idr : FrameType::p,
                                            .bitsOut = frame->bitsOut,
                                            .encoderMode = "screen-content",
                                            .layer = 0});
  }
  if (callback) callback(image, CodecSpecificInfo{.codecName = "H265"});
}

std::vector<ScreenContentEncoder::PendingFrame> ScreenContentEncoder::pendingFrames() const {
  std::lock_guard lock(mutex_);
  // A snapshot: the caller can walk it while frames are still being queued and retired.
  return {pendingFrames_.begin(), pendingFrames_.end()};
}

std::shared_ptr<VideoToolboxHEVCSession> ScreenContentEncoder::hevcSession() const {
  std::lock_guard lock(mutex_);
  return hevcSession_;
}

ScreenContentEncoderFactory::ScreenContentEncoderFactory(std::shared_ptr<TelemetryEngine> telemetry)
    : fallback_(std::make_shared<DefaultVideoEncoderFactory>()), telemetry_(std::move(telemetry)) {}

std::vector<RtcVideoCodecInfo> ScreenContentEncoderFactory::supportedCodecs() const {
  auto codecs = fallback_->supportedCodecs();
  // Without hardware support the HEVC entries leave the list, whichever of the two names they
  // carry; the other codecs keep their order.
  if (!VideoToolboxHEVCSession::isHardwareHEVCSupported(16, 16)) {
    std::erase_if(codecs, [](const RtcVideoCodecInfo& codec) { return isHevcName(codec.name); });
  }
  return codecs;
}

std::unique_ptr<IVideoEncoder> ScreenContentEncoderFactory::createEncoder(const RtcVideoCodecInfo& codec) {
  // The name is compared without regard to case, so "h265" and "HEVC" both lead here.
  if (isHevcName(codec.name)) return std::make_unique<ScreenContentEncoderHandle>(ScreenContentEncoder::create(telemetry_));
  return fallback_->createEncoder(codec);
}

}  // namespace tessaran
