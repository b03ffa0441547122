/*
 * Checks the encoders for four formats against separate decoders and, for small inputs, against
 * exact bytes. Inputs are either repetitive log text or pseudo-random noise, so both shrinking and
 * non-shrinking data are covered. They go through encodeAll in one call or through encodeInSteps,
 * which feeds an EncodeStream piece by piece; both results must decode to the input.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/compression/compression.h"
#include "support/compression_decoders.h"

namespace tessaran::compression {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::decode;

// The lines differ only in their number, which makes the text highly compressible.
Bytes logLines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += R"({"level":"info","message":"request )" + std::to_string(i) + R"( finished","tags":["http"]})" "\n";
  }
  return Bytes(text.begin(), text.end());
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
Bytes noise(std::size_t count) {
  std::mt19937 generator(7);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// Pushes the input through in pieces of `inputStep` bytes into an output
// window of `outputStep` bytes, the way a file is streamed.
std::optional<Bytes> encodeInSteps(Algorithm algorithm, const Bytes& input, std::size_t inputStep, std::size_t outputStep) {
  auto stream = EncodeStream::make(algorithm);
  if (!stream) return std::nullopt;
  Bytes output;
  Bytes window(outputStep);
  std::size_t offset = 0;
  // The bound turns a stream that stops making progress into a failed test instead of an endless
  // loop.
  for (int rounds = 0; rounds < 10'000'000; ++rounds) {
    const std::size_t take = std::min(inputStep, input.size() - offset);
    std::span<const std::uint8_t> source(input.data() + offset, take);
    std::span<std::uint8_t> destination(window);
    // Stays true once the remaining input fits in one step, so later rounds keep asking the stream
    // to finish while it empties its output. Empty input is "last" from the first round.
    const bool last = offset + take == input.size();
    // Both spans are moved past what was used, so what they still hold is the unused part. If 777
    // bytes are offered and 100 remain in the source, the offset advances by 677, and the 100 are
    // offered again.
    Status status = stream->process(source, destination, last);
    offset += take - source.size();
    output.insert(output.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(window.size() - destination.size()));
    if (status == Status::end) return output;
    if (status == Status::error) return std::nullopt;
  }
  return std::nullopt;
}

const Algorithm kAlgorithms[] = {Algorithm::zlib, Algorithm::lz4, Algorithm::lzfse, Algorithm::lzma};

std::string nameOf(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::zlib: return "zlib";
    case Algorithm::lz4: return "lz4";
    case Algorithm::lzfse: return "lzfse";
    case Algorithm::lzma: return "lzma";
  }
  return "?";
}

TEST(Compression, EveryFormatRoundTripsThroughItsDecoder) {
  const std::pair<const char*, Bytes> inputs[] = {
      {"empty", {}},
      {"one byte", {'x'}},
      {"log lines over several blocks", logLines(5000)},
      {"incompressible", noise(150'000)},
  };
  for (Algorithm algorithm : kAlgorithms) {
    for (const auto& [name, input] : inputs) {
      auto encoded = encodeAll(algorithm, input);
      ASSERT_TRUE(encoded) << nameOf(algorithm) << " " << name;
      EXPECT_EQ(decode(algorithm, *encoded), input) << nameOf(algorithm) << " " << name;
    }
  }
}

TEST(Compression, TinyInputAndOutputStepsGiveTheSameDecodedBytes) {
  const Bytes input = logLines(3000);
  for (Algorithm algorithm : kAlgorithms) {
    // A 13-byte window forces the encoder to carry pending output over many calls.
    auto encoded = encodeInSteps(algorithm, input, 777, 13);
    ASSERT_TRUE(encoded) << nameOf(algorithm);
    EXPECT_EQ(decode(algorithm, *encoded), input) << nameOf(algorithm);
  }
}

TEST(Compression, CompressingFormatsShrinkLogText) {
  const Bytes input = logLines(5000);
  // lzfse is left out: in the layouts checked below its blocks carry their bytes unshrunk.
  for (Algorithm algorithm : {Algorithm::zlib, Algorithm::lz4, Algorithm::lzma}) {
    EXPECT_LT(encodeAll(algorithm, input)->size(), input.size() / 3) << nameOf(algorithm);
  }
}

TEST(Compression, FramedFormatsHaveTheirExactLayout) {
  const Bytes abc{'a', 'b', 'c'};
  // A block marker, the size as four bytes with the lowest first, the three bytes themselves, then
  // the end marker: 4 + 4 + 3 + 4 = 15 bytes.
  const Bytes lzfse{'b', 'v', 'x', '-', 3, 0, 0, 0, 'a', 'b', 'c', 'b', 'v', 'x', '$'};
  EXPECT_EQ(encodeAll(Algorithm::lzfse, abc), lzfse);
  // Empty input has no block, only the end marker.
  EXPECT_EQ(encodeAll(Algorithm::lzfse, {}), (Bytes{'b', 'v', 'x', '$'}));
  // Three bytes do not shrink under LZ4, so they travel as a stored block.
  const Bytes lz4{'b', 'v', '4', '-', 3, 0, 0, 0, 'a', 'b', 'c', 'b', 'v', '4', '$'};
  EXPECT_EQ(encodeAll(Algorithm::lz4, abc), lz4);
  // An .xz stream starts with its magic.
  auto xz = encodeAll(Algorithm::lzma, abc);
  ASSERT_TRUE(xz);
  EXPECT_EQ(Bytes(xz->begin(), xz->begin() + 6), (Bytes{0xFD, '7', 'z', 'X', 'Z', 0x00}));
}

TEST(Compression, LzfseBlocksHoldAtMost64KiB) {
  const Bytes input = noise(64 * 1024 + 1);
  auto encoded = encodeAll(Algorithm::lzfse, input);
  ASSERT_TRUE(encoded);
  // 65537 bytes need two blocks, each with an 8-byte header, and one 4-byte end marker: 65537 + 16
  // + 4 = 65557.
  EXPECT_EQ(encoded->size(), input.size() + 2 * 8 + 4);
  // Skips the first header, its 65536 bytes and the second marker, which leads to index 65548, the
  // lowest byte of the second size.
  EXPECT_EQ((*encoded)[4 + 4 + 64 * 1024 + 4], 1);  // second block's size: one byte
}

}  // namespace
}  // namespace tessaran::compression
