// software_video_encoder.h: what the libx264, libx265 and libvpx encoders
// share: the callback, the settings, the I420 input buffer (or an NV12 frame
// as it stands, for a codec that reads NV12), reopening the codec when the
// frame size changes, and stamping each encoded image.
//
// A subclass opens its codec for a size and rate, encodes one I420 picture
// into one access unit, and changes its rates in place. The peer layer calls
// an encoder from one streaming thread; setBitrate and setCallback may come
// from another and are guarded.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "webrtc/i420_buffer.h"
#include "webrtc/video_encoder.h"

namespace tessaran {

class SoftwareVideoEncoder : public IVideoEncoder {
 public:
  struct Rates {
    std::int64_t bitrateBps = 0;
    int framerate = 30;
  };
  struct Output {
    std::vector<std::uint8_t> bytes;
    bool isKeyframe = false;
    std::optional<int> qp;
  };

  void setCallback(Callback callback) override;
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const RtcVideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) override;
  int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) override;
  int releaseEncoder() override;

  // Frames encoded since the start, for the statistics of the send side.
  std::int64_t framesEncoded() const;

 protected:
  explicit SoftwareVideoEncoder(std::string codecName) : codecName_(std::move(codecName)) {}
  virtual bool openCodec(int width, int height, const Rates& rates, int threads) = 0;
  virtual void closeCodec() = 0;
  // nullopt: the codec failed; an empty output: the codec kept the picture back.
  virtual std::optional<Output> encodePicture(I420Buffer& picture, std::int64_t pts, bool forceKeyframe) = 0;
  // A codec that reads NV12 as it stands takes NV12 frames through
  // encodeNV12Picture, without a copy into I420 that it would turn back.
  virtual bool readsNV12() const { return false; }
  // Only when readsNV12(): an NV12 frame (its sides are even), borrowed for
  // the call. As encodePicture otherwise.
  virtual std::optional<Output> encodeNV12Picture(const PixelBuffer& frame, std::int64_t pts, bool forceKeyframe);
  virtual void changeRates(const Rates& rates) = 0;

 private:
  const std::string codecName_;
  mutable std::mutex mutex_;
  Callback callback_;                       // mutex_
  std::optional<Rates> pendingRates_;       // mutex_
  std::int64_t framesEncoded_ = 0;          // mutex_
  // Streaming thread only, below.
  std::optional<VideoEncoderSettings> settings_;
  int threads_ = 1;
  Rates rates_;
  I420Buffer picture_;
  int openWidth_ = 0;
  int openHeight_ = 0;
  bool isOpen_ = false;
  bool forceNextKeyframe_ = true;
  std::int64_t pts_ = 0;
};

}  // namespace tessaran
