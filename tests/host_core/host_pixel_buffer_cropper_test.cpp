/*
 * Checks the geometry and the pixels of cropping and scaling for host frames. The crop rectangle
 * is tested alone first, then through the cropper, which returns the frame itself when nothing is
 * cut, a new buffer when something is, and nothing when it has no buffer to give. The scaling
 * tests cover one function that makes a new buffer in each case here and one that hands back its
 * input when no scaling is needed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "host_core/host_pixel_buffer_cropper.h"

namespace tessaran {
namespace {

// Fills each pixel with its own position, x from bit 8 up and the low byte of y below, under an
// opaque alpha. Pixel (250, 7) holds 0xFF00FA07, so a copied pixel shows where it came from; y
// repeats after 256 rows.
std::shared_ptr<PixelBuffer> columns(std::int64_t width, std::int64_t height) {
  auto buffer = PixelBuffer::create({width, height}, PixelFormat::bgra);
  for (int y = 0; y < buffer->height(); ++y)
    for (int x = 0; x < buffer->width(); ++x) {
      std::uint32_t value = 0xFF000000u | static_cast<std::uint32_t>(x) << 8 | static_cast<std::uint32_t>(y & 0xFF);
      std::memcpy(buffer->plane(0) + static_cast<std::size_t>(y) * buffer->bytesPerRow(0) + x * 4, &value, 4);
    }
  return buffer;
}

// Steps by bytesPerRow, not by width * 4, because rows may be padded. There is no bounds check, so
// x and y must lie inside the buffer.
std::uint32_t pixelAt(const PixelBuffer& buffer, int x, int y) {
  std::uint32_t value;
  std::memcpy(&value, buffer.plane(0) + static_cast<std::size_t>(y) * buffer.bytesPerRow(0) + x * 4, 4);
  return value;
}

TEST(ContentCropRect, CutsTheCentredRegionOrientedLikeTheFrame) {
  struct Case {
    std::int64_t width, height;
    std::optional<double> ratio;
    std::optional<ContentCropRect> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Rectangles are x, y, width, height, and nullopt means nothing is cut. For 1920 × 1080 at 0.46,
  // 1920 * 0.46 = 883.2 becomes the even 882, and (1080 - 882) / 2 puts y at 99. For 1179 × 2556
  // at 0.5 the long side is cut instead, to 1179 / 0.5 = 2358. A cut side never falls below 2, so
  // 3 × 1000 at 0.001 keeps a width of 2.
  std::vector<Case> cases = {
      {1920, 1080, 0.46, ContentCropRect{0, 99, 1920, 882}},
      {1080, 1920, 0.46, ContentCropRect{99, 0, 882, 1920}},
      {1000, 1000, 0.5, ContentCropRect{250, 0, 500, 1000}},
      {2000, 1200, 0.5, ContentCropRect{0, 100, 2000, 1000}},
      {1179, 2556, 0.5, ContentCropRect{0, 99, 1179, 2358}},
      {1000, 1000, 1.0005, std::nullopt},
      {1179, 2556, 0.4613, std::nullopt},
      {1000, 1000, std::nullopt, std::nullopt},
      {1000, 1000, nan, std::nullopt},
      {1000, 1000, inf, std::nullopt},
      {1000, 1000, 0, std::nullopt},
      {1000, 1000, -1, std::nullopt},
      {0, 1000, 0.5, std::nullopt},
      {1000, -1, 0.5, std::nullopt},
      {3, 1000, 0.001, ContentCropRect{0, 0, 2, 1000}},
      {2, 1000, 0.001, std::nullopt},
      {1000, 3, 1000.0, ContentCropRect{0, 0, 1000, 2}},
      {1001, 500, 1.0, ContentCropRect{250, 0, 500, 500}},  // odd leftover pixel stays on the right
  };
  for (const auto& [width, height, ratio, expected] : cases) {
    auto rect = contentCropRect(width, height, ratio);
    EXPECT_EQ(rect, expected) << width << "x" << height << " ratio " << ratio.value_or(-99);
  }
}

TEST(HostPixelBufferCropper, PassesUncutFramesThroughAndCopiesTheCutRegion) {
  HostPixelBufferCropper cropper;
  PixelBufferRef frame = columns(1000, 1000);
  auto same = cropper.crop(frame, 1.0);
  ASSERT_TRUE(same);
  // Comparing pointers shows that an uncut frame is passed on without a copy.
  EXPECT_EQ(same->get(), frame.get());

  auto cut = cropper.crop(frame, 0.5);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)->dimensions(), (PixelDimensions{500, 1000}));
  // The cut starts at x = (1000 - 500) / 2 = 250, so output columns 0 and 499 are source columns
  // 250 and 749.
  EXPECT_EQ(pixelAt(**cut, 0, 7), pixelAt(*frame, 250, 7));
  EXPECT_EQ(pixelAt(**cut, 499, 999), pixelAt(*frame, 749, 999));
}

TEST(HostPixelBufferCropper, YieldsNothingWhenNoOutputBufferCanBeHad) {
  // Allows one output buffer at a time. While held keeps it, a second crop gets none; releasing it
  // makes the next crop work again.
  HostPixelBufferCropper cropper(1);
  PixelBufferRef frame = columns(100, 100);
  auto held = cropper.crop(frame, 0.5);
  ASSERT_TRUE(held);
  EXPECT_EQ(cropper.crop(frame, 0.5), std::nullopt);  // the caller sends the frame uncut
  held.reset();
  EXPECT_TRUE(cropper.crop(frame, 0.5));
}

TEST(HostPixelBufferCropper, CutsNV12FramesOnEvenPixels) {
  HostPixelBufferCropper cropper;
  // 1002 × 500 at ratio 1 cuts 500 × 500 from x 251: the cut starts at 250.
  PixelBufferRef frame = PixelBuffer::create({1002, 500}, PixelFormat::nv12VideoRange);
  std::memset(const_cast<PixelBuffer&>(*frame).plane(0), 0, frame->byteCount());
  // Marks one brightness byte at x 250 in an otherwise zero frame. Had the cut begun at 251, the
  // first output byte would be 0. Colour samples are shared by pairs of pixels, so an odd start
  // would split a pair.
  const_cast<PixelBuffer&>(*frame).plane(0)[250] = 77;
  auto cut = cropper.crop(frame, 1.0);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)->format(), PixelFormat::nv12VideoRange);
  EXPECT_EQ((*cut)->dimensions(), (PixelDimensions{500, 500}));
  EXPECT_EQ((*cut)->plane(0)[0], 77);
  EXPECT_EQ((*cut)->width() % 2, 0);
  EXPECT_EQ((*cut)->height() % 2, 0);
}

TEST(MakePixelBuffer, ScalesToTheMaximumDimensionOrKeepsTheSize) {
  struct Case {
    std::optional<std::int64_t> maxDimension;
    PixelDimensions expected;
  };
  PixelBufferRef image = columns(2000, 1000);
  // The limit only shrinks: 2000 × 1000 at 500 becomes a quarter on each side, while 3000, the
  // exact size or no limit leave it unchanged.
  for (auto [maxDimension, expected] : std::vector<Case>{{500, {500, 250}}, {3000, {2000, 1000}},
                                                           {std::nullopt, {2000, 1000}}, {2000, {2000, 1000}}}) {
    auto buffer = makePixelBuffer(image, maxDimension);
    EXPECT_EQ(buffer->dimensions(), expected) << maxDimension.value_or(-1);
    // A new buffer even at the same size, unlike downscaledImage below.
    EXPECT_NE(buffer.get(), image.get());
    EXPECT_EQ(buffer->format(), PixelFormat::bgra);
  }
  EXPECT_THROW(makePixelBuffer(PixelBuffer::create({4, 4}, PixelFormat::nv12VideoRange), std::nullopt),
               HostPixelBufferConversionError);
}

TEST(DownscaledImage, KeepsTheLongerSideWithinTheMaximum) {
  struct Case {
    PixelDimensions source;
    std::optional<double> maximum;
    PixelDimensions expected;
  };
  // The shorter side is rounded down but stays at least 1: 2048 * 1080 / 2732 = 809.6 gives 809,
  // and 5000 × 1 keeps its height of 1. A maximum of 0 means no limit.
  for (auto [source, maximum, expected] : std::vector<Case>{{{1179, 2556}, 1080, {498, 1080}},
                                                              {{2048, 2732}, 1080, {809, 1080}},
                                                              {{5000, 1}, 1080, {1080, 1}},
                                                              {{1000, 3}, 1080, {1000, 3}},
                                                              {{1080, 40}, 1080, {1080, 40}},
                                                              {{2000, 10}, 0, {2000, 10}},
                                                              {{2000, 10}, std::nullopt, {2000, 10}}}) {
    PixelBufferRef image = PixelBuffer::create(source, PixelFormat::bgra);
    auto scaled = downscaledImage(image, maximum);
    EXPECT_EQ(scaled->dimensions(), expected) << source.width << "x" << source.height;
    if (expected == source) {
      EXPECT_EQ(scaled.get(), image.get());
    }
  }
}

}  // namespace
}  // namespace tessaran
