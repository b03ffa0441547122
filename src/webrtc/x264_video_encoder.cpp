#include <algorithm>
#include <cstdint>

#include "base/unicode/unicode.h"
#include "webrtc/software_video_encoders.h"
#include "webrtc/video_codec_libraries.h"

namespace tessaran {
namespace {

// The rate is the buffer's alone: a constant quality far above what our
// rates buy binds only on a picture that is already as good as it gets, and
// the buffer's rate (which follows the bandwidth estimate) sizes every frame
// from the next one on. An average
// bitrate (ABR) also weighed the frames of the last second or so: after a
// dip to a tenth of the rate it took 3 s to send at the rate again, and the
// link that had come back stood a third unused meanwhile.
constexpr float kQualityNeverBinding = 1;

void applyRates(x264_param_t& param, const SoftwareVideoEncoder::Rates& rates) {
  const int kbps = static_cast<int>(std::clamp<std::int64_t>(rates.bitrateBps / 1000, 1, 1'000'000));
  param.rc.i_rc_method = X264_RC_CRF;
  param.rc.f_rf_constant = kQualityNeverBinding;
  param.rc.i_bitrate = kbps;
  param.rc.i_vbv_max_bitrate = kbps;
  // A fifth of a second of the rate (which follows the bandwidth estimate):
  // the most any frame, a key frame above all, may put on the link at once.
  // Every frame behind it waits that long on a link the rate nearly fills,
  // so a larger key frame is a freeze the viewer sees.
  param.rc.i_vbv_buffer_size = std::max(1, kbps / 5);
  param.i_fps_num = static_cast<std::uint32_t>(rates.framerate);
  param.i_fps_den = 1;
}

}  // namespace

X264VideoEncoder::X264VideoEncoder(std::string profile) : SoftwareVideoEncoder("H264"), profile_(std::move(profile)) {}

X264VideoEncoder::~X264VideoEncoder() { closeCodec(); }

std::string X264VideoEncoder::profileFor(const RtcVideoCodecInfo& codec) {
  auto found = codec.parameters.find("profile-level-id");
  if (found == codec.parameters.end()) return "baseline";
  const auto id = unicode::asciiLowercased(found->second);
  if (id.starts_with("64")) return "high";
  if (id.starts_with("4d")) return "main";
  return "baseline";
}

bool X264VideoEncoder::openCodec(int width, int height, const Rates& rates, int threads) {
  const X264Library* x264 = x264Library();
  if (!x264) return false;
  x264_param_t param;
  if (x264->param_default_preset(&param, "ultrafast", "zerolatency") != 0) return false;
  param.i_log_level = X264_LOG_NONE;
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_threads = threads;
  param.b_sliced_threads = threads > 1 ? 1 : 0;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  // Key frames only when asked (a viewer's PLI or FIR, a new viewer, the
  // adaptive loop): a periodic one fills a slow link's queue for a second.
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  param.i_scenecut_threshold = 0;
  param.b_vfr_input = 0;
  applyRates(param, rates);
  if (x264->param_apply_profile(&param, profile_.c_str()) != 0) return false;
  encoder_ = x264->encoder_open(&param);
  return encoder_ != nullptr;
}

void X264VideoEncoder::closeCodec() {
  // An open encoder means the library opened.
  if (encoder_) x264Library()->encoder_close(encoder_);
  encoder_ = nullptr;
}

std::optional<SoftwareVideoEncoder::Output> X264VideoEncoder::encodePicture(I420Buffer& picture, std::int64_t pts,
                                                                           bool forceKeyframe) {
  const std::uint8_t* const planes[] = {picture.dataY(), picture.dataU(), picture.dataV()};
  const int strides[] = {picture.strideY(), picture.strideUV(), picture.strideUV()};
  return encodePlanes(X264_CSP_I420, 3, planes, strides, pts, forceKeyframe);
}

std::optional<SoftwareVideoEncoder::Output> X264VideoEncoder::encodeNV12Picture(const PixelBuffer& frame,
                                                                               std::int64_t pts, bool forceKeyframe) {
  const std::uint8_t* const planes[] = {frame.plane(0), frame.plane(1)};
  const int strides[] = {frame.bytesPerRow(0), frame.bytesPerRow(1)};
  return encodePlanes(X264_CSP_NV12, 2, planes, strides, pts, forceKeyframe);
}

std::optional<SoftwareVideoEncoder::Output> X264VideoEncoder::encodePlanes(int colorSpace, int planeCount,
                                                                          const std::uint8_t* const planes[],
                                                                          const int strides[], std::int64_t pts,
                                                                          bool forceKeyframe) {
  if (!encoder_) return std::nullopt;
  const X264Library& x264 = *x264Library();
  x264_picture_t input;
  x264.picture_init(&input);
  // Either 4:2:0 layout goes in: libx264 copies the picture into its own
  // NV12 frame before x264_encoder_encode returns, interleaving I420's
  // chroma planes and copying NV12's as they are.
  input.img.i_csp = colorSpace;
  input.img.i_plane = planeCount;
  for (int plane = 0; plane < planeCount; ++plane) {
    // libx264 only reads its input picture.
    input.img.plane[plane] = const_cast<std::uint8_t*>(planes[plane]);
    input.img.i_stride[plane] = strides[plane];
  }
  input.i_pts = pts;
  input.i_type = forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_picture_t output;
  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  const int size = x264.encoder_encode(encoder_, &nals, &nalCount, &input, &output);
  if (size < 0) return std::nullopt;
  Output result;
  if (size == 0) return result;
  // With Annex-B output the payloads follow each other in one buffer.
  result.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
  result.isKeyframe = output.b_keyframe != 0;
  result.qp = output.i_qpplus1 - 1;
  return result;
}

void X264VideoEncoder::changeRates(const Rates& rates) {
  if (!encoder_) return;
  const X264Library& x264 = *x264Library();
  x264_param_t param;
  x264.encoder_parameters(encoder_, &param);
  applyRates(param, rates);
  x264.encoder_reconfig(encoder_, &param);
}

}  // namespace tessaran
