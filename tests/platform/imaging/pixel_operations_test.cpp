/*
 * Holds scaleBox to the exact mean of the source area under each destination pixel. fineDetail
 * draws a picture that is hard to shrink, areaAverage works out the reference in floating point,
 * and deviation measures how far a scaled picture is from it. The same bounds are then turned on
 * libyuv's own scaling, which has to miss them widely, so that passing them means something. The
 * remaining tests cover flat colour in padded rows, copies at the same size and sizes that grow.
 */
#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/imaging/pixel_buffer.h"
#include "platform/imaging/pixel_operations.h"

namespace tessaran {
namespace {

// Fine detail as a phone screen has it: one-pixel lines (hairlines, text
// strokes) in blue, a field of single black and white pixels in green, a
// smooth ramp in red and a varying alpha.
std::shared_ptr<PixelBuffer> fineDetail(int width, int height) {
  auto image = PixelBuffer::create({width, height}, PixelFormat::bgra);
  // A fixed start value gives the same picture on every run, so the measured deviations can be
  // repeated.
  std::uint32_t noise = 0x9E3779B9u;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* pixel = image->plane(0) + static_cast<std::size_t>(y) * image->bytesPerRow(0);
    for (int x = 0; x < width; ++x, pixel += 4) {
      // The unsigned arithmetic wraps by design. Only the top bit is used below, because the low
      // bits of such a generator repeat after short periods.
      noise = noise * 1664525u + 1013904223u;
      pixel[0] = (x % 3 == 0 || y % 4 == 0) ? 255 : 0;
      pixel[1] = (noise >> 31) != 0 ? 255 : 0;
      // Runs from 0 in the first column to 255 in the last; the max keeps a picture one pixel wide
      // from dividing by zero.
      pixel[2] = static_cast<std::uint8_t>(255 * x / std::max(1, width - 1));
      // Alternates between 128 and 255 like a chessboard, so alpha has fine detail to average as
      // well.
      pixel[3] = static_cast<std::uint8_t>(128 + 127 * ((x + y) % 2));
    }
  }
  return image;
}

// Each destination pixel as the exact mean of the source area it covers.
std::vector<double> areaAverage(const PixelBuffer& source, int width, int height) {
  // Four sums per pixel in the byte order of the source, rows packed without padding. Each channel
  // is averaged on its own; alpha does not weight the colours.
  std::vector<double> average(static_cast<std::size_t>(width) * height * 4);
  const double stepX = static_cast<double>(source.width()) / width, stepY = static_cast<double>(source.height()) / height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The area covered, in source pixels. From 301 to 50 columns the step is 6.02, so
      // destination column 1 covers 6.02 to 12.04: 0.98 of column 6, all of 7 to 11 and 0.04 of
      // column 12.
      const double top = y * stepY, bottom = top + stepY, left = x * stepX, right = left + stepX;
      double* out = &average[(static_cast<std::size_t>(y) * width + x) * 4];
      // The limit at the source height matters when rounding puts bottom slightly past the last
      // row, which would otherwise read beyond the picture. The column loop does the same with the
      // width.
      for (int row = static_cast<int>(top); row < std::min<double>(source.height(), bottom); ++row) {
        const double cover = std::min(bottom, row + 1.0) - std::max(top, static_cast<double>(row));
        const std::uint8_t* pixel = source.plane(0) + static_cast<std::size_t>(row) * source.bytesPerRow(0);
        for (int column = static_cast<int>(left); column < std::min<double>(source.width(), right); ++column) {
          const double weight = cover * (std::min(right, column + 1.0) - std::max(left, static_cast<double>(column)));
          for (int channel = 0; channel < 4; ++channel) out[channel] += weight * pixel[column * 4 + channel];
        }
      }
      // The weights of one destination pixel add up to the area of one step in each direction, so
      // dividing by that area turns the sum into a mean.
      for (int channel = 0; channel < 4; ++channel) out[channel] /= stepX * stepY;
    }
  return average;
}

// Both values are in levels of the 0 to 255 range, taken over all four channels.
struct Deviation {
  double largest = 0;
  double rms = 0;
};

