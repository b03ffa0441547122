// compression.h: streaming encoders for the four stream formats that rotated
// log files are written in.
//
//   zlib   raw DEFLATE (RFC 1951), no zlib header or trailer (zlib)
//   lz4    LZ4 blocks in the block framing "bv41"/"bv4-"/"bv4$" (liblz4)
//   lzfse  LZFSE stream of uncompressed "bvx-" blocks ended by "bvx$" (our own)
//   lzma   an .xz stream, preset 6 with a CRC64 check (liblzma)
//
// An EncodeStream works like a compression stream of the platform library:
// hand it input and an output window, it consumes what it can and fills what
// it can; with `finalize` set it flushes and reports `end` once the last byte
// of the stream has been handed out. Memory stays bounded: at most one block
// of pending output is held at a time. One stream, one thread.
//
//   auto stream = compression::EncodeStream::make(compression::Algorithm::zlib);
//   std::span<const std::uint8_t> in = bytes;
//   std::span<std::uint8_t> out = window;
//   auto status = stream->process(in, out, /*finalize=*/true);  // advances in and out
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessaran::compression {

enum class Algorithm { zlib, lz4, lzfse, lzma };

enum class Status {
  ok,     // more input is welcome, or more output is pending
  end,    // finalised and every byte handed out
  error,  // the encoder failed; the stream is unusable
};

class EncodeStream {
 public:
  // A new encoder, or nullptr when its library cannot be opened or cannot
  // set one up.
  static std::unique_ptr<EncodeStream> make(Algorithm algorithm);

  virtual ~EncodeStream() = default;
  EncodeStream(const EncodeStream&) = delete;
  EncodeStream& operator=(const EncodeStream&) = delete;

  // Consumes bytes from the front of `source` and writes into the front of
  // `destination`, advancing both. Set `finalize` once the whole input has
  // been given (it may come with the last bytes); keep calling with it set
  // until `end`.
  Status process(std::span<const std::uint8_t>& source, std::span<std::uint8_t>& destination, bool finalize);

 protected:
  EncodeStream() = default;

  // Encodes all of `chunk` (at most kChunkBytes), appending output to `out`.
  virtual bool encode(std::span<const std::uint8_t> chunk, std::vector<std::uint8_t>& out) = 0;
  // Appends everything still held back and the stream's trailer to `out`.
  virtual bool finish(std::vector<std::uint8_t>& out) = 0;

  static constexpr std::size_t kChunkBytes = 64 * 1024;

 private:
  void drain(std::span<std::uint8_t>& destination);

  std::vector<std::uint8_t> pending_;
  std::size_t pendingOffset_ = 0;
  bool finished_ = false;
  bool failed_ = false;
};

// Encodes a whole buffer at once; nothing when the encoder fails.
std::optional<std::vector<std::uint8_t>> encodeAll(Algorithm algorithm, std::span<const std::uint8_t> input);

}  // namespace tessaran::compression
