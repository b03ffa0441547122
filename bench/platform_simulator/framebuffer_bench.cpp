// The capture path's first step: one consistent copy of a device's frame out
// of the shared framebuffer, next to a plain memcpy of the same 12 MB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "simulator_bridge/shared_framebuffer.h"

namespace {

using tessaran::sim::SharedFramebuffer;
using tessaran::sim::SharedFramebufferWriter;

constexpr std::uint32_t kWidth = 1179, kHeight = 2556;  // an iPhone 16 Pro screen
constexpr std::size_t kBytes = std::size_t{kWidth} * kHeight * 4;

struct Framebuffer {
  Framebuffer() {
    char pattern[] = "/tmp/tessaran-fb-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    writer.emplace(SharedFramebufferWriter::create(folder / "framebuffer", kWidth, kHeight));
    std::vector<std::uint8_t> frame(kBytes, 0x7F);
    writer->publish(frame, kWidth, kHeight);
    reader = SharedFramebuffer::open(folder / "framebuffer");
  }
  ~Framebuffer() {
    reader.reset();
    writer.reset();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  std::optional<SharedFramebufferWriter> writer;
  std::shared_ptr<SharedFramebuffer> reader;
};

void CopyFrameFromSharedFramebuffer(benchmark::State& state) {
  Framebuffer framebuffer;
  std::vector<std::uint8_t> destination(kBytes);
  for (auto _ : state) {
    auto frame = framebuffer.reader->copyFrame(std::span<std::uint8_t>(destination));
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(CopyFrameFromSharedFramebuffer)->Unit(benchmark::kMillisecond);

void PlainMemcpyOfTheSameSize(benchmark::State& state) {
  std::vector<std::uint8_t> source(kBytes, 0x7F), destination(kBytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kBytes);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(PlainMemcpyOfTheSameSize)->Unit(benchmark::kMillisecond);

}  // namespace
