/*
 * Compresses pictures with libx265 and packs each result as a length-prefixed HEVC sample with its
 * parameter sets alongside. start() opens the encoder from the configuration, encode() takes its
 * own reference to it and deliver() does the work, handing the output to the callback. Two locks
 * are involved: the session's guards the reference and the properties, the compressor's guards the
 * encoder, and where both are held the session's is taken first.
 */
#include "webrtc/video_toolbox_hevc_session.h"

#include <algorithm>

#include "webrtc/i420_buffer.h"
#include "webrtc/libx265_encoder.h"

namespace tessaran {
namespace {

// The one status for failures that have no code of their own; sessionInvalid carries 0 instead.
constexpr std::int32_t kFailureStatus = -1;
constexpr int kEncoderThreads = 2;
// libx265's smallest picture is one coding tree unit (32 × 32 at the preset used).
constexpr std::int64_t kSmallestSide = 32;

const char* caseName(VideoToolboxHEVCSessionErrorCase errorCase) {
  switch (errorCase) {
    case VideoToolboxHEVCSessionErrorCase::createSessionFailed:
      return "createSessionFailed";
    case VideoToolboxHEVCSessionErrorCase::prepareToEncodeFailed:
      return "prepareToEncodeFailed";
    case VideoToolboxHEVCSessionErrorCase::encodeFailed:
      return "encodeFailed";
    case VideoToolboxHEVCSessionErrorCase::sessionInvalid:
      return "sessionInvalid";
  }
  return "unknown";
}

// HEVC NAL unit types: 32 is the VPS, 33 the SPS and 34 the PPS.
bool isParameterSet(int nalType) { return nalType >= 32 && nalType <= 34; }

// Writes the length as four bytes, most significant first, to match the nalUnitHeaderLength of 4
// that deliver() declares. A NAL unit of 300 bytes starts with 00 00 01 2C.
void appendLengthPrefixed(std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& nal) {
  const auto length = static_cast<std::uint32_t>(nal.size());
  data.push_back(static_cast<std::uint8_t>(length >> 24));
  data.push_back(static_cast<std::uint8_t>(length >> 16));
  data.push_back(static_cast<std::uint8_t>(length >> 8));
  data.push_back(static_cast<std::uint8_t>(length));
  data.insert(data.end(), nal.begin(), nal.end());
}

}  // namespace

VideoToolboxHEVCSession::SessionError::SessionError(Case errorCase, std::int32_t status)
    : TypedError(errorCase, caseName(errorCase)), status_(status) {}

// The running encoder. Its own lock serialises libx265, which is not
// thread-safe; it is never held while the output callback runs.
struct VideoToolboxHEVCSession::Compressor {
  std::mutex mutex;
  LibX265Encoder encoder;
  I420Buffer picture;
  std::vector<std::vector<std::uint8_t>> parameterSets;  // the latest VPS, SPS, PPS
};

VideoToolboxHEVCSession::VideoToolboxHEVCSession(Configuration configuration, OutputCallback outputCallback)
    : configuration_(configuration), outputCallback_(std::move(outputCallback)) {}

// In a destructor the virtual call reaches this class's invalidate(), not an override.
VideoToolboxHEVCSession::~VideoToolboxHEVCSession() { invalidate(); }

void VideoToolboxHEVCSession::start() {
  std::lock_guard lock(mutex_);
  if (session_) return;
  // The limit is in bytes while the rate is in bits, so a quarter of the rate allows twice the
  // average: 8,000,000 bit/s gives 2,000,000 bytes per second, which open() receives as a maximum
  // of 16,000,000 bit/s.
  Properties properties{.expectedFrameRate = configuration_.fps,
                        .maxKeyFrameInterval = configuration_.maxKeyframeInterval,
                        .averageBitRate = configuration_.maxBitrateBps,
                        .dataRateLimitBytes = configuration_.maxBitrateBps / 4,
                        .dataRateLimitSeconds = 1,
                        .maxAllowedFrameQP = configuration_.qpCap,
                        .maxFrameDelayCount = 0};
  auto compressor = std::make_shared<Compressor>();
  // The clamps keep the narrowing to int within range. They apply to the encoder's settings only:
  // properties() still reports the configured values, so an fps of 0 opens at 1 and is reported as
  // 0.
  const bool opened = compressor->encoder.open(LibX265Encoder::Settings{
      .width = static_cast<int>(std::clamp<std::int64_t>(configuration_.width, 0, PixelBuffer::kMaxSide)),
      .height = static_cast<int>(std::clamp<std::int64_t>(configuration_.height, 0, PixelBuffer::kMaxSide)),
      .fps = static_cast<int>(std::clamp<std::int64_t>(configuration_.fps, 1, 240)),
      .bitrateBps = properties.averageBitRate,
      .maxRateBps = properties.dataRateLimitBytes * 8 / properties.dataRateLimitSeconds,
      .maxKeyframeInterval = properties.maxKeyFrameInterval,
      .qpMax = static_cast<int>(std::clamp<std::int64_t>(properties.maxAllowedFrameQP, 0, 51)),
      .threads = kEncoderThreads});
  if (!opened) throw SessionError(SessionError::Case::createSessionFailed, kFailureStatus);
  // Both members are set only after the encoder has opened, so a failed start() leaves them as
  // they were and can be tried again.
  session_ = std::move(compressor);
  properties_ = properties;
}

void VideoToolboxHEVCSession::encode(PixelBufferRef pixelBuffer, std::int64_t presentationTimeNs, bool forceKeyframe) {
  // The copy keeps the compressor alive if invalidate() runs meanwhile, and lets the session's
  // lock go before the slow part.
  std::shared_ptr<Compressor> session;
  {
    std::lock_guard lock(mutex_);
    session = session_;
  }
  if (!session) throw SessionError(SessionError::Case::sessionInvalid, 0);
  if (!pixelBuffer) throw SessionError(SessionError::Case::encodeFailed, kFailureStatus);
  deliver(*session, std::move(pixelBuffer), presentationTimeNs, forceKeyframe);
}

// Failures take two routes: a picture that cannot be used throws to the caller without reaching
// the callback, while a failure inside the encoder goes to the callback as a SessionError and
// encode() returns normally.
void VideoToolboxHEVCSession::deliver(Compressor& compressor, PixelBufferRef pixelBuffer,
                                      std::int64_t presentationTimeNs, bool forceKeyframe) {
  // Filled under the lock and delivered after it. The mutex is not recursive, so a callback that
  // called encode() or updateRates() would deadlock if the lock were still held.
  std::optional<Output> output;
  {
    std::lock_guard lock(compressor.mutex);
    // Chroma is stored at half size in both directions, so sides are compared rounded down to
    // even: a configuration of 591 x 1279 expects a picture of 590 x 1278.
    if (!compressor.picture.assign(*pixelBuffer) || compressor.picture.width() != (configuration_.width & ~1) ||
        compressor.picture.height() != (configuration_.height & ~1)) {
      throw SessionError(SessionError::Case::encodeFailed, kFailureStatus);
    }
    auto unit = compressor.encoder.encode(compressor.picture, presentationTimeNs, forceKeyframe);
    if (!unit) {
      output.emplace(SessionError(SessionError::Case::encodeFailed, kFailureStatus));
    } else if (!unit->nalUnits.empty()) {
      EncodedFrame frame;
      std::vector<std::vector<std::uint8_t>> parameterSets;
      std::vector<std::uint8_t> data;
      for (const auto& nal : unit->nalUnits) {
        // Parameter sets travel in the format description instead of the data, so they are not
        // counted in bitsOut.
        if (isParameterSet(nal.type)) {
          parameterSets.push_back(nal.bytes);
        } else {
          appendLengthPrefixed(data, nal.bytes);
        }
      }
      // The format description keeps the last parameter sets for delta frames.
      if (!parameterSets.empty()) compressor.parameterSets = std::move(parameterSets);
      frame.isKeyframe = unit->isKeyframe;
      // Has to be read before data is moved below. The length prefixes count too: a single NAL
      // unit of 1,000 bytes gives 1,004 * 8 = 8,032 bits.
      frame.bitsOut = static_cast<std::int64_t>(data.size()) * 8;
      frame.presentationTimestampNs = unit->pts;
      frame.sampleBuffer.data = std::move(data);
      // The sets are copied, not moved, because the delta frames that follow need them again.
      frame.sampleBuffer.formatDescription =
          HevcSample::FormatDescription{.parameterSets = compressor.parameterSets, .nalUnitHeaderLength = 4};
      frame.sampleBuffer.attachments = std::vector<std::map<std::string, HevcSample::Attachment>>{
          {{HVCCToAnnexB::dependsOnOthersKey, HevcSample::Attachment(!unit->isKeyframe)}}};
      output.emplace(std::move(frame));
    }
    // A picture the encoder dropped gives no output at all.
  }
  if (output && outputCallback_) outputCallback_(std::move(*output), presentationTimeNs);
}

// Without a running session the new rate is discarded, and a later start() uses the configured
// one. The session's lock stays held while this waits for a frame being encoded, so other calls
// that need that lock wait as well.
void VideoToolboxHEVCSession::updateRates(std::int64_t bitrateBps, std::int64_t fps) {
  std::lock_guard lock(mutex_);
  if (!session_ || !properties_) return;
  properties_->averageBitRate = bitrateBps;
  properties_->expectedFrameRate = fps;
  properties_->dataRateLimitBytes = bitrateBps / 4;
  properties_->dataRateLimitSeconds = 1;
  // libx265 takes a new rate in place; its frame rate stays the one it opened with.
  std::lock_guard encoding(session_->mutex);
  // The same ratio as in start(): 4,000,000 bit/s gives 1,000,000 bytes, passed on as a maximum of
  // 8,000,000 bit/s.
  session_->encoder.changeBitrate(bitrateBps, properties_->dataRateLimitBytes * 8);
}

// properties_ is kept, so properties() still answers with the last values afterwards. start() may
// then open a new encoder.
void VideoToolboxHEVCSession::invalidate() {
  std::lock_guard lock(mutex_);
  // A frame being encoded finishes on its own reference.
  session_.reset();
}

std::optional<VideoToolboxHEVCSession::Properties> VideoToolboxHEVCSession::properties() const {
  std::lock_guard lock(mutex_);
  return properties_;
}

bool VideoToolboxHEVCSession::isRunning() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

// The answer concerns libx265, whatever the hardware. Sizes that are not positive or exceed the
// largest pixel buffer are refused before the encoder is asked, which also makes the casts to int
// fit. A 16 x 1280 request is probed as 32 x 1280.
bool VideoToolboxHEVCSession::isHardwareHEVCSupported(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0 || width > PixelBuffer::kMaxSide || height > PixelBuffer::kMaxSide) return false;
  // A smaller probe asks whether HEVC encoding is here at all: it is answered at the encoder's smallest size.
  return LibX265Encoder::canEncode(static_cast<int>(std::max(width, kSmallestSide)),
                                   static_cast<int>(std::max(height, kSmallestSide)));
}

}  // namespace tessaran
