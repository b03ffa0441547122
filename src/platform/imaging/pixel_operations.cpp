#include "platform/imaging/pixel_operations.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/imaging/imaging_libraries.h"

namespace tessaran {

namespace {

// An area average of BGRA: each destination pixel is the mean of the source
// area it covers, edge pixels counted by the part that falls inside. libyuv
// has no such filter for BGRA: asked for a box at a factor that is not a
// power of two it interpolates between two rows and two columns, and one-pixel
// detail (text, hairlines) of a phone screen shrunk 3.5 times flickers and
// breaks up. Two passes, rows first so that the wide one runs over whole rows
// with SIMD: every source row is read once, weighted into a row of 16-bit
// sums; the columns of those sums are then weighted into the destination.
//
// Weights are in 1/256 of a destination pixel per axis and sum to exactly
// 256, so a flat area comes out exact and the result is within about one
// level of the exact average.
constexpr int kWeightBits = 8;
constexpr int kWeightOne = 1 << kWeightBits;

// Per destination pixel along one axis: the first source pixel it covers, how
// many it covers, and the weights of the `taps` source pixels from there
// (zero past its area).
struct AxisTaps {
  int source = 0;
  int destination = 0;
  int taps = 0;  // even, so columns pair up for the multiply-add
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int16_t> weights;  // destination × taps
  // The same two by two as the 32-bit pattern the multiply-add takes.
  std::vector<std::int32_t> pairs;  // destination × taps / 2

  void compute(int sourceLength, int destinationLength) {
    if (source == sourceLength && destination == destinationLength) return;
    source = sourceLength;
    destination = destinationLength;
    const std::int64_t s = source, d = destination;
    // A destination pixel spans s/d source pixels and straddles at most two more.
    taps = static_cast<int>((s + d - 1) / d) + 1;
    taps += taps % 2;
    first.assign(destination, 0);
    count.assign(destination, 0);
    weights.assign(static_cast<std::size_t>(destination) * taps, 0);
    for (int i = 0; i < destination; ++i) {
      // In units of 1/d source pixel, destination pixel i covers [i·s, (i+1)·s).
      const std::int64_t start = i * s, end = start + s;
      const int from = static_cast<int>(start / d), to = static_cast<int>((end + d - 1) / d);
      std::int16_t* weight = weights.data() + static_cast<std::size_t>(i) * taps;
      first[i] = from;
      count[i] = to - from;
      // Rounded as running totals, so that the weights sum to exactly one and
      // no run of them drifts from the area it stands for by more than half
      // a step.
      auto upTo = [&](int k) {  // the part of the area left of source pixel k's right edge, rounded
        const std::int64_t covered = std::clamp<std::int64_t>((k + 1) * d - start, 0, s);
        return static_cast<int>((covered * kWeightOne + s / 2) / s);
      };
      for (int k = from; k < to; ++k) weight[k - from] = static_cast<std::int16_t>(upTo(k) - upTo(k - 1));
    }
    pairs.resize(weights.size() / 2);
    for (std::size_t k = 0; k < pairs.size(); ++k)
      pairs[k] = static_cast<std::int32_t>(static_cast<std::uint16_t>(weights[2 * k]) |
                                           static_cast<std::uint32_t>(static_cast<std::uint16_t>(weights[2 * k + 1])) << 16);
  }
};

#if defined(__x86_64__)
// The row pass with twice the lanes, on processors that have them (nearly
// all): most of a frame's work is here.
__attribute__((target("avx2"))) int weighRowsWide(const std::uint8_t* row, std::ptrdiff_t stride,
                                                  const std::int16_t* weights, int count, std::uint16_t* sums,
                                                  int length) {
  const int whole = length - length % 16;
  // Column by column, the rows' products summed in a register and stored
  // once (then halved, as the narrow pass does): the sums are not read back
  // for every row.
  const __m256i zero = _mm256_setzero_si256();
  if (count <= 4) {
    __m256i weight[4] = {zero, zero, zero, zero};
    for (int k = 0; k < count; ++k) weight[k] = _mm256_set1_epi16(weights[k]);
    for (int j = 0; j < whole; j += 16) {
      __m256i total = zero;
      for (int k = 0; k < count; ++k) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k * stride + j));
        total = _mm256_add_epi16(total, _mm256_mullo_epi16(_mm256_cvtepu8_epi16(bytes), weight[k]));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + j), _mm256_avg_epu16(total, zero));
    }
    return whole;
  }
  for (int k = 0; k < count; ++k) {
    const __m256i weight = _mm256_set1_epi16(weights[k]);
    const std::uint8_t* at = row + k * stride;
    for (int j = 0; j < whole; j += 16) {
      const __m256i product = _mm256_mullo_epi16(
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + j))), weight);
      auto* sum = reinterpret_cast<__m256i*>(sums + j);
      _mm256_storeu_si256(sum, k == 0 ? product : _mm256_add_epi16(_mm256_loadu_si256(sum), product));
    }
  }
  for (int j = 0; j < whole; j += 16) {
    auto* sum = reinterpret_cast<__m256i*>(sums + j);
    _mm256_storeu_si256(sum, _mm256_avg_epu16(_mm256_loadu_si256(sum), zero));
  }
  return whole;
}

