/*
 * Compresses a byte stream piece by piece, with a different encoder behind the same interface for
 * each algorithm. process() passes input in chunks to the encoder's encode(), which appends to
 * pending_, and drain() moves those bytes on into the caller's destination. Once all input is
 * taken and finalize is set, finish() adds the closing bytes. Callers repeat process() until it
 * returns end or error, as encodeAll() does for a buffer held in memory.
 */
#include "platform/compression/compression.h"

#include <algorithm>
#include <cstring>

#include "platform/compression/compression_libraries.h"
#include "platform/compression/lzfse_encoder.h"
#include "platform/compression/stream_framing.h"

namespace tessaran::compression {
namespace {

// Raw DEFLATE: negative window bits leave out the zlib header and trailer.
class ZlibEncodeStream final : public EncodeStream {
 public:
  explicit ZlibEncodeStream(const ZlibLibrary& zlib) : zlib_(zlib) {}
  bool start() {
    // deflateInit2 is a macro, so the table holds the function beneath it, and the version and
    // struct size the macro would add are passed by hand. zlib refuses to start if they do not
    // match the loaded library.
    started_ = zlib_.deflateInit2_(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY,
                                   ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) == Z_OK;
    return started_;
  }
  ~ZlibEncodeStream() override {
    if (started_) zlib_.deflateEnd(&stream_);
  }

 protected:
  bool encode(std::span<const std::uint8_t> chunk, std::vector<std::uint8_t>& out) override {
    return run(chunk, out, Z_NO_FLUSH);
  }
  bool finish(std::vector<std::uint8_t>& out) override { return run({}, out, Z_FINISH); }

 private:
  bool run(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out, int flush) {
    // The cast is needed because zlib declares next_in without const by default; deflate only
    // reads the input.
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    std::uint8_t window[16 * 1024];
    for (;;) {
      stream_.next_out = window;
      stream_.avail_out = sizeof window;
      int result = zlib_.deflate(&stream_, flush);
      if (result == Z_STREAM_ERROR) return false;
      out.insert(out.end(), window, window + (sizeof window - stream_.avail_out));
      // When finishing, Z_OK or Z_BUF_ERROR means the window was too small for the rest, so the
      // loop goes round with an empty one until Z_STREAM_END.
      if (flush == Z_FINISH) {
        if (result == Z_STREAM_END) return true;
        if (result != Z_OK && result != Z_BUF_ERROR) return false;
      } else if (stream_.avail_in == 0 && stream_.avail_out != 0) {
        return true;
      }
    }
  }

  const ZlibLibrary& zlib_;
  // zlib's internal state points back to this struct, so the object must not be moved after
  // start().
  z_stream stream_{};
  bool started_ = false;
};

// LZ4 blocks in the platform's framing: "bv41" + decoded size + encoded size +
// the raw LZ4 block, or "bv4-" + size + the bytes when LZ4 would not shrink
// them, and "bv4$" at the end. Blocks are independent of each other.
constexpr std::uint32_t kLz4CompressedBlockMagic = 0x31347662;    // "bv41"
// Written low byte first, 0x2d347662 goes out as 62 76 34 2d, which reads "bv4-".
constexpr std::uint32_t kLz4UncompressedBlockMagic = 0x2d347662;  // "bv4-"
constexpr std::uint32_t kLz4EndOfStreamMagic = 0x24347662;        // "bv4$"

// Only ever called for a stream that make() gave out, so with the library open.
bool writeLz4Block(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out) {
  const Lz4Library& lz4 = *lz4Library();
  const int size = static_cast<int>(block.size());
  std::vector<char> encoded(static_cast<std::size_t>(lz4.compressBound(size)));
  const int encodedSize = lz4.compress_default(reinterpret_cast<const char*>(block.data()), encoded.data(), size,
                                               static_cast<int>(encoded.size()));
  // LZ4 returns 0 on failure, and such a block is stored as it is, so this function has no failing
  // path. A block of 1000 bytes that encodes to 400 takes 12 + 400 bytes, and a stored one takes 8
  // + 1000.
  if (encodedSize > 0 && encodedSize < size) {
    appendLittleEndian32(out, kLz4CompressedBlockMagic);
    appendLittleEndian32(out, static_cast<std::uint32_t>(size));
    appendLittleEndian32(out, static_cast<std::uint32_t>(encodedSize));
    out.insert(out.end(), encoded.begin(), encoded.begin() + encodedSize);
  } else {
    appendLittleEndian32(out, kLz4UncompressedBlockMagic);
    appendLittleEndian32(out, static_cast<std::uint32_t>(size));
    out.insert(out.end(), block.begin(), block.end());
  }
  return true;
}

// An .xz container with LZMA2 at preset 6.
class LzmaEncodeStream final : public EncodeStream {
 public:
  explicit LzmaEncodeStream(const LzmaLibrary& lzma) : lzma_(lzma) {}
  bool start() {
    started_ = lzma_.easy_encoder(&stream_, 6, LZMA_CHECK_CRC64) == LZMA_OK;
    return started_;
  }
  ~LzmaEncodeStream() override {
    // Frees the encoder's memory, which exists only if start() succeeded.
    if (started_) lzma_.end(&stream_);
  }

