#include "webrtc/libx265_encoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "webrtc/video_codec_libraries.h"

namespace tessaran {
namespace {

// See Settings::sizedByBufferAlone.
constexpr float kQualityNeverBinding = 1;
// libx265's quantizers run to 69 (51 in the stream, with a larger lambda above).
constexpr double kHighestQp = 69;

int kbps(std::int64_t bps) { return static_cast<int>(std::clamp<std::int64_t>(bps / 1000, 1, 800'000)); }

void applyRates(x265_param& param, std::int64_t bitrateBps, std::optional<std::int64_t> maxRateBps, int bufferMs) {
  param.rc.bitrate = kbps(bitrateBps);
  param.rc.vbvMaxBitrate = kbps(maxRateBps.value_or(bitrateBps));
  param.rc.vbvBufferSize = std::max(1, static_cast<int>(std::int64_t{param.rc.vbvMaxBitrate} * bufferMs / 1000));
}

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
  param_->rc.rateControlMode = settings.sizedByBufferAlone ? X265_RC_CRF : X265_RC_ABR;
  if (settings.sizedByBufferAlone) param_->rc.rfConstant = kQualityNeverBinding;
  // The buffer is on from the start: libx265 changes no rate of an encoder
  // that opened without one.
  bufferMs_ = std::clamp(settings.bufferMs, 1, 10'000);
  applyRates(*param_, settings.bitrateBps, settings.maxRateBps, bufferMs_);
  encodedPeakKbps_ = param_->rc.vbvMaxBitrate;
  encodedQp_ = 0;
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
  // The first picture after the rate falls is sized by the old rate's buffer
  // fill, which libx265 keeps until that picture is out: at a tenth of the
  // rate, it and the next took half a second of the new one. It gets the
  // last picture's quantizer raised by the fall instead (6 per halving).
  if (param_->rc.vbvMaxBitrate < encodedPeakKbps_ && encodedQp_ > 0) {
    const double fall = static_cast<double>(encodedPeakKbps_) / param_->rc.vbvMaxBitrate;
    const double qp = std::min(kHighestQp, encodedQp_ + 6 * std::log2(fall));
    input.forceqp = static_cast<int>(std::lround(qp)) + 1;  // 0 is X265_QP_AUTO
  }
  encodedPeakKbps_ = param_->rc.vbvMaxBitrate;
  x265_picture output;
  x265.picture_init(param_, &output);
  x265_nal* nals = nullptr;
  std::uint32_t nalCount = 0;
  const int result = x265.encoder_encode(encoder_, &nals, &nalCount, &input, &output);
  // The encoder took any flush request with this picture (see changeBitrate).
  param_->forceFlush = 0;
  if (result < 0) return std::nullopt;
  AccessUnit unit;
  if (result == 0) return unit;
  unit.isKeyframe = IS_X265_TYPE_I(output.sliceType);
  unit.pts = output.pts;
  unit.qp = static_cast<int>(output.frameData.qp);
  encodedQp_ = output.frameData.qp;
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
  applyRates(*param_, bitrateBps, maxRateBps, bufferMs_);
  // libx265 (3.5) takes a new rate only when the flush request differs from
  // the one it holds. Its ordinary reconfiguration points the encoder at a
  // copy of the parameters its rate control never reads: the call succeeded
  // and every frame kept the rate the encoder opened with. The flush request
  // path hands the rates to rate control at the next picture; at zero latency
  // there is nothing queued to flush, and the encoder clears the request
  // with that picture. A second change before it flips the request back.
  param_->forceFlush = param_->forceFlush != 0 ? 0 : 1;
  x265Library()->encoder_reconfig(encoder_, param_);
}

bool LibX265Encoder::canEncode(int width, int height) {
  LibX265Encoder probe;
  return probe.open(Settings{.width = width, .height = height});
}

}  // namespace tessaran