// The reference must have been made for the size of the scaled picture. It is indexed as packed
// rows, the picture by its own stride.
Deviation deviation(const PixelBuffer& scaled, const std::vector<double>& reference) {
  Deviation result;
  double squares = 0;
  for (int y = 0; y < scaled.height(); ++y)
    for (int x = 0; x < scaled.width(); ++x)
      for (int channel = 0; channel < 4; ++channel) {
        const double error =
            scaled.plane(0)[static_cast<std::size_t>(y) * scaled.bytesPerRow(0) + x * 4 + channel] -
            reference[(static_cast<std::size_t>(y) * scaled.width() + x) * 4 + channel];
        result.largest = std::max(result.largest, std::abs(error));
        squares += error * error;
      }
  result.rms = std::sqrt(squares / (static_cast<double>(scaled.width()) * scaled.height() * 4));
  return result;
}

// Within a level or two of the exact mean everywhere; an interpolation between
// two rows and two columns misses one-pixel detail by a hundred levels.
constexpr double kLargestDeviation = 2.0;
// Catches a small error spread over the whole picture: a constant shift of 1.5 levels stays within
// the largest deviation but not within this.
constexpr double kRmsDeviation = 1.0;

TEST(ScaleBox, AveragesTheCoveredAreaOfFineDetail) {
  struct Case {
    std::string name;
    PixelDimensions source;
    PixelDimensions destination;
  };
  // The factors run from about 1.08 (97 to 90 rows) to a whole picture of 37 × 23 averaged into
  // one pixel. Uneven factors make areas begin and end inside source pixels, while a half and a
  // third use whole pixels only.
  const std::vector<Case> cases{
      {"phone screen to 720 (3.55x)", {1179, 2556}, {332, 720}},
      {"phone screen to 1280 (just under 2x)", {1179, 2556}, {590, 1280}},
      {"exactly half", {640, 480}, {320, 240}},
      {"exactly a third (odd factor)", {300, 180}, {100, 60}},
      {"different factor per axis", {301, 97}, {50, 90}},
      {"a single pixel", {37, 23}, {1, 1}},
      {"a single row", {64, 9}, {10, 1}},
  };
  for (const auto& [name, sourceSize, destinationSize] : cases) {
    SCOPED_TRACE(name);
    const auto source = fineDetail(static_cast<int>(sourceSize.width), static_cast<int>(sourceSize.height));
    const auto reference =
        areaAverage(*source, static_cast<int>(destinationSize.width), static_cast<int>(destinationSize.height));
    auto scaled = PixelBuffer::create(destinationSize, PixelFormat::bgra);
    ASSERT_TRUE(scaleBox(*source, *scaled));
    const auto [largest, rms] = deviation(*scaled, reference);
    EXPECT_LE(largest, kLargestDeviation);
    EXPECT_LE(rms, kRmsDeviation);
  }
}

TEST(ScaleBox, TheBoundTellsAnAreaAverageFromATwoTapInterpolation) {
  // The fixture and its bound are worth something only if an interpolation
  // between two rows and two columns fails them: libyuv's BGRA scaling does
  // that at these factors, for a bilinear and for a box filter alike.
  const auto source = fineDetail(1179, 2556);
  // The two phone screen sizes of the test above.
  for (const PixelDimensions size : {PixelDimensions{332, 720}, PixelDimensions{590, 1280}}) {
    const auto reference = areaAverage(*source, static_cast<int>(size.width), static_cast<int>(size.height));
    for (const auto filter : {libyuv::kFilterBilinear, libyuv::kFilterBox}) {
      auto interpolated = PixelBuffer::create(size, PixelFormat::bgra);
      // What libyuv calls ARGB lies in memory as B, G, R, A, so the planes can be handed over as
      // they are. It returns 0 on success.
      ASSERT_EQ(libyuv::ARGBScale(source->plane(0), source->bytesPerRow(0), source->width(), source->height(),
                                  interpolated->plane(0), interpolated->bytesPerRow(0), interpolated->width(),
                                  interpolated->height(), filter),
                0);
      const auto [largest, rms] = deviation(*interpolated, reference);
      // Ten times the bound, so more than 20 levels at the worst sample and more than 10 in the
      // mean: a near miss would not show that the fixture tells the two methods apart.
      EXPECT_GT(largest, 10 * kLargestDeviation) << size.width << " filter " << filter;
      EXPECT_GT(rms, 10 * kRmsDeviation) << size.width << " filter " << filter;
    }
  }
}

