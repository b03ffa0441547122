#include <stdlib.h>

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

TEST_F(SharedFramebufferTest, TooSmallDestinationGivesNothing) {
  auto writer = SharedFramebufferWriter::create(file(), 8, 4);
  writer.publish(frameOf(8, 4, 5), 8, 4);
  auto reader = SharedFramebuffer::open(file());
  std::vector<std::uint8_t> small(16);
  EXPECT_FALSE(reader->copyFrame(std::span<std::uint8_t>(small)));
}

}  // namespace
}  // namespace tessaran::sim
