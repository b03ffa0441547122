#include <vpx/vp8cx.h>

#include <algorithm>

#include "webrtc/software_video_encoders.h"
#include "webrtc/video_codec_libraries.h"

namespace tessaran {

struct Vp8VideoEncoder::State {
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t config{};
  vpx_image_t image{};
  bool open = false;
};

Vp8VideoEncoder::Vp8VideoEncoder() : SoftwareVideoEncoder("VP8"), state_(std::make_unique<State>()) {}

Vp8VideoEncoder::~Vp8VideoEncoder() { closeCodec(); }

bool Vp8VideoEncoder::openCodec(int width, int height, const Rates& rates, int threads) {
  closeCodec();
  const VpxLibrary* vpx = vpxLibrary();
  if (!vpx) return false;
  auto& config = state_->config;
  if (vpx->codec_enc_config_default(vpx->codec_vp8_cx(), &config, 0) != VPX_CODEC_OK) return false;
  config.g_w = static_cast<unsigned>(width);
  config.g_h = static_cast<unsigned>(height);
  config.g_timebase = {1, std::max(1, rates.framerate)};
  config.g_threads = static_cast<unsigned>(threads);
  config.g_lag_in_frames = 0;
  config.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
  config.rc_end_usage = VPX_CBR;
  config.rc_target_bitrate = static_cast<unsigned>(std::max<std::int64_t>(rates.bitrateBps / 1000, 1));
  config.rc_min_quantizer = 2;
  config.rc_max_quantizer = 56;
  config.rc_undershoot_pct = 100;
  // A fifth of a second of the rate, as for H264 and H265: how long a rate
  // that has just fallen may still be exceeded (a second's buffer sent 2.5
  // times a rate cut to a tenth over the second after the cut).
  config.rc_buf_initial_sz = 100;
  config.rc_buf_optimal_sz = 120;
  config.rc_buf_sz = 200;
  // A buffer that small bounds the surplus: spending it over a few frames
  // brings the rate back within a second after it rises (at 15 % VP8 sent
  // half the new rate over that second).
  config.rc_overshoot_pct = 50;
  // Frames are dropped when the buffer runs low, as libwebrtc's VP8 does: on
  // content the highest quantizer cannot fit into the rate (a tenth of 2
  // Mbit/s for a 320 x 640 screen at 30 fps) a lower frame rate keeps the
  // rate; a higher quantizer bought a third less and blurred every frame.
  // libvpx drops no key frame.
  config.rc_dropframe_thresh = 30;
  // Key frames only when asked (a viewer's PLI or FIR, a new viewer, the
  // adaptive loop): a periodic one fills a slow link's queue for a second.
  config.kf_mode = VPX_KF_DISABLED;
  if (vpx->codec_enc_init_ver(&state_->codec, vpx->codec_vp8_cx(), &config, 0, VPX_ENCODER_ABI_VERSION) !=
      VPX_CODEC_OK) {
    return false;
  }
  state_->open = true;
  vpx->codec_control_(&state_->codec, VP8E_SET_CPUUSED, -12);
  vpx->codec_control_(&state_->codec, VP8E_SET_STATIC_THRESHOLD, 1);
  vpx->codec_control_(&state_->codec, VP8E_SET_SCREEN_CONTENT_MODE, 1);
  return true;
}

void Vp8VideoEncoder::closeCodec() {
  // An open codec means the library opened.
  if (state_ && state_->open) vpxLibrary()->codec_destroy(&state_->codec);
  if (state_) state_->open = false;
}

std::optional<SoftwareVideoEncoder::Output> Vp8VideoEncoder::encodePicture(I420Buffer& picture, std::int64_t pts,
                                                                          bool forceKeyframe) {
  if (!state_->open) return std::nullopt;
  const VpxLibrary& vpx = *vpxLibrary();
  auto& image = state_->image;
  vpx.img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned>(picture.width()),
               static_cast<unsigned>(picture.height()), 1, picture.dataY());
  image.planes[VPX_PLANE_Y] = picture.dataY();
  image.planes[VPX_PLANE_U] = picture.dataU();
  image.planes[VPX_PLANE_V] = picture.dataV();
  image.stride[VPX_PLANE_Y] = picture.strideY();
  image.stride[VPX_PLANE_U] = picture.strideUV();
  image.stride[VPX_PLANE_V] = picture.strideUV();
  const vpx_enc_frame_flags_t flags = forceKeyframe ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx.codec_encode(&state_->codec, &image, pts, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) return std::nullopt;
  Output output;
  vpx_codec_iter_t iterator = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx.codec_get_cx_data(&state_->codec, &iterator)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* data = static_cast<const std::uint8_t*>(packet->data.frame.buf);
    output.bytes.insert(output.bytes.end(), data, data + packet->data.frame.sz);
    output.isKeyframe = output.isKeyframe || (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
  }
  int qp = 0;
  if (vpx.codec_control_(&state_->codec, VP8E_GET_LAST_QUANTIZER_64, &qp) == VPX_CODEC_OK) output.qp = qp;
  return output;
}

void Vp8VideoEncoder::changeRates(const Rates& rates) {
  if (!state_->open) return;
  state_->config.rc_target_bitrate = static_cast<unsigned>(std::max<std::int64_t>(rates.bitrateBps / 1000, 1));
  vpxLibrary()->codec_enc_config_set(&state_->codec, &state_->config);
}

}  // namespace tessaran