TEST(ScaleBox, KeepsAFlatColourExactAndReadsRowsByTheirStride) {
  // Rows wider than their pixels (a mapped surface's padding): the padding is
  // never part of the picture.
  constexpr int kWidth = 101, kHeight = 53, kStride = kWidth * 4 + 36;
  // Each row takes 101 × 4 + 36 = 440 bytes, and the padding stays zero. Any of it averaged into
  // the picture would darken the right edge.
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(kStride) * kHeight, 0x00);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::uint8_t colour[4] = {0x12, 0x9A, 0xFE, 0x7F};
      std::memcpy(&rows[static_cast<std::size_t>(y) * kStride + x * 4], colour, 4);
    }
  // One strong shrink, one that takes a single pixel off each side, and one that reduces the width
  // to one column while keeping every row.
  for (const PixelDimensions size : {PixelDimensions{29, 15}, PixelDimensions{100, 52}, PixelDimensions{1, 53}}) {
    auto scaled = PixelBuffer::create(size, PixelFormat::bgra);
    ASSERT_TRUE(scaleBox(rows.data(), kStride, kWidth, kHeight, *scaled));
    for (int y = 0; y < scaled->height(); ++y)
      for (int x = 0; x < scaled->width(); ++x) {
        const std::uint8_t* pixel = scaled->plane(0) + static_cast<std::size_t>(y) * scaled->bytesPerRow(0) + x * 4;
        // Compared exactly, without the tolerance used above: the mean of equal values is that
        // value, so a rounding loss such as 0xFE becoming 0xFD fails.
        ASSERT_EQ(std::vector<std::uint8_t>(pixel, pixel + 4), (std::vector<std::uint8_t>{0x12, 0x9A, 0xFE, 0x7F}))
            << size.width << "x" << size.height << " at " << x << "," << y;
      }
  }
}

TEST(ScaleBox, GrowsAndKeepsSizesAsBefore) {
  // Only a shrink on both axes is averaged; a side that grows interpolates,
  // and the same size is a copy.
  const auto source = fineDetail(40, 30);
  auto same = PixelBuffer::create({40, 30}, PixelFormat::bgra);
  ASSERT_TRUE(scaleBox(*source, *same));
  // Row by row, 40 pixels × 4 bytes = 160, so that padding after a row is not compared.
  for (int y = 0; y < 30; ++y)
    EXPECT_EQ(std::memcmp(same->plane(0) + y * same->bytesPerRow(0), source->plane(0) + y * source->bytesPerRow(0), 160),
              0);
  // The second size shrinks the width from 40 to 20 but grows the height from 30 to 45, so it must
  // interpolate too.
  for (const PixelDimensions size : {PixelDimensions{80, 60}, PixelDimensions{20, 45}}) {
    auto grown = PixelBuffer::create(size, PixelFormat::bgra);
    auto expected = PixelBuffer::create(size, PixelFormat::bgra);
    ASSERT_TRUE(scaleBox(*source, *grown));
    // The expected picture comes straight from libyuv, which ties scaleBox to the very bytes the
    // library gives with this filter.
    ASSERT_EQ(libyuv::ARGBScale(source->plane(0), source->bytesPerRow(0), 40, 30, expected->plane(0),
                                expected->bytesPerRow(0), expected->width(), expected->height(), libyuv::kFilterBox),
              0);
    for (int y = 0; y < grown->height(); ++y)
      EXPECT_EQ(std::memcmp(grown->plane(0) + y * grown->bytesPerRow(0), expected->plane(0) + y * expected->bytesPerRow(0),
                            grown->width() * 4),
                0)
          << size.width << "x" << size.height << " row " << y;
  }
}

}  // namespace
}  // namespace tessaran