 protected:
  bool encode(std::span<const std::uint8_t> chunk, std::vector<std::uint8_t>& out) override {
    return run(chunk, out, LZMA_RUN);
  }
  bool finish(std::vector<std::uint8_t>& out) override { return run({}, out, LZMA_FINISH); }

 private:
  bool run(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out, lzma_action action) {
    stream_.next_in = input.data();
    stream_.avail_in = input.size();
    std::uint8_t window[16 * 1024];
    for (;;) {
      stream_.next_out = window;
      stream_.avail_out = sizeof window;
      lzma_ret result = lzma_.code(&stream_, action);
      out.insert(out.end(), window, window + (sizeof window - stream_.avail_out));
      // LZMA_STREAM_END comes only under LZMA_FINISH, once the container's closing part is
      // written. Under LZMA_RUN the loop ends when the input is used up and the window was not
      // filled.
      if (result == LZMA_STREAM_END) return true;
      if (result != LZMA_OK) return false;
      if (action == LZMA_RUN && stream_.avail_in == 0 && stream_.avail_out != 0) return true;
    }
  }

  const LzmaLibrary& lzma_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<EncodeStream> EncodeStream::make(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::zlib: {
      const ZlibLibrary* zlib = zlibLibrary();
      if (!zlib) return nullptr;
      auto stream = std::make_unique<ZlibEncodeStream>(*zlib);
      if (!stream->start()) return nullptr;
      return stream;
    }
    case Algorithm::lz4:
      // writeLz4Block() dereferences the library pointer unchecked, so this test has to come
      // before the stream is handed out.
      if (!lz4Library()) return nullptr;
      return std::make_unique<BlockFramedEncodeStream>(&writeLz4Block, kLz4EndOfStreamMagic);
    case Algorithm::lzfse:
      return makeLzfseEncodeStream();
    case Algorithm::lzma: {
      const LzmaLibrary* lzma = lzmaLibrary();
      if (!lzma) return nullptr;
      auto stream = std::make_unique<LzmaEncodeStream>(*lzma);
      if (!stream->start()) return nullptr;
      return stream;
    }
  }
  return nullptr;
}

// Moves destination past the bytes written, which is how the caller learns the count. With 10
// bytes pending and room for 4, it copies 4 and leaves pendingOffset_ at 4 for the next call.
// pending_ is cleared only when fully copied, so process() can take an empty pending_ to mean that
// all output is out.
void EncodeStream::drain(std::span<std::uint8_t>& destination) {
  const std::size_t count = std::min(destination.size(), pending_.size() - pendingOffset_);
  if (count > 0) std::memcpy(destination.data(), pending_.data() + pendingOffset_, count);
  destination = destination.subspan(count);
  pendingOffset_ += count;
  if (pendingOffset_ == pending_.size()) {
    pending_.clear();
    pendingOffset_ = 0;
  }
}

Status EncodeStream::process(std::span<const std::uint8_t>& source, std::span<std::uint8_t>& destination,
                             bool finalize) {
  // A failure is final: later calls return error without touching the encoder again.
  if (failed_) return Status::error;
  drain(destination);
  // New input is taken only once earlier output is out, which keeps the
  // pending buffer at about one chunk's worth.
  while (pending_.empty() && !source.empty()) {
    // An encoder may keep a chunk to itself and output nothing; pending_ then stays empty and the
    // loop takes the next chunk.
    const std::size_t take = std::min(source.size(), kChunkBytes);
    if (!encode(source.first(take), pending_)) {
      failed_ = true;
      return Status::error;
    }
    source = source.subspan(take);
    drain(destination);
  }
  // Input can remain here when the destination filled up, and it must be encoded before the stream
  // is closed. finished_ keeps finish() from running twice when the closing bytes need several
  // calls to drain.
  if (finalize && source.empty() && !finished_ && pending_.empty()) {
    if (!finish(pending_)) {
      failed_ = true;
      return Status::error;
    }
    finished_ = true;
    drain(destination);
  }
  // Until the last byte is drained the answer is ok, and the caller has to come back with more
  // room.
  return finished_ && pending_.empty() ? Status::end : Status::ok;
}

std::optional<std::vector<std::uint8_t>> encodeAll(Algorithm algorithm, std::span<const std::uint8_t> input) {
  auto stream = EncodeStream::make(algorithm);
  if (!stream) return std::nullopt;
  std::vector<std::uint8_t> output;
  std::uint8_t window[64 * 1024];
  for (;;) {
    std::span<std::uint8_t> destination(window);
    // process() advances input itself, so each pass continues where the last one stopped. Empty
    // input still goes through finish() and gives a valid empty stream.
    Status status = stream->process(input, destination, true);
    output.insert(output.end(), window, window + (sizeof window - destination.size()));
    if (status == Status::end) return output;
    if (status == Status::error) return std::nullopt;
  }
}

}  // namespace tessaran::compression
