// lzfse_encoder.h: our own LZFSE stream writer.
//
// Debian ships no LZFSE library, so rotated logs are written as valid LZFSE
// streams made of uncompressed blocks: each block is the magic "bvx-", the
// block's byte count as a 32-bit little-endian number and the bytes
// themselves; the stream ends with the magic "bvx$". Every LZFSE decoder reads
// such a stream and gives back the input; the file is as large as its input
// plus eight bytes per 64 KiB block and four at the end.
#pragma once

#include <memory>

#include "platform/compression/compression.h"

namespace tessaran::compression {

std::unique_ptr<EncodeStream> makeLzfseEncodeStream();

}  // namespace tessaran::compression
