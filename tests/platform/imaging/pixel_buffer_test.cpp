/*
 * Checks pixel buffers, the pool that recycles them, the operations that copy, scale and convert
 * them, and the PNG decoder that fills them. The helpers address a pixel through plane and
 * bytesPerRow, so a row may be wider than its pixels. They treat a BGRA pixel as one 32-bit word,
 * which on a little-endian machine has blue in the lowest byte and alpha in the highest. Refusals
 * are expected as a null buffer, a false result or a failure value, not as an exception.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "platform/imaging/pixel_buffer.h"
#include "platform/imaging/pixel_operations.h"
#include "platform/imaging/png_decoder.h"
#include "support/png_fixture.h"

namespace tessaran {
namespace {

// memcpy reads the four bytes without asking for an aligned address or breaking the aliasing
// rules, which a cast to a 32-bit pointer would risk.
std::uint32_t pixelAt(const PixelBuffer& buffer, int x, int y) {
  std::uint32_t value;
  std::memcpy(&value, buffer.plane(0) + static_cast<std::size_t>(y) * buffer.bytesPerRow(0) + x * 4, 4);
  return value;
}

// Stores the column number in the low bits under an opaque alpha, so that a pixel copied elsewhere
// still tells which column it came from. All rows are alike.
void fillColumns(PixelBuffer& buffer) {
  for (int y = 0; y < buffer.height(); ++y)
    for (int x = 0; x < buffer.width(); ++x) {
      std::uint32_t value = 0xFF000000u | static_cast<std::uint32_t>(x);
      std::memcpy(buffer.plane(0) + static_cast<std::size_t>(y) * buffer.bytesPerRow(0) + x * 4, &value, 4);
    }
}

// The span borrows the string's memory, so the string has to outlive it.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PixelBuffer, RefusesSidesOutsideTheLimitAndOddNV12Sides) {
  struct Case {
    PixelDimensions size;
    PixelFormat format;
    bool valid;
  };
  // A side of 16384 is the largest accepted and 16385 the first refused. NV12 keeps one chroma
  // pair for each 2 × 2 block of pixels, which a width of 3 cannot be divided into.
  for (auto [size, format, valid] : std::vector<Case>{{{1, 1}, PixelFormat::bgra, true},
                                                       {{16384, 1}, PixelFormat::bgra, true},
                                                       {{16385, 1}, PixelFormat::bgra, false},
                                                       {{1, 1LL << 40}, PixelFormat::bgra, false},
                                                       {{0, 10}, PixelFormat::bgra, false},
                                                       {{-2, 10}, PixelFormat::bgra, false},
                                                       {{4, 2}, PixelFormat::nv12VideoRange, true},
                                                       {{3, 2}, PixelFormat::nv12VideoRange, false}}) {
    EXPECT_EQ(PixelBuffer::validDimensions(size, format), valid) << size.width << "x" << size.height;
    EXPECT_EQ(PixelBuffer::create(size, format) != nullptr, valid);
  }
  // The luma plane takes 6 × 4 = 24 bytes. The chroma plane follows it with two rows of 6 bytes,
  // which gives 36 in all, without padding.
  auto nv12 = PixelBuffer::create({6, 4}, PixelFormat::nv12VideoRange);
  EXPECT_EQ(nv12->byteCount(), 36u);
  EXPECT_EQ(nv12->plane(1) - nv12->plane(0), 24);
  EXPECT_EQ(nv12->planeHeight(1), 2);
}

TEST(PixelBufferPool, ReusesReturnedBuffersAndHonoursItsLimit) {
  auto pool = PixelBufferPool::create({8, 8}, PixelFormat::bgra, 2);
  auto first = pool->makeBuffer();
  auto second = pool->makeBuffer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(pool->makeBuffer(), nullptr);  // every buffer is in use
  // Kept only to compare addresses; the buffer itself goes back to the pool on the next line.
  const PixelBuffer* address = first.get();
  first.reset();
  auto again = pool->makeBuffer();
  EXPECT_EQ(again.get(), address);
  for (int round = 0; round < 100; ++round) {
    // The old buffer has to go back first. The assignment alone would call makeBuffer while both
    // buffers are still held, and at the limit of 2 that gives null.
    again.reset();
    again = pool->makeBuffer();
  }
  EXPECT_EQ(pool->allocations(), 2u);
}

TEST(PixelBufferPool, BuffersOutliveTheirPool) {
  auto pool = PixelBufferPool::create({4, 4}, PixelFormat::bgra);
  auto buffer = pool->makeBuffer();
  pool.reset();
  std::memset(buffer->plane(0), 1, buffer->byteCount());  // still valid memory (the sanitizer checks)
  buffer.reset();
}

TEST(PixelOperations, CopiesRegionsScalesAndConverts) {
  auto source = PixelBuffer::create({10, 4}, PixelFormat::bgra);
  fillColumns(*source);
  auto region = PixelBuffer::create({4, 2}, PixelFormat::bgra);
  // The region starts at column 3 and is 4 wide, so its outer pixels come from columns 3 and 6.
  // Starting at column 7 would need columns up to 10, while the last one is 9.
  ASSERT_TRUE(copyRegion(*source, 3, 1, *region));
  EXPECT_EQ(pixelAt(*region, 0, 0), 0xFF000003u);
  EXPECT_EQ(pixelAt(*region, 3, 1), 0xFF000006u);
  EXPECT_FALSE(copyRegion(*source, 7, 0, *region));  // runs past the right side

  auto white = PixelBuffer::create({100, 50}, PixelFormat::bgra);
  std::memset(white->plane(0), 0xFF, white->byteCount());
  auto half = PixelBuffer::create({50, 25}, PixelFormat::bgra);
  ASSERT_TRUE(scaleBox(*white, *half));
  EXPECT_EQ(pixelAt(*half, 49, 24), 0xFFFFFFFFu);

  auto nv12 = PixelBuffer::create({100, 50}, PixelFormat::nv12VideoRange);
  ASSERT_TRUE(convertToNV12(*white, *nv12));
  EXPECT_EQ(nv12->plane(0)[0], 235);  // video range: white is 235
  EXPECT_EQ(nv12->plane(1)[0], 128);
  // The conversion does not scale: a destination of another size is refused.
  EXPECT_FALSE(convertToNV12(*white, *PixelBuffer::create({50, 50}, PixelFormat::nv12VideoRange)));
}

TEST(PngDecoder, DecodesPremultipliedBGRA) {
  auto png = testing::solidPng(3, 2, 0x80FF0000u);  // half-transparent red
  auto decoded = decodePng(bytes(png));
  ASSERT_FALSE(decoded.failure);
  EXPECT_EQ(decoded.image->dimensions(), (PixelDimensions{3, 2}));
  std::uint32_t pixel = pixelAt(*decoded.image, 2, 1);
  EXPECT_EQ(pixel >> 24, 0x80u);
  // Premultiplied, full red at alpha 0x80 becomes 255 × 128 / 255 = 128. One level either way is
  // left for rounding.
  EXPECT_NEAR(static_cast<int>((pixel >> 16) & 0xFF), 0x80, 1);
}

TEST(PngDecoder, RefusesEmptyTruncatedAndOversizedFilesBeforeAllocating) {
  auto png = testing::solidPng(4, 4, 0xFF00FF00u);
  // The first 8 bytes of a PNG are its signature alone, so that case passes for a PNG at first
  // sight but has no header chunk.
  for (const auto& data : {std::string(), png.substr(0, 8), png.substr(0, png.size() / 2), std::string("not a png")}) {
    auto decoded = decodePng(bytes(data));
    EXPECT_EQ(decoded.failure, PngDecoding::Failure::undecodable) << data.size();
    EXPECT_EQ(decoded.image, nullptr);
  }
  // A header that announces 20000 × 20000 pixels (1.6 GB) fails without allocating them.
  auto huge = testing::pngHeaderOnly(20000, 20000);
  EXPECT_EQ(decodePng(bytes(huge)).failure, PngDecoding::Failure::undecodable);
}

}  // namespace
}  // namespace tessaran
