/*
 * Supplies the block writer and end magic that turn the shared block framing into an LZFSE stream.
 * An input of 65,537 bytes becomes blocks of 65,536 and 1 bytes, 65,557 bytes in all.
 */
#include "platform/compression/lzfse_encoder.h"

#include "platform/compression/stream_framing.h"

namespace tessaran::compression {
namespace {

constexpr std::uint32_t kUncompressedBlockMagic = 0x2d787662;  // "bvx-"
constexpr std::uint32_t kEndOfStreamMagic = 0x24787662;        // "bvx$"

bool writeUncompressedBlock(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out) {
  appendLittleEndian32(out, kUncompressedBlockMagic);
  // The cast cannot truncate: BlockCollector passes at most 64 KiB.
  appendLittleEndian32(out, static_cast<std::uint32_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  return true;
}

}  // namespace

std::unique_ptr<EncodeStream> makeLzfseEncodeStream() {
  return std::make_unique<BlockFramedEncodeStream>(&writeUncompressedBlock, kEndOfStreamMagic);
}

}  // namespace tessaran::compression
