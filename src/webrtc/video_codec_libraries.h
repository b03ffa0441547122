// video_codec_libraries.h: libx264, libx265 and libvpx, each opened the
// first time an encoder of its codec opens (base/dynamic_library/
// dynamic_library.h): a host start maps none of them before its port opens,
// and a host that never streams never maps them.
//
// Each accessor is nullptr when its library cannot be opened or lacks a
// function called here; the encoder then fails to open as for any codec that
// refuses its settings. Thread-safe; the tables live until the process ends.
//
//   const X264Library* x264 = x264Library();
//   if (x264) encoder = x264->encoder_open(&param);
#pragma once

#include <cstdint>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <x264.h>
#include <x265.h>

namespace tessaran {

// libx264's functions called here, under its names without "x264_".
struct X264Library {
  decltype(&::x264_param_default_preset) param_default_preset = nullptr;
  decltype(&::x264_param_apply_profile) param_apply_profile = nullptr;
  decltype(&::x264_encoder_open) encoder_open = nullptr;
  decltype(&::x264_encoder_close) encoder_close = nullptr;
  decltype(&::x264_encoder_encode) encoder_encode = nullptr;
  decltype(&::x264_encoder_parameters) encoder_parameters = nullptr;
  decltype(&::x264_encoder_reconfig) encoder_reconfig = nullptr;
  decltype(&::x264_picture_init) picture_init = nullptr;
};

// libvpx's encoder functions called here, under its names without "vpx_".
struct VpxLibrary {
  decltype(&::vpx_codec_vp8_cx) codec_vp8_cx = nullptr;
  decltype(&::vpx_codec_enc_config_default) codec_enc_config_default = nullptr;
  decltype(&::vpx_codec_enc_init_ver) codec_enc_init_ver = nullptr;
  decltype(&::vpx_codec_enc_config_set) codec_enc_config_set = nullptr;
  decltype(&::vpx_codec_control_) codec_control_ = nullptr;
  decltype(&::vpx_codec_encode) codec_encode = nullptr;
  decltype(&::vpx_codec_get_cx_data) codec_get_cx_data = nullptr;
  decltype(&::vpx_codec_destroy) codec_destroy = nullptr;
  decltype(&::vpx_img_wrap) img_wrap = nullptr;
};

const X264Library* x264Library();
// libx265 hands out its functions as one table of its own, for its build.
const x265_api* x265Library();
const VpxLibrary* vpxLibrary();

}  // namespace tessaran
