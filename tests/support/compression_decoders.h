// compression_decoders.h: decoders for the four stream formats, written in
// the tests from the formats alone, so that a stream our encoders write must
// be readable by any conforming reader: raw inflate (zlib), the LZ4 block
// framing around liblz4's block decoder, LZFSE uncompressed blocks, and
// liblzma's .xz decoder. The libraries come with tessaran::platform_compression.
#pragma once

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/compression/compression.h"

namespace tessaran::testing {

using Bytes = std::vector<std::uint8_t>;

// Inflates a bare deflate stream in 4 KiB pieces. A stream that is cut short makes zlib report an
// error once it can go no further, so the loop ends and the result is nothing, never a partial
// output. Empty input ends the same way.
inline std::optional<Bytes> inflateRaw(const Bytes& input) {
  z_stream stream{};
  // Negative window bits tell zlib to expect neither header nor checksum; 15 allows the full 32
  // KiB of back-reference distance.
  if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  Bytes output;
  std::uint8_t window[4096];
  int result;
  do {
    stream.next_out = window;
    stream.avail_out = sizeof window;
    result = inflate(&stream, Z_NO_FLUSH);
    output.insert(output.end(), window, window + (sizeof window - stream.avail_out));
  } while (result == Z_OK);
  // Bytes left over after the final deflate block also count as a failure, so the stream must fill
  // the input exactly.
  const bool complete = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return output;
}

inline std::optional<Bytes> decodeXz(const Bytes& input) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) return std::nullopt;
  stream.next_in = input.data();
  stream.avail_in = input.size();
  Bytes output;
  std::uint8_t window[4096];
  lzma_ret result;
  do {
    stream.next_out = window;
    stream.avail_out = sizeof window;
    // LZMA_FINISH says that no input follows, so a truncated stream ends in an error instead of a
    // wait for more.
    result = lzma_code(&stream, LZMA_FINISH);
    output.insert(output.end(), window, window + (sizeof window - stream.avail_out));
  } while (result == LZMA_OK);
  lzma_end(&stream);
  if (result != LZMA_STREAM_END) return std::nullopt;
  return output;
}

// Moves the offset forward only on success. The offset must not exceed the input's size, or the
// unsigned subtraction wraps and the length check passes.
inline std::optional<std::uint32_t> readLittleEndian32(const Bytes& input, std::size_t& offset) {
  if (input.size() - offset < 4) return std::nullopt;
  std::uint32_t value = 0;
  // Starts at the highest byte: 62 76 34 24 in the input becomes 0x24347662.
  for (int i = 3; i >= 0; --i) value = (value << 8) | input[offset + static_cast<std::size_t>(i)];
  offset += 4;
  return value;
}

// Walks the blocks until the end marker. Three stored bytes make a 15-byte stream: the offset goes
// 4 (magic), 8 (size), 11 (data), 15 (end marker), which equals the input's size.
inline std::optional<Bytes> decodeFramedLz4(const Bytes& input) {
  Bytes output;
  std::size_t offset = 0;
  for (;;) {
    auto magic = readLittleEndian32(input, offset);
    if (!magic) return std::nullopt;
    if (*magic == 0x24347662) return offset == input.size() ? std::optional(output) : std::nullopt;  // bv4$
    auto decodedSize = readLittleEndian32(input, offset);
    if (!decodedSize) return std::nullopt;
    if (*magic == 0x2d347662) {  // bv4-
      // Compares with what remains rather than adding to the offset, so a huge size cannot
      // overflow the sum.
      if (input.size() - offset < *decodedSize) return std::nullopt;
      output.insert(output.end(), input.begin() + static_cast<std::ptrdiff_t>(offset),
                    input.begin() + static_cast<std::ptrdiff_t>(offset + *decodedSize));
      offset += *decodedSize;
    } else if (*magic == 0x31347662) {  // bv41
      auto encodedSize = readLittleEndian32(input, offset);
      if (!encodedSize || input.size() - offset < *encodedSize) return std::nullopt;
      Bytes block(*decodedSize);
      int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(input.data() + offset),
                                         reinterpret_cast<char*>(block.data()), static_cast<int>(*encodedSize),
                                         static_cast<int>(block.size()));
      // liblz4 returns a negative number for a malformed block and a smaller count for a short
      // one; both fail here. Each block is decoded by itself, so one that refers back into an
      // earlier block's output fails too.
      if (produced != static_cast<int>(*decodedSize)) return std::nullopt;
      output.insert(output.end(), block.begin(), block.end());
      offset += *encodedSize;
    } else {
      return std::nullopt;
    }
  }
}

// Reads uncompressed ("bvx-") blocks and the end marker ("bvx$"); any other
// block type is a failure here, since our encoder writes no other kind.
inline std::optional<Bytes> decodeLzfse(const Bytes& input) {
  Bytes output;
  std::size_t offset = 0;
  for (;;) {
    auto magic = readLittleEndian32(input, offset);
    if (!magic) return std::nullopt;
    if (*magic == 0x24787662) return offset == input.size() ? std::optional(output) : std::nullopt;
    if (*magic != 0x2d787662) return std::nullopt;
    auto size = readLittleEndian32(input, offset);
    // The first test must come first: it keeps a missing size from being dereferenced.
    if (!size || input.size() - offset < *size) return std::nullopt;
    output.insert(output.end(), input.begin() + static_cast<std::ptrdiff_t>(offset),
                  input.begin() + static_cast<std::ptrdiff_t>(offset + *size));
    offset += *size;
  }
}

inline std::optional<Bytes> decode(compression::Algorithm algorithm, const Bytes& input) {
  switch (algorithm) {
    case compression::Algorithm::zlib: return inflateRaw(input);
    case compression::Algorithm::lz4: return decodeFramedLz4(input);
    case compression::Algorithm::lzfse: return decodeLzfse(input);
    case compression::Algorithm::lzma: return decodeXz(input);
  }
  // Reached only by a value outside the four cases, since each of them returns.
  return std::nullopt;
}

}  // namespace tessaran::testing
