// software_video_encoders.h: the default factory's encoders.
//
//   X264VideoEncoder  H264 on libx264: ultrafast, zero latency, Annex-B,
//                     parameter sets with every key frame; the profile from
//                     the codec's profile-level-id (42… baseline, 64… high).
//   X265VideoEncoder  H265 on libx265 (Main), Annex-B.
//   Vp8VideoEncoder   VP8 on libvpx, real-time CBR.
#pragma once

#include <memory>
#include <string>

#include "webrtc/libx265_encoder.h"
#include "webrtc/software_video_encoder.h"

struct x264_t;
struct vpx_codec_ctx;

namespace tessaran {

class X264VideoEncoder : public SoftwareVideoEncoder {
 public:
  // `profile`: "baseline", "main" or "high".
  explicit X264VideoEncoder(std::string profile = "baseline");
  ~X264VideoEncoder() override;
  std::string implementationName() const override { return "libx264"; }
  static std::string profileFor(const RtcVideoCodecInfo& codec);

 protected:
  bool openCodec(int width, int height, const Rates& rates, int threads) override;
  void closeCodec() override;
  std::optional<Output> encodePicture(I420Buffer& picture, std::int64_t pts, bool forceKeyframe) override;
  // libx264 keeps its pictures in NV12: an NV12 frame goes in as it stands.
  bool readsNV12() const override { return true; }
  std::optional<Output> encodeNV12Picture(const PixelBuffer& frame, std::int64_t pts, bool forceKeyframe) override;
  void changeRates(const Rates& rates) override;

 private:
  // One picture in `colorSpace` (X264_CSP_I420: three planes, X264_CSP_NV12: two).
  std::optional<Output> encodePlanes(int colorSpace, int planeCount, const std::uint8_t* const planes[],
                                     const int strides[], std::int64_t pts, bool forceKeyframe);

  const std::string profile_;
  x264_t* encoder_ = nullptr;
};

class X265VideoEncoder : public SoftwareVideoEncoder {
 public:
  X265VideoEncoder();
  ~X265VideoEncoder() override;
  std::string implementationName() const override { return "libx265"; }
  int resolutionAlignment() const override { return 2; }

 protected:
  bool openCodec(int width, int height, const Rates& rates, int threads) override;
  void closeCodec() override;
  std::optional<Output> encodePicture(I420Buffer& picture, std::int64_t pts, bool forceKeyframe) override;
  void changeRates(const Rates& rates) override;

 private:
  LibX265Encoder encoder_;
};

class Vp8VideoEncoder : public SoftwareVideoEncoder {
 public:
  Vp8VideoEncoder();
  ~Vp8VideoEncoder() override;
  std::string implementationName() const override { return "libvpx"; }

 protected:
  bool openCodec(int width, int height, const Rates& rates, int threads) override;
  void closeCodec() override;
  std::optional<Output> encodePicture(I420Buffer& picture, std::int64_t pts, bool forceKeyframe) override;
  void changeRates(const Rates& rates) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaran
