#include "webrtc/libx265_encoder.h"

#include <algorithm>
#include <string>

#include "webrtc/video_codec_libraries.h"

namespace tessaran {
namespace {

int kbps(std::int64_t bps) { return static_cast<int>(std::clamp<std::int64_t>(bps / 1000, 1, 800'000)); }

}  // namespace

LibX265Encoder::~LibX265Encoder() { close(); }

bool LibX265Encoder::open(const Settings& settings) {
  close();
  if (settings.width < 2 || settings.height < 2) return false;
  const x265_api* x265 = x265Library();
  if (!x265) return false;
  param_ = x265->param_alloc();
  if (!param_) return false;
  if (x265->param_default_preset(param_, "ultrafast", "zerolatency") != 0) {
    close();
    return false;
  }
  param_->logLevel = X265_LOG_NONE;
  param_->sourceWidth = settings.width & ~1;
  param_->sourceHeight = settings.height & ~1;
  param_->internalCsp = X265_CSP_I420;
  param_->fpsNum = static_cast<std::uint32_t>(std::max(1, settings.fps));
  param_->fpsDenom = 1;
  param_->bframes = 0;
  param_->bRepeatHeaders = 1;  // parameter sets with every key frame
  param_->bAnnexB = 0;         // 4-byte lengths, stripped below
  param_->keyframeMax = static_cast<int>(std::clamp<std::int64_t>(settings.maxKeyframeInterval, 1, 1 << 20));
  param_->keyframeMin = 1;
  param_->bOpenGOP = 0;
  param_->frameNumThreads = 1;
  param_->lookaheadDepth = 0;
  param_->rc.rateControlMode = X265_RC_ABR;
  param_->rc.bitrate = kbps(settings.bitrateBps);
  param_->rc.vbvMaxBitrate = kbps(settings.maxRateBps.value_or(settings.bitrateBps));
  param_->rc.vbvBufferSize = param_->rc.vbvMaxBitrate;  // one second
  if (settings.qpMax) param_->rc.qpMax = std::clamp(*settings.qpMax, 0, 51);
  const auto pools = std::to_string(std::max(1, settings.threads));
  x265->param_parse(param_, "pools", pools.c_str());
  if (x265->param_apply_profile(param_, "main") != 0) {
    close();
    return false;
  }
  encoder_ = x265->encoder_open(param_);
  if (!encoder_) {
    close();
    return false;
  }
  return true;
}

void LibX265Encoder::close() {
  // Parameters or an encoder mean the library opened.
  if (encoder_) x265Library()->encoder_close(encoder_);
  encoder_ = nullptr;
  if (param_) x265Library()->param_free(param_);
  param_ = nullptr;
}

std::optional<LibX265Encoder::AccessUnit> LibX265Encoder::encode(I420Buffer& picture, std::int64_t pts,
                                                                 bool forceKeyframe) {
  if (!encoder_ || picture.width() != param_->sourceWidth || picture.height() != param_->sourceHeight) {
    return std::nullopt;
  }
  const x265_api& x265 = *x265Library();
  x265_picture input;
  x265.picture_init(param_, &input);
  input.planes[0] = picture.dataY();
  input.planes[1] = picture.dataU();
  input.planes[2] = picture.dataV();
  input.stride[0] = picture.strideY();
  input.stride[1] = picture.strideUV();
  input.stride[2] = picture.strideUV();
  input.pts = pts;
  input.sliceType = forceKeyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
  x265_picture output;
  x265.picture_init(param_, &output);
  x265_nal* nals = nullptr;
  std::uint32_t nalCount = 0;
  const int result = x265.encoder_encode(encoder_, &nals, &nalCount, &input, &output);
  if (result < 0) return std::nullopt;
  AccessUnit unit;
  if (result == 0) return unit;
  unit.isKeyframe = IS_X265_TYPE_I(output.sliceType);
  unit.pts = output.pts;
  unit.qp = static_cast<int>(output.frameData.qp);
  for (std::uint32_t index = 0; index < nalCount; ++index) {
    const auto& nal = nals[index];
    if (nal.sizeBytes <= 4) continue;
    // Each payload starts with its 4-byte length.
    unit.nalUnits.push_back(NalUnit{static_cast<int>(nal.type),
                                    std::vector<std::uint8_t>(nal.payload + 4, nal.payload + nal.sizeBytes)});
  }
  return unit;
}

void LibX265Encoder::changeBitrate(std::int64_t bitrateBps, std::optional<std::int64_t> maxRateBps) {
  if (!encoder_) return;
  param_->rc.bitrate = kbps(bitrateBps);
  param_->rc.vbvMaxBitrate = kbps(maxRateBps.value_or(bitrateBps));
  param_->rc.vbvBufferSize = param_->rc.vbvMaxBitrate;
  x265Library()->encoder_reconfig(encoder_, param_);
}

bool LibX265Encoder::canEncode(int width, int height) {
  LibX265Encoder probe;
  return probe.open(Settings{.width = width, .height = height});
}

}  // namespace tessaran
