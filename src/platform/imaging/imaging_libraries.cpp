/*
 * Binds the libyuv, libpng and libturbojpeg functions at run time, so callers reach them through
 * tables of pointers. Each accessor gives openedOnce a library's file name and a callback that
 * looks up the functions by symbol name. The callback answers true only when every name resolved,
 * so callers test one table pointer and no single field.
 */
#include "platform/imaging/imaging_libraries.h"

#include "base/dynamic_library/dynamic_library.h"

namespace tessaran {
namespace {

// libpng numbers its file and its soname by its series (libpng16.so.16).
constexpr const char* kPngFile =
    "libpng" TESSARAN_EXPANDED_NAME(PNG_LIBPNG_VER_DLLNUM) ".so." TESSARAN_EXPANDED_NAME(PNG_LIBPNG_VER_SONUM);
// Unlike libpng's name, which follows the png.h it is compiled with, these two are fixed text:
// they must be changed by hand if the headers come to describe a library with another soname.
constexpr const char* kYuvFile = "libyuv.so.0";
constexpr const char* kTurboJpegFile = "libturbojpeg.so.0";

}  // namespace

const YuvLibrary* yuvLibrary() {
  return openedOnce<YuvLibrary>(kYuvFile, [](const DynamicLibrary& library, YuvLibrary& yuv) {
    // The chain stops at the first name that does not resolve and leaves the later fields null. A
    // function added to the table needs its lookup here too, or its pointer stays nullptr.
    return library.resolve("ARGBCopy", yuv.ARGBCopy) && library.resolve("NV12Copy", yuv.NV12Copy) &&
           library.resolve("ARGBScale", yuv.ARGBScale) && library.resolve("NV12Scale", yuv.NV12Scale) &&
           library.resolve("ARGBToNV12", yuv.ARGBToNV12) && library.resolve("NV12ToARGB", yuv.NV12ToARGB) &&
           library.resolve("ARGBAttenuate", yuv.ARGBAttenuate) && library.resolve("ARGBToI420", yuv.ARGBToI420) &&
           library.resolve("NV12ToI420", yuv.NV12ToI420);
  });
}

const PngLibrary* pngLibrary() {
  return openedOnce<PngLibrary>(kPngFile, [](const DynamicLibrary& library, PngLibrary& png) {
    return library.resolve("png_image_begin_read_from_memory", png.image_begin_read_from_memory) &&
           library.resolve("png_image_finish_read", png.image_finish_read) &&
           library.resolve("png_image_free", png.image_free);
  });
}

const TurboJpegLibrary* turboJpegLibrary() {
  return openedOnce<TurboJpegLibrary>(kTurboJpegFile, [](const DynamicLibrary& library, TurboJpegLibrary& tj) {
    return library.resolve("tjInitCompress", tj.InitCompress) &&
           library.resolve("tjInitDecompress", tj.InitDecompress) && library.resolve("tjDestroy", tj.Destroy) &&
           library.resolve("tjCompress2", tj.Compress2) && library.resolve("tjFree", tj.Free) &&
           library.resolve("tjDecompressHeader3", tj.DecompressHeader3) &&
           library.resolve("tjDecompress2", tj.Decompress2);
  });
}

}  // namespace tessaran
