// compression_libraries.h: zlib, liblz4 and liblzma, each opened the first
// time an encoder of its format is made (base/dynamic_library/
// dynamic_library.h): rotated log files are their only users, none of them
// before the host's port opens.
//
// Each accessor is nullptr when its library cannot be opened or lacks a
// function called here; EncodeStream::make then gives no encoder, as when
// the library cannot set one up. Thread-safe; the tables live until the
// process ends.
//
//   const ZlibLibrary* zlib = zlibLibrary();
//   if (!zlib || zlib->deflateInit2_(&stream, ..., ZLIB_VERSION, sizeof(z_stream)) != Z_OK) return nullptr;
#pragma once

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>

namespace tessaran::compression {

// zlib's functions called here, under their names; deflateInit2 is a macro
// over deflateInit2_, which is called with the version and size it passes.
struct ZlibLibrary {
  decltype(&::deflateInit2_) deflateInit2_ = nullptr;
  decltype(&::deflate) deflate = nullptr;
  decltype(&::deflateEnd) deflateEnd = nullptr;
};

// liblz4's functions called here, under their names without "LZ4_".
struct Lz4Library {
  decltype(&::LZ4_compressBound) compressBound = nullptr;
  decltype(&::LZ4_compress_default) compress_default = nullptr;
};

// liblzma's functions called here, under their names without "lzma_".
struct LzmaLibrary {
  decltype(&::lzma_easy_encoder) easy_encoder = nullptr;
  decltype(&::lzma_code) code = nullptr;
  decltype(&::lzma_end) end = nullptr;
};

const ZlibLibrary* zlibLibrary();
const Lz4Library* lz4Library();
const LzmaLibrary* lzmaLibrary();

}  // namespace tessaran::compression