// The column pass for two destination pixels at a time, one per half; gives
// the first pixel it left for the narrow pass.
__attribute__((target("avx2"))) int weighColumnsWide(const std::uint16_t* sums, const AxisTaps& columns,
                                                     std::uint8_t* destination) {
  const int taps = columns.taps;
  int x = 0;
  for (; x + 2 <= columns.destination; x += 2) {
    const std::uint16_t* left = sums + static_cast<std::ptrdiff_t>(columns.first[x]) * 4;
    const std::uint16_t* right = sums + static_cast<std::ptrdiff_t>(columns.first[x + 1]) * 4;
    const std::int32_t* pair = columns.pairs.data() + static_cast<std::size_t>(x) * (taps / 2);
    __m256i total = _mm256_set1_epi32(1 << 14);
    for (int k = 0; k < taps / 2; ++k, left += 8, right += 8) {
      const __m256i two = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(right)), 1);
      const __m256i paired = _mm256_unpacklo_epi16(two, _mm256_srli_si256(two, 8));
      const __m256i weights = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(pair[k])),
                                                      _mm_set1_epi32(pair[k + taps / 2]), 1);
      total = _mm256_add_epi32(total, _mm256_madd_epi16(paired, weights));
    }
    const __m256i channels = _mm256_srai_epi32(total, 15);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(channels), _mm256_extracti128_si256(channels, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(destination + 4 * x), _mm_packus_epi16(words, words));
  }
  return x;
}

const bool kHasWideRows = __builtin_cpu_supports("avx2");
#endif

// sums[i] = (Σ weights[k] · row k[i] + 1) / 2 over `count` rows `stride` apart:
// at most 255 · 256 / 2, so the column pass can multiply them as signed 16-bit.
void weighRows(const std::uint8_t* row, std::ptrdiff_t stride, const std::int16_t* weights, int count,
               std::uint16_t* sums, int length) {
  int i = 0;
#if defined(__x86_64__)
  if (kHasWideRows) i = weighRowsWide(row, stride, weights, count, sums, length);
  // Row after row, so that each row streams through once from memory while
  // the sums (a few KB) stay in the cache.
  const __m128i zero = _mm_setzero_si128();
  const int whole = i > 0 ? i : length - length % 16;
  for (int k = 0; k < count && i == 0; ++k) {
    const __m128i weight = _mm_set1_epi16(weights[k]);
    const std::uint8_t* at = row + k * stride;
    for (int j = 0; j < whole; j += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + j));
      const __m128i low = _mm_mullo_epi16(_mm_unpacklo_epi8(bytes, zero), weight);
      const __m128i high = _mm_mullo_epi16(_mm_unpackhi_epi8(bytes, zero), weight);
      auto* sum = reinterpret_cast<__m128i*>(sums + j);
      if (k == 0) {
        _mm_storeu_si128(sum, low);
        _mm_storeu_si128(sum + 1, high);
      } else {
        _mm_storeu_si128(sum, _mm_add_epi16(_mm_loadu_si128(sum), low));
        _mm_storeu_si128(sum + 1, _mm_add_epi16(_mm_loadu_si128(sum + 1), high));
      }
    }
  }
  for (int j = 0; j < whole && i == 0; j += 8) {
    auto* sum = reinterpret_cast<__m128i*>(sums + j);
    _mm_storeu_si128(sum, _mm_avg_epu16(_mm_loadu_si128(sum), zero));
  }
  i = whole;
