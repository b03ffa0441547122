// Every capture backend against one booted stand-in iPhone 16 Pro whose
// window is on a private X server.
#include <gtest/gtest.h>

#include <array>

#include "host_core/capture_test_support.h"
#include "host_core/host_iosurface_capture_session.h"
#include "host_core/host_polling_window_capture_session.h"
#include "host_core/host_simctl_screenshot_capture_session.h"
#include "host_core/host_thumbnail_captures.h"
#include "host_core/host_thumbnail_error.h"
#include "host_core/host_window_capture_session.h"
#include "host_core/screen_capture_window_source.h"
#include "host_core/simctl_test_support.h"
#include "platform/imaging/jpeg_codec.h"
#include "support/temp_folder.h"
#include "support/xvfb_server.h"

namespace tessaran::testing {
namespace {

class CaptureEndToEnd : public SimctlStandIn {
 protected:
  void SetUp() override {
    SimctlStandIn::SetUp();
    server_ = XvfbServer::start("1920x1200x24");
    // GTEST_SKIP returns from SetUp here, so without the X server no device is created and the
    // test body does not run; display() needs a server_ that holds a value.
    if (!server_) GTEST_SKIP() << XvfbServer::kMissing;
    udid_ = create("Capture Phone", "com.apple.CoreSimulator.SimDeviceType.iPhone-16-Pro");
    auto environment = this->environment();
    // The window opens on the display named in the boot command's environment, so this must be the
    // name that display() gives the capture code.
    environment["DISPLAY"] = server_->display();
    ASSERT_EQ(run("/usr/bin/xcrun", {"simctl", "boot", udid_}, environment).status, 0);
  }

  ScreenCaptureDisplay display(bool switchedOff) const {
    return {server_->display(), std::make_shared<ScreenCaptureAccessGate>(switchedOff, [name = server_->display()] {
              return ScreenCaptureAccessGate::probeDisplay(name);
            })};
  }

  // The booted device's window, once the X server lists it; the bound only
  // guards against a window that never comes.
  std::uint32_t simulatorWindow() {
    ScreenCaptureWindowSource source(asio::any_io_executor(), display(false));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& window : source.listWindows())
        if (window.ownerBundleID == "com.apple.iphonesimulator") return window.windowID;
      usleep(10000);
    }
    return 0;
  }

  // Frames already recorded count too, so it does not matter whether the frame or the wait comes
  // first. The null check is needed because FrameRecorder drops the pixels of all but its newest 8
  // frames.
  static bool hasSize(FrameRecorder& recorder, PixelDimensions size) {
    return recorder.waitUntil([size](const RecordedFrame& frame) { return frame.frame && frame.frame->dimensions() == size; });
  }

  std::optional<XvfbServer> server_;
  std::string udid_;
  TempFolder files_;
  std::array<FrameRecorder, 4> recorders_;  // outlive the runtime: a capture in flight may still deliver
  // Declared last so that it is destroyed first: its destructor joins its threads before the
  // recorders, the folder and the X server go.
  CaptureRuntime runtime_;
};

TEST_F(CaptureEndToEnd, EveryBackendCapturesTheDeviceAndWindowBackendsFollowARotation) {
  std::uint32_t window = simulatorWindow();
  ASSERT_NE(window, 0u);

  auto& [framebufferFrames, screenshotFrames, streamFrames, pollingFrames] = recorders_;
  auto framebuffer = HostIOSurfaceCaptureSession::make(
      runtime_.executors(), udid_, {.fps = 30}, framebufferFrames.surfaceHandler(),
      {.preflight = standInFrameworksPreflight(developerDir().string()), .deviceSetPath = deviceSet_.string()});
  auto screenshots = HostSimctlScreenshotCaptureSession::make(
      runtime_.executors(), udid_, {.fps = 10, .developerDir = developerDir().string()}, screenshotFrames.handler(),
      {.runProcess = withoutScreenshotDeadline(standInRun()), .temporaryFolder = files_.path()});
  auto stream = HostWindowCaptureSession::make(runtime_.executors(), window, {.fps = 30, .queueDepth = 3}, nullptr,
                                               streamFrames.handler(), display(false));
  auto polling = HostPollingWindowCaptureSession::make(runtime_.executors(), window, {.fps = 10},
                                                       pollingFrames.handler(), display(false));
  runtime_.await(framebuffer->start());
  runtime_.await(screenshots->start());
  runtime_.await(stream->start());
  runtime_.await(polling->start());

  // The framebuffer and screenshots come in device pixels, the window backends in the window's own
  // size, a third of that: 1179 / 3 = 393 and 2556 / 3 = 852.
  EXPECT_TRUE(hasSize(framebufferFrames, {1179, 2556}));
  EXPECT_TRUE(hasSize(screenshotFrames, {1179, 2556}));
  EXPECT_TRUE(hasSize(streamFrames, {392, 852}));  // NV12 keeps even sides
  EXPECT_TRUE(hasSize(pollingFrames, {393, 852}));

  ASSERT_EQ(simctl({"ui", udid_, "rotate", "landscapeLeft"}).status, 0);
  EXPECT_TRUE(hasSize(framebufferFrames, {2556, 1179}));
  EXPECT_TRUE(hasSize(streamFrames, {852, 392}));
  EXPECT_TRUE(hasSize(pollingFrames, {852, 393}));

  // The screenshot backend keeps shooting after its first frame (each shot
  // of the stand-in tool may take seconds on a loaded machine).
  EXPECT_TRUE(screenshotFrames.waitFor(2));

  runtime_.await(framebuffer->stop());
  runtime_.await(screenshots->stop());
  runtime_.await(stream->stop());
  runtime_.await(polling->stop());
  EXPECT_GE(journalOf("io").size(), 2u);
  // After stop() the folder given to the screenshot backend must be empty again, with no image
  // left behind.
  EXPECT_TRUE(std::filesystem::is_empty(files_.path()));
}

