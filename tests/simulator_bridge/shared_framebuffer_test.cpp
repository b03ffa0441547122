#include <fcntl.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "simulator_bridge/shared_framebuffer.h"

namespace tessaran::sim {
namespace {

class SharedFramebufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessaran-fb-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path file() const { return folder_ / "framebuffer"; }
  std::filesystem::path folder_;
};

std::vector<std::uint8_t> frameOf(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  return std::vector<std::uint8_t>(std::size_t{width} * height * 4, value);
}

TEST_F(SharedFramebufferTest, ReaderSeesEachPublishedFrameWithANewEvenSeed) {
  auto writer = SharedFramebufferWriter::create(file(), 8, 4);
  auto reader = SharedFramebuffer::open(file());
  ASSERT_TRUE(reader);
  auto first = writer.publish(frameOf(8, 4, 7), 8, 4);
  auto second = writer.publish(frameOf(8, 4, 9), 8, 4);
  EXPECT_EQ(first % 2, 0u);
  EXPECT_NE(first, second);
  std::vector<std::uint8_t> pixels;
  auto frame = reader->copyFrame(pixels);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (FrameInfo{8, 4, 32, second, 1}));
  EXPECT_EQ(pixels, frameOf(8, 4, 9));
  EXPECT_EQ(reader->seed(), second);
}

TEST_F(SharedFramebufferTest, RotationReplacesTheSurface) {
  auto writer = SharedFramebufferWriter::create(file(), 8, 4);
  auto reader = SharedFramebuffer::open(file());
  writer.publish(frameOf(8, 4, 1), 8, 4);
  auto generation = reader->describe().generation;
  writer.publish(frameOf(4, 8, 2), 4, 8);
  auto info = reader->describe();
  EXPECT_EQ(info.width, 4u);
  EXPECT_EQ(info.height, 8u);
  EXPECT_NE(info.generation, generation);
  EXPECT_THROW(writer.publish(frameOf(9, 4, 3), 9, 4), std::invalid_argument);
}

TEST_F(SharedFramebufferTest, NeverHandsOutATornFrame) {
  // The writer fills every frame with one value; a torn copy mixes two.
  constexpr std::uint32_t kWidth = 128, kHeight = 128;
  auto writer = SharedFramebufferWriter::create(file(), kWidth, kHeight);
  auto reader = SharedFramebuffer::open(file());
  writer.publish(frameOf(kWidth, kHeight, 0), kWidth, kHeight);
  std::atomic<bool> stop = false;
  std::thread drawing([&] {
    std::vector<std::uint8_t> frame(std::size_t{kWidth} * kHeight * 4);
    for (std::uint8_t value = 1; !stop; ++value) {
      std::fill(frame.begin(), frame.end(), value);
      writer.publish(frame, kWidth, kHeight);
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // as a device draws: often, not always
    }
  });
  std::vector<std::uint8_t> pixels;
  int copies = 0;
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto frame = reader->copyFrame(pixels, 1'000'000);
    if (!frame) continue;
    ++copies;
    auto value = pixels.front();
    ASSERT_TRUE(std::all_of(pixels.begin(), pixels.end(), [&](std::uint8_t p) { return p == value; }))
        << "torn frame at seed " << frame->seed;
  }
  stop = true;
  drawing.join();
  EXPECT_GT(copies, 0);
}

TEST_F(SharedFramebufferTest, RefusesFilesThatAreNotFramebuffers) {
  EXPECT_FALSE(SharedFramebuffer::open(folder_ / "missing"));
  std::filesystem::path junk = folder_ / "junk";
  std::FILE* f = std::fopen(junk.c_str(), "wb");
  std::vector<char> zeros(8192, 0);
  std::fwrite(zeros.data(), 1, zeros.size(), f);
  std::fclose(f);
  EXPECT_FALSE(SharedFramebuffer::open(junk));
}