#endif
  for (; i < length; ++i) {
    unsigned sum = 0;
    for (int k = 0; k < count; ++k) sum += static_cast<unsigned>(weights[k]) * row[k * stride + i];
    sums[i] = static_cast<std::uint16_t>((sum + 1) / 2);
  }
}

// One destination row from a row of sums (padded with `taps` zero pixels).
void weighColumns(const std::uint16_t* sums, const AxisTaps& columns, std::uint8_t* destination) {
  const int taps = columns.taps;
  int x = 0;
#if defined(__x86_64__)
  if (kHasWideRows) x = weighColumnsWide(sums, columns, destination);
#endif
  for (; x < columns.destination; ++x) {
    const std::uint16_t* pixel = sums + static_cast<std::ptrdiff_t>(columns.first[x]) * 4;
#if defined(__x86_64__)
    const std::int32_t* pair = columns.pairs.data() + static_cast<std::size_t>(x) * (taps / 2);
    __m128i total = _mm_set1_epi32(1 << 14);
    for (int k = 0; k < taps / 2; ++k, pixel += 8) {
      // Two pixels' channels side by side (b0 b1 g0 g1 r0 r1 a0 a1), each pair
      // multiplied by its two weights and added in one step.
      const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel));
      const __m128i paired = _mm_unpacklo_epi16(two, _mm_srli_si128(two, 8));
      total = _mm_add_epi32(total, _mm_madd_epi16(paired, _mm_set1_epi32(pair[k])));
    }
    const __m128i channels = _mm_srai_epi32(total, 15);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(channels, channels), channels);
    const int bgra = _mm_cvtsi128_si32(packed);
    std::memcpy(destination + 4 * x, &bgra, 4);
#else
    const std::int16_t* weight = columns.weights.data() + static_cast<std::size_t>(x) * taps;
    for (int channel = 0; channel < 4; ++channel) {
      int total = 1 << 14;
      for (int k = 0; k < taps; ++k) total += weight[k] * pixel[4 * k + channel];
      destination[4 * x + channel] = static_cast<std::uint8_t>(std::min(total >> 15, 255));
    }
#endif
  }
}

// A downscale on both axes (neither side grows).
void averageArea(const std::uint8_t* bgra, int bytesPerRow, int width, int height, PixelBuffer& destination) {
  // Capture threads scale frame after frame at one size: the tables and the
  // row of sums are made once per size and thread, not per frame.
  thread_local AxisTaps columns, rows;
  thread_local std::vector<std::uint16_t> sums;
  columns.compute(width, destination.width());
  rows.compute(height, destination.height());
  // The last columns' taps reach past the row with no weight: the padding
  // there only has to exist.
  const std::size_t length = (static_cast<std::size_t>(width) + columns.taps) * 4;
  if (sums.size() != length) sums.assign(length, 0);
  std::uint8_t* out = destination.plane(0);
  for (int y = 0; y < destination.height(); ++y, out += destination.bytesPerRow(0)) {
    weighRows(bgra + static_cast<std::ptrdiff_t>(rows.first[y]) * bytesPerRow, bytesPerRow,
              rows.weights.data() + static_cast<std::size_t>(y) * rows.taps, rows.count[y], sums.data(), width * 4);
    weighColumns(sums.data(), columns, out);
  }
}

}  // namespace

bool copyRegion(const PixelBuffer& source, int x, int y, PixelBuffer& destination) {
  if (source.format() != destination.format() || x < 0 || y < 0 || x + destination.width() > source.width() ||
      y + destination.height() > source.height())
    return false;
  const YuvLibrary* yuv = yuvLibrary();
  if (source.format() == PixelFormat::bgra) {
    const std::uint8_t* origin = source.plane(0) + static_cast<std::size_t>(y) * source.bytesPerRow(0) + x * 4;
    return yuv && yuv->ARGBCopy(origin, source.bytesPerRow(0), destination.plane(0), destination.bytesPerRow(0),
                                destination.width(), destination.height()) == 0;
  }
  if (x % 2 != 0 || y % 2 != 0) return false;
  const std::uint8_t* luma = source.plane(0) + static_cast<std::size_t>(y) * source.bytesPerRow(0) + x;
  const std::uint8_t* chroma = source.plane(1) + static_cast<std::size_t>(y / 2) * source.bytesPerRow(1) + x;
  return yuv && yuv->NV12Copy(luma, source.bytesPerRow(0), chroma, source.bytesPerRow(1), destination.plane(0),
                              destination.bytesPerRow(0), destination.plane(1), destination.bytesPerRow(1),
                              destination.width(), destination.height()) == 0;
}

