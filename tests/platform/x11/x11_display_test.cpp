#include <gtest/gtest.h>

#include <cstring>

#include "platform/x11/x11_display.h"
#include "support/xvfb_server.h"

namespace tessaran::testing {
namespace {

std::uint32_t pixelAt(const PixelBuffer& buffer, int x, int y) {
  std::uint32_t value;
  std::memcpy(&value, buffer.plane(0) + static_cast<std::size_t>(y) * buffer.bytesPerRow(0) + x * 4, 4);
  return value;
}

class X11DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XvfbServer::start("640x480x24");
    if (!server_) GTEST_SKIP() << XvfbServer::kMissing;
  }
  std::optional<XvfbServer> server_;
};

TEST_F(X11DisplayTest, ListsViewableWindowsAndGrabsThemWithAndWithoutSharedMemory) {
  TestWindow window(server_->display(), 100, 50, 60, 40, "iPhone 16 Pro - iOS 18.2", "com.apple.iphonesimulator");
  window.fill(0x336699, 60, 40);

  for (bool shared : {true, false}) {
    auto display = X11Display::connect(server_->display(), nullptr, shared);
    ASSERT_TRUE(display);
    EXPECT_EQ(display->usesSharedMemory(), shared);
    auto windows = display->listWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].id, window.id());
    EXPECT_EQ(windows[0].title, "iPhone 16 Pro - iOS 18.2");
    EXPECT_EQ(windows[0].windowClass, "com.apple.iphonesimulator");
    EXPECT_EQ(windows[0].frame, (X11Frame{100, 50, 60, 40}));

    auto pool = PixelBufferPool::create({60, 40}, PixelFormat::bgra, 1);
    auto image = display->grab(window.id(), *pool);
    ASSERT_TRUE(image);
    EXPECT_EQ(pixelAt(*image, 0, 0), 0xFF336699u);  // opaque, BGRA in memory
    EXPECT_EQ(pixelAt(*image, 59, 39), 0xFF336699u);
    EXPECT_EQ(display->grab(window.id(), *pool), nullptr);  // the pool's one buffer is held
    EXPECT_TRUE(display->canRead(window.id()));
  }
}

TEST_F(X11DisplayTest, GrabsTheVisiblePartOfAWindowHalfOffScreenAndNothingOfAVanishedOne) {
  TestWindow window(server_->display(), 0, 0, 100, 50, "half", "test");
  window.move(590, 0);  // 50 of 100 columns on the 640-pixel screen
  window.fill(0xFFFFFF, 100, 50);
  auto display = X11Display::connect(server_->display());
  ASSERT_TRUE(display);
  auto pool = PixelBufferPool::create({100, 50}, PixelFormat::bgra);
  auto image = display->grab(window.id(), *pool);
  ASSERT_TRUE(image);
  EXPECT_EQ(pixelAt(*image, 10, 10), 0xFFFFFFFFu);
  EXPECT_EQ(pixelAt(*image, 90, 10), 0xFF000000u);  // off screen: black

  EXPECT_TRUE(display->watchDamage(window.id()));
  EXPECT_TRUE(display->takeDamage());  // the first look always grabs
  // Grabbing after a true answer is the contract: the grab comes after the
  // re-arm, so what was drawn before it is in the grab, and what comes after
  // is reported again.
  image.reset();
  ASSERT_TRUE(display->grab(window.id(), *pool));
  EXPECT_FALSE(display->takeDamage());
  window.fill(0x00FF00, 100, 50);
  bool damaged = false;
  for (int attempt = 0; attempt < 2000 && !damaged; ++attempt) {  // up to 10 s on a loaded machine
    damaged = display->takeDamage();
    if (!damaged) usleep(5000);
  }
  EXPECT_TRUE(damaged);

  window.destroy();
  EXPECT_EQ(display->frame(window.id()), std::nullopt);
  EXPECT_EQ(display->grab(window.id(), *pool), nullptr);
  EXPECT_FALSE(display->canRead(window.id()));
  EXPECT_TRUE(display->listWindows().empty());
}

// canRead() answers as grab() would, wherever the window lies, from one pixel.
TEST_F(X11DisplayTest, CanReadAnswersAsAGrabWouldOnAndOffTheScreen) {
  TestWindow window(server_->display(), 0, 0, 100, 50, "moving", "test");
  window.fill(0x336699, 100, 50);
  auto display = X11Display::connect(server_->display(), nullptr, false);
  ASSERT_TRUE(display);
  auto pool = PixelBufferPool::create({100, 50}, PixelFormat::bgra);
  const struct {
    const char* name;
    std::int32_t x, y;
  } placements[] = {
      {"on the screen", 10, 10},
      {"half off the right edge", 590, 0},
      {"half off the bottom edge", 0, 455},
      // Its first visible pixel is not the window's first.
      {"half off the top left corner", -50, -25},
      // Read without asking the server: a grab comes out black.
      {"wholly off the screen", 700, 0},
  };
  for (const auto& placement : placements) {
    SCOPED_TRACE(placement.name);
    window.move(placement.x, placement.y);
    ASSERT_EQ(display->frame(window.id()), (X11Frame{placement.x, placement.y, 100, 50}));
    EXPECT_TRUE(display->canRead(window.id()));
    EXPECT_TRUE(display->grab(window.id(), *pool));
  }
  window.destroy();
  EXPECT_FALSE(display->canRead(window.id()));
}

TEST(X11DisplayConnect, RefusesAnUnreachableDisplay) {
  std::string error;
  EXPECT_EQ(X11Display::connect(":9999", &error), nullptr);
  EXPECT_NE(error.find(":9999"), std::string::npos);
}

}  // namespace
}  // namespace tessaran::testing