// The surface is rewritten 30 times a second: in a file on the disk its
// writer would be held up whenever the machine writes a lot. It lives in
// memory, which the folder's link reaches while its writer lives, and which
// ends with the writer and its readers; nothing of it stays behind on disk.
TEST_F(SharedFramebufferTest, TheSurfaceLivesInMemoryAndEndsWithItsWriter) {
  std::shared_ptr<SharedFramebuffer> reader;
  std::uint32_t seed = 0;
  {
    auto writer = SharedFramebufferWriter::create(file(), 8, 4);
    seed = writer.publish(frameOf(8, 4, 6), 8, 4);
    ASSERT_TRUE(std::filesystem::is_symlink(file()));
    const int fd = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct statfs where {};
    ASSERT_EQ(::fstatfs(fd, &where), 0);
    ::close(fd);
    constexpr long kTmpfsMagic = 0x01021994;
    EXPECT_EQ(where.f_type, kTmpfsMagic);
    reader = SharedFramebuffer::open(file());
    ASSERT_TRUE(reader);
  }
  // A reader that had it open keeps the last frame; a new one finds nothing.
  std::vector<std::uint8_t> pixels;
  auto frame = reader->copyFrame(pixels);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->seed, seed);
  EXPECT_EQ(pixels, frameOf(8, 4, 6));
  EXPECT_FALSE(SharedFramebuffer::open(file()));
  // A writer started again (a reboot) places a new link over the old one.
  auto again = SharedFramebufferWriter::create(file(), 4, 4);
  again.publish(frameOf(4, 4, 1), 4, 4);
  auto fresh = SharedFramebuffer::open(file());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->describe().width, 4u);
}

TEST_F(SharedFramebufferTest, AWriterThatLostItsCoreMidFrameIsWaitedFor) {
  auto writer = SharedFramebufferWriter::create(file(), 8, 4);
  writer.publish(frameOf(8, 4, 7), 8, 4);
  auto reader = SharedFramebuffer::open(file());
  // The device stops mid-frame (its seed odd) for longer than a reader's
  // yields last on an idle core, as a device descheduled on a busy machine.
  int fd = ::open(file().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, sizeof(FramebufferHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  std::atomic_ref<std::uint32_t> seed(static_cast<FramebufferHeader*>(mapped)->seed);
  const std::uint32_t finished = seed.load() + 2;
  seed.store(finished - 1);
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    seed.store(finished);
  });
  std::vector<std::uint8_t> pixels(8 * 4 * 4);
  auto frame = reader->copyFrame(std::span<std::uint8_t>(pixels));
  device.join();
  ::munmap(mapped, sizeof(FramebufferHeader));
  ASSERT_TRUE(frame) << "the reader gave up on a device that was only slow";
  EXPECT_EQ(frame->seed, finished);
  EXPECT_EQ(pixels, frameOf(8, 4, 7));
}

TEST_F(SharedFramebufferTest, TooSmallDestinationGivesNothing) {
  auto writer = SharedFramebufferWriter::create(file(), 8, 4);
  writer.publish(frameOf(8, 4, 5), 8, 4);
  auto reader = SharedFramebuffer::open(file());
  std::vector<std::uint8_t> small(16);
  EXPECT_FALSE(reader->copyFrame(std::span<std::uint8_t>(small)));
}

TEST_F(SharedFramebufferTest, AReadInPlaceThatAWriteOverlapsRunsAgain) {
  auto writer = SharedFramebufferWriter::create(file(), 8, 4);
  writer.publish(frameOf(8, 4, 1), 8, 4);
  auto reader = SharedFramebuffer::open(file());
  // The device draws its next frame while the first read is under way: that
  // read's result must not count, the one of the whole new frame must.
  std::vector<std::uint8_t> seen;
  int reads = 0;
  auto frame = reader->readFrame([&](std::span<const std::uint8_t> pixels, const FrameInfo&) {
    if (++reads == 1) writer.publish(frameOf(8, 4, 2), 8, 4);
    seen.assign(pixels.begin(), pixels.end());
    return true;
  });
  ASSERT_TRUE(frame);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(seen, frameOf(8, 4, 2));
  EXPECT_EQ(frame->seed, reader->seed());
  EXPECT_EQ(frame->stride, 32u);

  // A reader that cannot take the frame is not asked again while it stands.
  reads = 0;
  EXPECT_FALSE(reader->readFrame([&](std::span<const std::uint8_t>, const FrameInfo&) {
    ++reads;
    return false;
  }));
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace tessaran::sim