TEST_F(CaptureEndToEnd, WithCaptureSwitchedOffOnlyWindowBackendsFail) {
  // The id is looked up with capture allowed, so the failures below come from the gate passed to
  // the sessions and not from a missing window.
  std::uint32_t window = simulatorWindow();
  ASSERT_NE(window, 0u);
  auto& frames = recorders_[0];
  auto stream = HostWindowCaptureSession::make(runtime_.executors(), window, {}, nullptr, frames.handler(), display(true));
  try {
    runtime_.await(stream->start());
    FAIL() << "the window stream started";
  } catch (const HostWindowCaptureError& error) {
    EXPECT_EQ(error.errorCase, HostWindowCaptureErrorCase::screenCaptureUnavailable);
  }
  auto polling = HostPollingWindowCaptureSession::make(runtime_.executors(), window, {}, frames.handler(), display(true));
  try {
    runtime_.await(polling->start());
    FAIL() << "window polling started";
  } catch (const HostThumbnailError& error) {
    EXPECT_EQ(error.errorCase, HostThumbnailErrorCase::captureFailed);
  }
  // Both refused sessions share this recorder, so the count has to be read before the framebuffer
  // session starts to fill it.
  EXPECT_EQ(frames.count(), 0u);

  auto framebuffer = HostIOSurfaceCaptureSession::make(
      runtime_.executors(), udid_, {.fps = 10, .maxDimension = 1280}, frames.surfaceHandler(),
      {.preflight = standInFrameworksPreflight(developerDir().string()), .deviceSetPath = deviceSet_.string()});
  runtime_.await(framebuffer->start());
  // The longer side is brought to 1280 and the other follows: 1179 * 1280 / 2556 = 590.4, taken as
  // 590.
  EXPECT_TRUE(hasSize(frames, {590, 1280}));
  runtime_.await(framebuffer->stop());
}

TEST_F(CaptureEndToEnd, ThumbnailCapturesTakeOneImageOfTheDeviceAndOfItsWindow) {
  std::uint32_t window = simulatorWindow();
  ASSERT_NE(window, 0u);
  auto dependencies = HostThumbnailCaptures::liveDependencies(
      runtime_.executors(), display(false),
      {.preflight = standInFrameworksPreflight(developerDir().string()), .deviceSetPath = deviceSet_.string()});
  // The 3-second limit of a one-frame capture is tested on the manual clock;
  // here, where a loaded machine may take longer to set a capture up, the
  // limit only guards against a hang (with it, a slow framebuffer fell back to
  // the window, or failed).
  dependencies.timeout = std::chrono::seconds(120);
  auto captures = HostThumbnailCaptures::make(runtime_.executors(), std::move(dependencies));

  // 1179 * 1080 / 2556 = 498.2 gives 498. The window below is 852 high, under the limit of 1080,
  // and is not enlarged; with a limit of 600 its width is 393 * 600 / 852 = 276.8, expected as
  // 276.
  EXPECT_EQ(jpegDimensions(runtime_.await(captures->captureWithIOSurface(udid_, 1080.0))), (PixelDimensions{498, 1080}));
  EXPECT_EQ(jpegDimensions(runtime_.await(captures->captureWithScreenshotManager(window, 1080.0))),
            (PixelDimensions{393, 852}));
  EXPECT_EQ(jpegDimensions(runtime_.await(captures->captureWithScreenCaptureKit(window, 600.0))),
            (PixelDimensions{276, 600}));
  // Asked directly, a framebuffer capture of an unknown device throws; the fallback belongs to the
  // service.
  EXPECT_THROW(runtime_.await(captures->captureWithIOSurface("0F4C2D3E-5B6A-4789-9ABC-DEF012345678", 1080.0)),
               HostIOSurfaceCaptureError);

  // The service falls back to the window when the framebuffer cannot be had.
  SimulatorTargetSummary known{.udid = udid_, .windowID = window};
  // This udid has no device but the window id is valid, so the image size shows the path taken:
  // 498 x 1080 from the framebuffer, 393 x 852 from the window.
  SimulatorTargetSummary unknown{.udid = "0F4C2D3E-5B6A-4789-9ABC-DEF012345678", .windowID = window};
  auto images = runtime_.await(captures->service().captureThumbnails({known, unknown}, 1080.0, {}));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(jpegDimensions(images.at(udid_)), (PixelDimensions{498, 1080}));
  EXPECT_EQ(jpegDimensions(images.at(unknown.udid)), (PixelDimensions{393, 852}));
}

}  // namespace
}  // namespace tessaran::testing
