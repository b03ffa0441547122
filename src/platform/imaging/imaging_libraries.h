// imaging_libraries.h: libyuv, libpng and libturbojpeg, each opened the first
// time a pixel operation, a PNG decode or a JPEG needs it (base/
// dynamic_library/dynamic_library.h): captures, thumbnails and screenshots
// are their only users, none of them before the host's port opens.
//
// Each accessor is nullptr when its library cannot be opened or lacks a
// function called here; the operation then fails as it does when the library
// refuses its input. Thread-safe; the tables live until the process ends.
//
//   const YuvLibrary* yuv = yuvLibrary();
//   return yuv && yuv->ARGBCopy(source, sourceStride, destination, destinationStride, width, height) == 0;
#pragma once

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <png.h>
#include <turbojpeg.h>

namespace tessaran {

// libyuv's functions called here, under their names (C entry points).
struct YuvLibrary {
  decltype(&::libyuv::ARGBCopy) ARGBCopy = nullptr;
  decltype(&::libyuv::NV12Copy) NV12Copy = nullptr;
  decltype(&::libyuv::ARGBScale) ARGBScale = nullptr;
  decltype(&::libyuv::NV12Scale) NV12Scale = nullptr;
  decltype(&::libyuv::ARGBToNV12) ARGBToNV12 = nullptr;
  decltype(&::libyuv::NV12ToARGB) NV12ToARGB = nullptr;
  decltype(&::libyuv::ARGBAttenuate) ARGBAttenuate = nullptr;
  decltype(&::libyuv::ARGBToI420) ARGBToI420 = nullptr;
  decltype(&::libyuv::NV12ToI420) NV12ToI420 = nullptr;
};

// libpng's simplified reading API, under its names without "png_".
struct PngLibrary {
  decltype(&::png_image_begin_read_from_memory) image_begin_read_from_memory = nullptr;
  decltype(&::png_image_finish_read) image_finish_read = nullptr;
  decltype(&::png_image_free) image_free = nullptr;
};

// libturbojpeg's functions called here, under their names without "tj".
struct TurboJpegLibrary {
  decltype(&::tjInitCompress) InitCompress = nullptr;
  decltype(&::tjInitDecompress) InitDecompress = nullptr;
  decltype(&::tjDestroy) Destroy = nullptr;
  decltype(&::tjCompress2) Compress2 = nullptr;
  decltype(&::tjFree) Free = nullptr;
  decltype(&::tjDecompressHeader3) DecompressHeader3 = nullptr;
  decltype(&::tjDecompress2) Decompress2 = nullptr;
};

const YuvLibrary* yuvLibrary();
const PngLibrary* pngLibrary();
const TurboJpegLibrary* turboJpegLibrary();

}  // namespace tessaran
