// Reference for the frame writer: a straightforward RFC 6455 writer that
// sizes one buffer for header and payload and fills it (for a client frame,
// masking a word at a time while copying), on the same 1 KiB payload and key
// as EncodeMaskedFrame and EncodeServerFrame.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tessaran {
namespace {

std::vector<std::uint8_t> straightforwardFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                               const std::uint8_t* key) {
  const std::size_t length = payload.size();
  const std::size_t lengthBytes = length <= 125 ? 0 : length <= 0xFFFF ? 2 : 8;
  const std::size_t header = 2 + lengthBytes + (key != nullptr ? 4 : 0);
  std::vector<std::uint8_t> out(header + length);
  std::uint8_t* p = out.data();
  *p++ = static_cast<std::uint8_t>(0x80 | opcode);
  const std::uint8_t maskBit = key != nullptr ? 0x80 : 0x00;
  if (lengthBytes == 0) {
    *p++ = static_cast<std::uint8_t>(maskBit | length);
  } else {
    *p++ = static_cast<std::uint8_t>(maskBit | (lengthBytes == 2 ? 126 : 127));
    for (std::size_t i = lengthBytes; i-- > 0;) *p++ = static_cast<std::uint8_t>(std::uint64_t{length} >> (8 * i));
  }
  if (key == nullptr) {
    std::memcpy(p, payload.data(), length);
  } else {
    std::memcpy(p, key, 4);
    p += 4;
    // Masked while copied, eight bytes at a time (the key twice), then the tail.
    std::uint8_t wideKey[8];
    for (std::size_t i = 0; i < 8; ++i) wideKey[i] = key[i % 4];
    std::uint64_t word;
    std::memcpy(&word, wideKey, 8);
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, payload.data() + i, 8);
      chunk ^= word;
      std::memcpy(p + i, &chunk, 8);
    }
    for (; i < length; ++i) p[i] = payload[i] ^ key[i % 4];
  }
  return out;
}

const std::array<std::uint8_t, 4> kReferenceKey = {0x37, 0xFA, 0x21, 0x3D};

void StraightforwardEncodeMaskedFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(1024, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(straightforwardFrame(0x2, payload, kReferenceKey.data()));
}
BENCHMARK(StraightforwardEncodeMaskedFrame);

void StraightforwardEncodeServerFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(1024, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(straightforwardFrame(0x2, payload, nullptr));
}
BENCHMARK(StraightforwardEncodeServerFrame);

}  // namespace
}  // namespace tessaran
