/*
 * Looks up the functions of three compression libraries by name at run time. Each accessor gives
 * openedOnce a library name and a callback that fills the table; the callback's && chain stops at
 * the first failed lookup and reports it.
 */
#include "platform/compression/compression_libraries.h"

#include "base/dynamic_library/dynamic_library.h"

namespace tessaran::compression {

const ZlibLibrary* zlibLibrary() {
  return openedOnce<ZlibLibrary>("libz.so.1", [](const DynamicLibrary& library, ZlibLibrary& zlib) {
    // deflateInit2 is a macro, so only the underscored function has a symbol to find.
    return library.resolve("deflateInit2_", zlib.deflateInit2_) && library.resolve("deflate", zlib.deflate) &&
           library.resolve("deflateEnd", zlib.deflateEnd);
  });
}

const Lz4Library* lz4Library() {
  return openedOnce<Lz4Library>("liblz4.so.1", [](const DynamicLibrary& library, Lz4Library& lz4) {
    return library.resolve("LZ4_compressBound", lz4.compressBound) &&
           library.resolve("LZ4_compress_default", lz4.compress_default);
  });
}

const LzmaLibrary* lzmaLibrary() {
  return openedOnce<LzmaLibrary>("liblzma.so.5", [](const DynamicLibrary& library, LzmaLibrary& lzma) {
    return library.resolve("lzma_easy_encoder", lzma.easy_encoder) && library.resolve("lzma_code", lzma.code) &&
           library.resolve("lzma_end", lzma.end);
  });
}

}  // namespace tessaran::compression
