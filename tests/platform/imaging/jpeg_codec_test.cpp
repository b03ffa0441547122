// JPEG decoding for display: the size it decodes at for a box, and the
// picture it gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/imaging/jpeg_codec.h"
#include "platform/imaging/pixel_buffer.h"

namespace tessaran {
namespace {

// A JPEG of `size` in one colour (B, G, R).
std::vector<std::uint8_t> flatJPEG(PixelDimensions size, std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
  auto image = PixelBuffer::create(size, PixelFormat::bgra);
  for (std::int64_t y = 0; y < size.height; ++y) {
    std::uint8_t* pixel = image->plane(0) + y * image->bytesPerRow(0);
    for (std::int64_t x = 0; x < size.width; ++x, pixel += 4) {
      pixel[0] = blue;
      pixel[1] = green;
      pixel[2] = red;
      pixel[3] = 255;
    }
  }
  auto jpeg = encodeJPEG(*image, 88);
  EXPECT_TRUE(jpeg);
  return jpeg.value_or(std::vector<std::uint8_t>{});
}

// The decoder halves while the box still gets at least what it shows of the
// picture, down to an eighth, and never for a picture that fits.
TEST(JPEGDecoding, ShrinksByHalvesOnlyAsFarAsTheBoxShowsThePicture) {
  const auto thumbnail = flatJPEG({496, 1080}, 40, 120, 200);
  const struct {
    std::optional<PixelDimensions> box;
    PixelDimensions decoded;
  } cases[] = {
      {std::nullopt, {496, 1080}},
      {PixelDimensions{284, 618}, {496, 1080}},   // the widest tile: more than half is shown
      {PixelDimensions{568, 1236}, {496, 1080}},  // the same at twice the pixel ratio: bigger than the picture
      {PixelDimensions{248, 540}, {248, 540}},    // exactly half
      {PixelDimensions{248, 2000}, {248, 540}},   // a box of another shape: its narrower side decides
      {PixelDimensions{124, 270}, {124, 270}},    // a quarter
      {PixelDimensions{20, 20}, {62, 135}},       // never below an eighth
      {PixelDimensions{0, 0}, {496, 1080}},       // an empty box asks for nothing
  };
  for (const auto& [box, decoded] : cases) {
    auto image = decodeJPEG(thumbnail, box);
    ASSERT_TRUE(image) << (box ? box->width : -1);
    EXPECT_EQ(image->dimensions(), decoded) << (box ? box->width : -1) << "×" << (box ? box->height : -1);
    EXPECT_EQ(image->format(), PixelFormat::bgra);
  }
}

TEST(JPEGDecoding, GivesTheColourOpaqueAndNothingForWhatIsNoJPEG) {
  // An odd size, reduced: the decoder rounds the sides up.
  auto image = decodeJPEG(flatJPEG({101, 203}, 40, 120, 200), PixelDimensions{25, 50});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->dimensions(), (PixelDimensions{26, 51}));
  const std::uint8_t* middle = image->plane(0) + 25 * image->bytesPerRow(0) + 13 * 4;
  EXPECT_LE(std::abs(middle[0] - 40), 4);
  EXPECT_LE(std::abs(middle[1] - 120), 4);
  EXPECT_LE(std::abs(middle[2] - 200), 4);
  EXPECT_EQ(middle[3], 255);

  const std::vector<std::uint8_t> notJPEG{0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_EQ(decodeJPEG(notJPEG), nullptr);
  EXPECT_EQ(decodeJPEG({}), nullptr);
  auto whole = flatJPEG({64, 64}, 0, 0, 0);
  whole.resize(whole.size() / 3);  // cut short: the header reads, the data does not
  EXPECT_EQ(decodeJPEG(whole), nullptr);
}

}  // namespace
}  // namespace tessaran
