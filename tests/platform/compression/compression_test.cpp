#include <gtest/gtest.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "platform/compression/compression.h"

namespace tessaran::compression {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reference decoders, written from the formats alone, so that a stream the
// encoder writes must be readable by any conforming reader.

std::optional<Bytes> inflateRaw(const Bytes& input) {
  z_stream stream{};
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
  const bool complete = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return output;
}

std::optional<Bytes> decodeXz(const Bytes& input) {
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
    result = lzma_code(&stream, LZMA_FINISH);
    output.insert(output.end(), window, window + (sizeof window - stream.avail_out));
  } while (result == LZMA_OK);
  lzma_end(&stream);
  if (result != LZMA_STREAM_END) return std::nullopt;
  return output;
}

std::optional<std::uint32_t> readLittleEndian32(const Bytes& input, std::size_t& offset) {
  if (input.size() - offset < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | input[offset + static_cast<std::size_t>(i)];
  offset += 4;
  return value;
}

std::optional<Bytes> decodeFramedLz4(const Bytes& input) {
  Bytes output;
  std::size_t offset = 0;
  for (;;) {
    auto magic = readLittleEndian32(input, offset);
    if (!magic) return std::nullopt;
    if (*magic == 0x24347662) return offset == input.size() ? std::optional(output) : std::nullopt;  // bv4$
    auto decodedSize = readLittleEndian32(input, offset);
    if (!decodedSize) return std::nullopt;
    if (*magic == 0x2d347662) {  // bv4-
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
std::optional<Bytes> decodeLzfse(const Bytes& input) {
  Bytes output;
  std::size_t offset = 0;
  for (;;) {
    auto magic = readLittleEndian32(input, offset);
    if (!magic) return std::nullopt;
    if (*magic == 0x24787662) return offset == input.size() ? std::optional(output) : std::nullopt;
    if (*magic != 0x2d787662) return std::nullopt;
    auto size = readLittleEndian32(input, offset);
    if (!size || input.size() - offset < *size) return std::nullopt;
    output.insert(output.end(), input.begin() + static_cast<std::ptrdiff_t>(offset),
                  input.begin() + static_cast<std::ptrdiff_t>(offset + *size));
    offset += *size;
  }
}

std::optional<Bytes> decode(Algorithm algorithm, const Bytes& input) {
  switch (algorithm) {
    case Algorithm::zlib: return inflateRaw(input);
    case Algorithm::lz4: return decodeFramedLz4(input);
    case Algorithm::lzfse: return decodeLzfse(input);
    case Algorithm::lzma: return decodeXz(input);
  }
  return std::nullopt;
}

Bytes logLines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += R"({"level":"info","message":"request )" + std::to_string(i) + R"( finished","tags":["http"]})" "\n";
  }
  return Bytes(text.begin(), text.end());
}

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
  for (int rounds = 0; rounds < 10'000'000; ++rounds) {
    const std::size_t take = std::min(inputStep, input.size() - offset);
    std::span<const std::uint8_t> source(input.data() + offset, take);
    std::span<std::uint8_t> destination(window);
    const bool last = offset + take == input.size();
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
    auto encoded = encodeInSteps(algorithm, input, 777, 13);
    ASSERT_TRUE(encoded) << nameOf(algorithm);
    EXPECT_EQ(decode(algorithm, *encoded), input) << nameOf(algorithm);
  }
}

TEST(Compression, CompressingFormatsShrinkLogText) {
  const Bytes input = logLines(5000);
  for (Algorithm algorithm : {Algorithm::zlib, Algorithm::lz4, Algorithm::lzma}) {
    EXPECT_LT(encodeAll(algorithm, input)->size(), input.size() / 3) << nameOf(algorithm);
  }
}

TEST(Compression, FramedFormatsHaveTheirExactLayout) {
  const Bytes abc{'a', 'b', 'c'};
  const Bytes lzfse{'b', 'v', 'x', '-', 3, 0, 0, 0, 'a', 'b', 'c', 'b', 'v', 'x', '$'};
  EXPECT_EQ(encodeAll(Algorithm::lzfse, abc), lzfse);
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
  EXPECT_EQ(encoded->size(), input.size() + 2 * 8 + 4);
  EXPECT_EQ((*encoded)[4 + 4 + 64 * 1024 + 4], 1);  // second block's size: one byte
}

}  // namespace
}  // namespace tessaran::compression
