/*
 * Drives a codec supplied by a subclass: it opens and reopens it, feeds it one frame at a time and
 * passes each finished image to the callback. encode() needs the settings that startEncode()
 * stores and releaseEncoder() clears. Rate changes are parked under the mutex and picked up by a
 * later encode(), so setBitrate() never touches the codec while another thread is using it.
 */
#include "webrtc/software_video_encoder.h"

#include <algorithm>
#include <utility>

namespace tessaran {
namespace {

std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SoftwareVideoEncoder::setCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

int SoftwareVideoEncoder::startEncode(const VideoEncoderSettings& settings, int numberOfCores) {
  if (settings.width < 2 || settings.height < 2) return -1;
  if (isOpen_) closeCodec();
  isOpen_ = false;
  settings_ = settings;
  threads_ = std::max(1, numberOfCores);
  rates_ = Rates{.bitrateBps = std::max<std::int64_t>(settings.startBitrateKbps, 50) * 1000,
                 .framerate = std::max(1, settings.maxFramerate)};
  forceNextKeyframe_ = true;
  // Codecs get even sides: clearing the low bit turns 641x481 into 640x480. If opening fails,
  // settings_ stays set and the next encode() tries again.
  if (!openCodec(settings.width & ~1, settings.height & ~1, rates_, threads_)) return -1;
  openWidth_ = settings.width & ~1;
  openHeight_ = settings.height & ~1;
  isOpen_ = true;
  return 0;
}

int SoftwareVideoEncoder::encode(const RtcVideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) {
  if (!settings_ || !frame.buffer) return -1;
  // Taken before any copy into picture_, so the encode time covers that work too.
  const auto encodeStartMs = wallClockMs();
  const PixelBuffer& source = *frame.buffer;
  // NV12 sides are even, as the codecs need: such a frame needs no copy for a codec that reads it.
  const bool nv12AsItStands = source.format() == PixelFormat::nv12VideoRange && readsNV12();
  if (!nv12AsItStands && !picture_.assign(source)) return -1;
  const int width = nv12AsItStands ? source.width() : picture_.width();
  const int height = nv12AsItStands ? source.height() : picture_.height();
  if (!isOpen_ || width != openWidth_ || height != openHeight_) {
    // A new frame size starts the codec again, with a key frame.
    if (isOpen_) closeCodec();
    isOpen_ = openCodec(width, height, rates_, threads_);
    if (!isOpen_) return -1;
    openWidth_ = width;
    openHeight_ = height;
    forceNextKeyframe_ = true;
  }
  std::optional<Rates> rates;
  {
    std::lock_guard lock(mutex_);
    // Only the newest pending rates are here; taking them out makes each change reach the codec
    // once.
    rates = std::exchange(pendingRates_, std::nullopt);
  }
  if (rates) {
    rates_ = *rates;
    changeRates(rates_);
  }

  const bool forceKeyframe =
      forceNextKeyframe_ || std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::key) != frameTypes.end();
  forceNextKeyframe_ = false;
  // pts_ counts pictures, not time, and goes up by one even when the codec fails or keeps the
  // picture back.
  auto output = nv12AsItStands ? encodeNV12Picture(source, pts_++, forceKeyframe)
                               : encodePicture(picture_, pts_++, forceKeyframe);
  if (!output) return -1;
  // A picture kept back is a success, but it is not counted and reaches no callback.
  if (output->bytes.empty()) return 0;

  EncodedImage image;
  image.buffer = std::move(output->bytes);
  image.encodedWidth = openWidth_;
  image.encodedHeight = openHeight_;
  image.frameType = output->isKeyframe ? VideoFrameType::key : VideoFrameType::delta;
  image.rotation = frame.rotation;
  image.timeStamp = frame.timeStamp;
  image.captureTimeMs = frame.timeStampNs / 1'000'000;
  image.encodeStartMs = encodeStartMs;
  image.encodeFinishMs = wallClockMs();
  image.qp = output->qp;
  Callback callback;
  {
    std::lock_guard lock(mutex_);
    ++framesEncoded_;
    // Copied so that it runs without the lock; a callback that calls setBitrate() or setCallback()
    // would otherwise deadlock.
    callback = callback_;
  }
  if (callback) callback(image, CodecSpecificInfo{.codecName = codecName_});
  return 0;
}

std::optional<SoftwareVideoEncoder::Output> SoftwareVideoEncoder::encodeNV12Picture(const PixelBuffer&, std::int64_t,
                                                                                    bool) {
  return std::nullopt;  // never called for a codec that does not read NV12
}

int SoftwareVideoEncoder::setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) {
  std::lock_guard lock(mutex_);
  // Out-of-range requests are pulled in: 20 kbps becomes 50,000 bit/s, and a framerate of 0
  // becomes 1.
  pendingRates_ = Rates{.bitrateBps = std::max<std::int64_t>(bitrateKbps, 50) * 1000,
                        .framerate = static_cast<int>(std::clamp<std::uint32_t>(framerate, 1, 240))};
  return 0;
}

int SoftwareVideoEncoder::releaseEncoder() {
  if (isOpen_) closeCodec();
  isOpen_ = false;
  // Without settings, encode() returns -1 until the next startEncode().
  settings_.reset();
  return 0;
}

std::int64_t SoftwareVideoEncoder::framesEncoded() const {
  std::lock_guard lock(mutex_);
  return framesEncoded_;
}

}  // namespace tessaran