bool scaleBox(const std::uint8_t* bgra, int bytesPerRow, int width, int height, PixelBuffer& destination) {
  if (destination.format() != PixelFormat::bgra || width < 1 || height < 1) return false;
  const YuvLibrary* yuv = yuvLibrary();
  if (width == destination.width() && height == destination.height())
    return yuv &&
           yuv->ARGBCopy(bgra, bytesPerRow, destination.plane(0), destination.bytesPerRow(0), width, height) == 0;
  if (destination.width() <= width && destination.height() <= height) {
    averageArea(bgra, bytesPerRow, width, height, destination);
    return true;
  }
  return yuv && yuv->ARGBScale(bgra, bytesPerRow, width, height, destination.plane(0), destination.bytesPerRow(0),
                               destination.width(), destination.height(), libyuv::kFilterBox) == 0;
}

bool scaleBox(const PixelBuffer& source, PixelBuffer& destination) {
  if (source.format() != destination.format()) return false;
  if (source.format() == PixelFormat::bgra)
    return scaleBox(source.plane(0), source.bytesPerRow(0), source.width(), source.height(), destination);
  const YuvLibrary* yuv = yuvLibrary();
  return yuv && yuv->NV12Scale(source.plane(0), source.bytesPerRow(0), source.plane(1), source.bytesPerRow(1),
                               source.width(), source.height(), destination.plane(0), destination.bytesPerRow(0),
                               destination.plane(1), destination.bytesPerRow(1), destination.width(),
                               destination.height(), libyuv::kFilterBox) == 0;
}

bool convertToNV12(const PixelBuffer& bgra, PixelBuffer& nv12) {
  if (bgra.format() != PixelFormat::bgra || nv12.format() != PixelFormat::nv12VideoRange ||
      bgra.width() < nv12.width() || bgra.height() < nv12.height() || bgra.width() > nv12.width() + 1 ||
      bgra.height() > nv12.height() + 1)
    return false;
  const YuvLibrary* yuv = yuvLibrary();
  return yuv && yuv->ARGBToNV12(bgra.plane(0), bgra.bytesPerRow(0), nv12.plane(0), nv12.bytesPerRow(0), nv12.plane(1),
                                nv12.bytesPerRow(1), nv12.width(), nv12.height()) == 0;
}

bool convertToBGRA(const PixelBuffer& nv12, PixelBuffer& bgra) {
  if (nv12.format() != PixelFormat::nv12VideoRange || bgra.format() != PixelFormat::bgra ||
      nv12.dimensions() != bgra.dimensions())
    return false;
  const YuvLibrary* yuv = yuvLibrary();
  return yuv && yuv->NV12ToARGB(nv12.plane(0), nv12.bytesPerRow(0), nv12.plane(1), nv12.bytesPerRow(1), bgra.plane(0),
                                bgra.bytesPerRow(0), bgra.width(), bgra.height()) == 0;
}

bool premultiplyAlpha(PixelBuffer& bgra) {
  if (bgra.format() != PixelFormat::bgra) return false;
  const YuvLibrary* yuv = yuvLibrary();
  if (!yuv) return false;
  yuv->ARGBAttenuate(bgra.plane(0), bgra.bytesPerRow(0), bgra.plane(0), bgra.bytesPerRow(0), bgra.width(),
                     bgra.height());
  return true;
}

void setOpaque(std::uint8_t* bgra, int bytesPerRow, int width, int height) {
  for (int row = 0; row < height; ++row) {
    std::uint8_t* pixel = bgra + static_cast<std::size_t>(row) * bytesPerRow + 3;
    for (int column = 0; column < width; ++column, pixel += 4) *pixel = 0xFF;
  }
}

}  // namespace tessaran
