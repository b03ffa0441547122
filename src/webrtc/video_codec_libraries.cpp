/*
 * Opens the encoder libraries at run time and hands out their functions as tables of pointers.
 * Each accessor passes openedOnce a file name and a filler, and the filler reports success when
 * every symbol it asks for was found, so one absent function refuses the whole library. libx265
 * differs in that a single function is looked up, which then supplies the library's own table.
 */
#include "webrtc/video_codec_libraries.h"

#include "base/dynamic_library/dynamic_library.h"

namespace tessaran {
namespace {

// The sonames of the libraries the headers describe: x264 and x265 number
// theirs by their builds.
#define TESSARAN_SONAME(name, build) name ".so." TESSARAN_EXPANDED_NAME(build)
// The build number comes from the header compiled against, so the file opened matches the declared
// structures: an X264_BUILD of 164 gives "libx264.so.164".
constexpr const char* kX264File = TESSARAN_SONAME("libx264", X264_BUILD);
constexpr const char* kX265File = TESSARAN_SONAME("libx265", X265_BUILD);
// A literal, unlike the two above: it has to be changed by hand along with the libvpx headers.
constexpr const char* kVpxFile = "libvpx.so.7";

}  // namespace

const X264Library* x264Library() {
  return openedOnce<X264Library>(kX264File, [](const DynamicLibrary& library, X264Library& x264) {
    // x264.h defines x264_encoder_open as a macro that appends the build number, and the library
    // exports that longer name, hence the expansion for this symbol alone.
    return library.resolve("x264_param_default_preset", x264.param_default_preset) &&
           library.resolve("x264_param_apply_profile", x264.param_apply_profile) &&
           library.resolve(TESSARAN_EXPANDED_NAME(x264_encoder_open), x264.encoder_open) &&
           library.resolve("x264_encoder_close", x264.encoder_close) &&
           library.resolve("x264_encoder_encode", x264.encoder_encode) &&
           library.resolve("x264_encoder_parameters", x264.encoder_parameters) &&
           library.resolve("x264_encoder_reconfig", x264.encoder_reconfig) &&
           library.resolve("x264_picture_init", x264.picture_init);
  });
}

const x265_api* x265Library() {
  struct X265Library {
    const x265_api* api = nullptr;
  };
  const X265Library* x265 = openedOnce<X265Library>(kX265File, [](const DynamicLibrary& library, X265Library& table) {
    decltype(&::x265_api_get) apiGet = nullptr;
    if (!library.resolve(TESSARAN_EXPANDED_NAME(x265_api_get), apiGet)) return false;
    table.api = apiGet(0);  // the library's own bit depth
    return table.api != nullptr;
  });
  return x265 ? x265->api : nullptr;
}

const VpxLibrary* vpxLibrary() {
  return openedOnce<VpxLibrary>(kVpxFile, [](const DynamicLibrary& library, VpxLibrary& vpx) {
    // vpx_codec_enc_init_ver and vpx_codec_control_ are the functions behind libvpx's usual
    // macros, so callers pass the ABI version themselves.
    return library.resolve("vpx_codec_vp8_cx", vpx.codec_vp8_cx) &&
           library.resolve("vpx_codec_enc_config_default", vpx.codec_enc_config_default) &&
           library.resolve("vpx_codec_enc_init_ver", vpx.codec_enc_init_ver) &&
           library.resolve("vpx_codec_enc_config_set", vpx.codec_enc_config_set) &&
           library.resolve("vpx_codec_control_", vpx.codec_control_) &&
           library.resolve("vpx_codec_encode", vpx.codec_encode) &&
           library.resolve("vpx_codec_get_cx_data", vpx.codec_get_cx_data) &&
           library.resolve("vpx_codec_destroy", vpx.codec_destroy) &&
           library.resolve("vpx_img_wrap", vpx.img_wrap);
  });
}

}  // namespace tessaran
