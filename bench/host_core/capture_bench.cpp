// The capture paths' per-frame work: cropping and NV12 conversion of a full
// iPhone frame, the framebuffer consumer's copy (and scale) next to a plain
// memcpy of the same 12 MB, and X11 window grabs with and without MIT-SHM.
// Large allocations during the measured loops are counted: a steady stream
// makes none.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "host_core/host_iosurface_capture_session.h"
#include "host_core/host_pixel_buffer_cropper.h"
#include "platform/imaging/pixel_operations.h"
#include "platform/x11/x11_display.h"
#include "simulator_bridge/shared_framebuffer.h"
#include "support/xvfb_server.h"

namespace {

// Signed, so that differences between two readings can be taken directly.
std::atomic<std::int64_t> largeAllocations{0};

}  // namespace

// Counts allocations of a frame's size (1 MB and more).
void* operator new(std::size_t size) {
  // The threshold of 1,048,576 bytes lies well below a full frame of 12,054,096 bytes and leaves
  // small bookkeeping allocations out. Memory that does not come through operator new, such as a
  // mapping, is not seen.
  if (size >= (1u << 20)) largeAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Forwards instead of calling malloc itself, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Turns the exception into the null result that nothrow callers expect; letting it leave a
// noexcept function would end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// All the replaced new forms get their memory from malloc, so each delete form here must use free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace tessaran;

constexpr std::int64_t kWidth = 1179, kHeight = 2556;  // an iPhone 16 Pro screen
// Four bytes per BGRA pixel with no row padding: 1179 * 2556 * 4 = 12,054,096.
constexpr std::size_t kBytes = std::size_t{kWidth} * kHeight * 4;

// Call it after the loop, when iterations() is final, with a count read once the pools were
// filled. Pools that reuse their buffers give 0; one new frame buffer per iteration gives 1.
void countAllocations(benchmark::State& state, std::int64_t before) {
  state.counters["large_allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(largeAllocations.load() - before) / static_cast<double>(state.iterations()));
}

void CropToHalfRatioAndConvertToNV12(benchmark::State& state) {
  std::shared_ptr<PixelBuffer> frame = PixelBuffer::create({kWidth, kHeight}, PixelFormat::bgra);
  // Writing the whole frame also makes the system back its pages with memory before the timing
  // starts.
  std::memset(frame->plane(0), 0x7F, frame->byteCount());
  PixelBufferRef source = frame;
  HostPixelBufferCropper cropper;
  // Uses the same size and ratio as the crop call in the loop, so the NV12 buffers are sized for
  // the cropped image. Change the two ratios together.
  auto rect = *contentCropRect(kWidth, kHeight, 0.5);
  // NV12 stores one chroma sample pair per 2x2 block, so both sides must be even. The fraction is
  // cut and the side rounded down: 1179 becomes 1178.
  auto even = [](double side) { return static_cast<std::int64_t>(side) / 2 * 2; };
  auto pool = PixelBufferPool::create({even(rect.width), even(rect.height)},
                                      PixelFormat::nv12VideoRange, 2);
  std::int64_t before = 0;
  // The pools fill inside the loop here, so the baseline is read at the end of the first
  // iteration. That frame is still timed and still counts in the divisor.
  bool first = true;
  for (auto _ : state) {
    auto cropped = cropper.crop(source, 0.5);
    auto nv12 = pool->makeBuffer();
    // The first star unwraps the crop's result, the second its buffer.
    convertToNV12(**cropped, *nv12);
    benchmark::DoNotOptimize(nv12->plane(1));
    if (first) {  // the pools fill on the first frame
      first = false;
      before = largeAllocations.load();
    }
  }
  countAllocations(state, before);
}
BENCHMARK(CropToHalfRatioAndConvertToNV12)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

struct Framebuffer {
  Framebuffer() {
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
    // and not a literal.
    char pattern[] = "/tmp/tessaran-capture-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    // Order matters: the file is created and holds a published frame before the reader opens it.
    writer.emplace(sim::SharedFramebufferWriter::create(folder / "framebuffer", kWidth, kHeight));
    std::vector<std::uint8_t> pixels(kBytes, 0x7F);
    writer->publish(pixels, kWidth, kHeight);
    reader = sim::SharedFramebuffer::open(folder / "framebuffer");
  }
  // Members would be destroyed only after this body, so reader and writer are released by hand
  // before their folder is deleted.
  ~Framebuffer() {
    reader.reset();
    writer.reset();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  // Optional because the writer needs the folder, which exists only once the constructor body
  // runs.
  std::optional<sim::SharedFramebufferWriter> writer;
  std::shared_ptr<sim::SharedFramebuffer> reader;
};

void FramebufferConsumerTick(benchmark::State& state) {
  Framebuffer framebuffer;
  // A simulated clock in nanoseconds. The consumer reads it by reference, so it is declared first
  // and outlives the consumer.
  std::uint64_t now = 1'000'000'000;
  std::optional<std::int64_t> maxDimension;
  // An argument of 0 leaves the limit unset, which measures the copy alone; 1280 adds scaling.
  if (state.range(0) > 0) maxDimension = state.range(0);
  auto consumer = HostIOSurfaceConsumer::make(
      "tessaran.host.iosurface.bench",
      {.fps = 60, .maxDimension = maxDimension, .onFrame = [](PixelBufferRef frame, std::int64_t, bool) {
         benchmark::DoNotOptimize(frame.get());
       },
       .uptimeNs = [&now] { return now; }});
  consumer->takeSurface(std::make_shared<sim::IOSurface>(framebuffer.reader, framebuffer.reader->describe()));
  consumer->tick();  // fills the pools
  std::int64_t before = largeAllocations.load();
  for (auto _ : state) {
    // One frame interval at 60 fps (1,000,000,000 / 60, cut to whole nanoseconds), so time moves
    // on by a frame per tick without sleeping.
    now += 16'666'666;
    consumer->tick();
  }
  countAllocations(state, before);
  // Counts the bytes of the source frame even when the output is scaled down, so the rate can be
  // compared with the plain memcpy below.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(FramebufferConsumerTick)->Arg(0)->Arg(1280)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void MemcpyOfAFrame(benchmark::State& state) {
  std::vector<std::uint8_t> source(kBytes, 0x7F), destination(kBytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(MemcpyOfAFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void X11Grab(benchmark::State& state) {
  // Started once and shared by all sizes and repetitions. The 2600x2600 screen has room for the
  // largest window, 1179x2556. If the start fails, the result stays empty and each later run is
  // skipped too.
  static auto server = testing::XvfbServer::start("2600x2600x24");
  if (!server) {
    state.SkipWithError(testing::XvfbServer::kMissing);
    return;
  }
  auto width = static_cast<std::uint16_t>(state.range(0)), height = static_cast<std::uint16_t>(state.range(1));
  bool sharedMemory = state.range(2) != 0;
  testing::TestWindow window(server->display(), 0, 0, width, height, "bench", "bench");
  window.fill(0x336699, width, height);
  auto display = X11Display::connect(server->display(), nullptr, sharedMemory);
  auto pool = PixelBufferPool::create({width, height}, PixelFormat::bgra, 2);
  if (!display->grab(window.id(), *pool)) {  // fills the pool, attaches the segment
    state.SkipWithError("the window could not be grabbed");
    return;
  }
  std::int64_t before = largeAllocations.load();
  // Failed grabs do not stop the run but are counted, because their times would otherwise pass for
  // real grabs.
  std::int64_t failures = 0;
  for (auto _ : state) {
    auto image = display->grab(window.id(), *pool);
    failures += image ? 0 : 1;
    benchmark::DoNotOptimize(image.get());
  }
  countAllocations(state, before);
  state.counters["failed_grabs"] = static_cast<double>(failures);
  state.SetLabel(sharedMemory ? "MIT-SHM" : "GetImage");
}
// Arguments are width, height and whether to ask for shared memory; each size runs with both
// transports so they can be compared.
BENCHMARK(X11Grab)
    ->Args({592, 1280, 1})
    ->Args({592, 1280, 0})
    ->Args({1179, 2556, 1})
    ->Args({1179, 2556, 0})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
