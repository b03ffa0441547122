// stream_framing.h: what the block-framed formats (lz4, lzfse) share:
// little-endian headers, gathering input into whole blocks, the end magic.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/compression/compression.h"

namespace tessaran::compression {

inline void appendLittleEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Gathers input into blocks of kBlockBytes and hands each full block (and, on
// flush, the last partial one) to the format's block writer.
class BlockCollector {
 public:
  using BlockWriter = bool (*)(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out);
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  explicit BlockCollector(BlockWriter writer) : writer_(writer) { block_.reserve(kBlockBytes); }

  bool add(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
    while (!input.empty()) {
      std::size_t take = std::min(input.size(), kBlockBytes - block_.size());
      block_.insert(block_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
      input = input.subspan(take);
      if (block_.size() == kBlockBytes && !flush(out)) return false;
    }
    return true;
  }

  bool flush(std::vector<std::uint8_t>& out) {
    if (block_.empty()) return true;
    bool written = writer_(block_, out);
    block_.clear();
    return written;
  }

 private:
  BlockWriter writer_;
  std::vector<std::uint8_t> block_;
};

// A format made of independent blocks and an end-of-stream magic.
class BlockFramedEncodeStream : public EncodeStream {
 public:
  BlockFramedEncodeStream(BlockCollector::BlockWriter writer, std::uint32_t endOfStreamMagic)
      : blocks_(writer), endOfStreamMagic_(endOfStreamMagic) {}

 protected:
  bool encode(std::span<const std::uint8_t> chunk, std::vector<std::uint8_t>& out) override {
    return blocks_.add(chunk, out);
  }
  bool finish(std::vector<std::uint8_t>& out) override {
    if (!blocks_.flush(out)) return false;
    appendLittleEndian32(out, endOfStreamMagic_);
    return true;
  }

 private:
  BlockCollector blocks_;
  std::uint32_t endOfStreamMagic_;
};

}  // namespace tessaran::compression
