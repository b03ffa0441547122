// A phone screen (1179 × 2556 BGRA) shrunk to the stream's sizes: the
// capture's area average next to libyuv's BGRA scaling, which interpolates
// between two rows and two columns, as the price of the better picture. Each
// run reads a screen that has just left the cache, as a device's newly drawn
// frame has.
//
//   tessaran_bench_platform_imaging_scale --benchmark_filter=720
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <vector>

#include "platform/imaging/pixel_buffer.h"
#include "platform/imaging/pixel_operations.h"

namespace {

using namespace tessaran;

constexpr int kWidth = 1179, kHeight = 2556;

// Screens enough to outgrow the last-level cache, read in turn.
struct Screens {
  Screens() {
    for (auto& screen : screens) {
      screen = PixelBuffer::create({kWidth, kHeight}, PixelFormat::bgra);
      std::uint32_t noise = 12345;
      for (std::size_t index = 0; index < screen->byteCount(); ++index) {
        noise = noise * 1664525u + 1013904223u;
        screen->plane(0)[index] = static_cast<std::uint8_t>(noise >> 24);
      }
    }
  }
  const PixelBuffer& next() { return *screens[turn++ % screens.size()]; }
  std::vector<std::shared_ptr<PixelBuffer>> screens = std::vector<std::shared_ptr<PixelBuffer>>(8);
  std::size_t turn = 0;
};

Screens& screens() {
  static Screens made;
  return made;
}

void areaAverage(benchmark::State& state) {
  auto scaled = PixelBuffer::create({state.range(0), state.range(1)}, PixelFormat::bgra);
  screens();  // made before the clock runs
  for (auto _ : state) {
    benchmark::DoNotOptimize(scaleBox(screens().next(), *scaled));
    benchmark::ClobberMemory();
  }
}

void libyuvInterpolation(benchmark::State& state) {
  auto scaled = PixelBuffer::create({state.range(0), state.range(1)}, PixelFormat::bgra);
  screens();  // made before the clock runs
  for (auto _ : state) {
    const PixelBuffer& screen = screens().next();
    benchmark::DoNotOptimize(libyuv::ARGBScale(screen.plane(0), screen.bytesPerRow(0), kWidth, kHeight,
                                               scaled->plane(0), scaled->bytesPerRow(0), scaled->width(),
                                               scaled->height(), libyuv::kFilterBox));
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(areaAverage)->Args({332, 720})->Args({590, 1280})->Unit(benchmark::kMicrosecond);
BENCHMARK(libyuvInterpolation)->Args({332, 720})->Args({590, 1280})->Unit(benchmark::kMicrosecond);
