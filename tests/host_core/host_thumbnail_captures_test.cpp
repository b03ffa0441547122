// Single-frame captures with scripted sessions: which of first frame,
// time-out and failed start wins, and that every session made is stopped
// before the caller hears the outcome.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>

#include "host_core/capture_test_support.h"
#include "host_core/host_thumbnail_captures.h"
#include "host_core/host_thumbnail_error.h"
#include "net/support/test_io.h"
#include "platform/imaging/jpeg_codec.h"
#include "simulator_bridge/shared_framebuffer.h"
#include "host_core/thumbnail_framebuffers.h"
#include "support/process_resources.h"
#include "support/temp_folder.h"

namespace tessaran::testing {
namespace {

using namespace std::chrono_literals;

// One flat grey, as the tests that use it compare sizes and not colours.
PixelBufferRef frameOf(PixelDimensions size) {
  auto frame = PixelBuffer::create(size, PixelFormat::bgra);
  std::fill(frame->plane(0), frame->plane(0) + frame->byteCount(), 0x80);
  return frame;
}

// A session whose start() delivers frames, fails, or waits until stop().
class ScriptedSession final : public HostCaptureSession {
 public:
  // The parts apply in the order start() reads them: frames go out first, then a failure is
  // thrown, and only without one can the start be held.
  struct Script {
    std::vector<PixelBufferRef> framesDuringStart;
    std::exception_ptr startFailure;
    bool holdStartUntilStop = false;
  };

  ScriptedSession(Script script, HostFrameHandler onFrame) : script_(std::move(script)), onFrame_(std::move(onFrame)) {}

  asio::awaitable<void> start() override {
    ++starts;
    // The handler is called from inside start(), so a capture can have its frame before the start
    // it awaits has returned.
    for (const auto& frame : script_.framesDuringStart) onFrame_(frame, 1);
    if (script_.startFailure) std::rethrow_exception(script_.startFailure);
    if (script_.holdStartUntilStop) {
      // The timer has no reachable expiry; a cancel from stop() is what ends the wait.
      held_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                   asio::steady_timer::time_point::max());
      // A stop that came first found no timer to cancel, so waiting now would last for good.
      // as_tuple hands the cancellation back as a value, so start() then ends normally and does
      // not throw.
      if (!stopped_) co_await held_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    startEnded = true;
  }

  asio::awaitable<void> stop() override {
    ++stops;
    // Set before the cancel and also when no timer exists yet, so that a start still to reach its
    // wait can see that it was stopped.
    stopped_ = true;
    if (held_) held_->cancel();
    co_return;
  }

  // Lets a test send a frame at a moment of its choosing, from its own thread and outside start().
  void deliver(PixelBufferRef frame) { onFrame_(std::move(frame), 2); }

  // Atomic because the session runs on the runtime's thread while the test reads the counters from
  // its own.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> startEnded{false};

 private:
  Script script_;
  HostFrameHandler onFrame_;
  std::shared_ptr<asio::steady_timer> held_;  // capture strand only
  bool stopped_ = false;
};

class HostThumbnailCapturesTest : public ::testing::Test {
 protected:
  std::shared_ptr<HostThumbnailCaptures> make() {
    HostThumbnailCaptures::Dependencies dependencies;
    dependencies.makeIOSurfaceSession = [this](std::string udid, HostIOSurfaceCaptureSession::Configuration configuration,
                                               HostIOSurfaceFrameHandler onFrame) {
      requests_.push_back("iosurface " + udid + " fps=" + std::to_string(configuration.fps) +
                          " max=" + std::to_string(configuration.maxDimension.value_or(-1)));
      // The script is copied into the session as it is made; later changes to script_ affect the
      // sessions that follow. The lambda adapts the session's two-argument handler to the three
      // arguments this kind of capture expects.
      auto session = std::make_shared<ScriptedSession>(
          script_, [onFrame](PixelBufferRef frame, std::int64_t timestamp) { onFrame(std::move(frame), timestamp, true); });
      sessions_.push_back(session);
      return std::shared_ptr<HostCaptureSession>(session);
    };
    dependencies.makeWindowSession = [this](std::uint32_t windowID, HostWindowCaptureSession::Configuration configuration,
                                            HostFrameHandler onFrame) {
      requests_.push_back("window " + std::to_string(windowID) + " fps=" + std::to_string(configuration.fps) +
                          " max=" + std::to_string(configuration.maxDimension.value_or(-1)) +
                          " depth=" + std::to_string(configuration.queueDepth) +
                          (configuration.contentAspectRatio ? " ratio" : ""));
      // The session gets its own copy of the script, and the test keeps a reference to the session
      // so it can read the stop count after the capture has let go of it.
      auto session = std::make_shared<ScriptedSession>(script_, std::move(onFrame));
      sessions_.push_back(session);
      return std::shared_ptr<HostCaptureSession>(session);
    };
    dependencies.shareableWindows = [this] { return windows_; };
    dependencies.grabWindow = [this](std::uint32_t windowID, std::optional<std::int64_t> maxDimension) -> PixelBufferRef {
      requests_.push_back("grab " + std::to_string(windowID) + " max=" + std::to_string(maxDimension.value_or(-1)));
      return grabbed_;
    };
    dependencies.sleep = sleeper_.function();
    return HostThumbnailCaptures::make(runtime_.executors(), std::move(dependencies));
  }

  // Waits until the time-out's sleep has begun, then lets it run out (on
  // the runtime's thread, where the sleeper lives).
  void expireTimeOut() {
    auto pending = [this]() -> asio::awaitable<std::size_t> { co_return sleeper_.sleeping(); };
    for (int attempt = 0; attempt < 3000 && runtime_.await(pending()) == 0; ++attempt) std::this_thread::sleep_for(1ms);
    auto advance = [this]() -> asio::awaitable<void> {
      sleeper_.advance(3s);
      co_return;
    };
    runtime_.await(advance());
    // One sleep of 3 s and no other: the capture asked for its time-out once.
    EXPECT_EQ(sleeper_.requested(), (std::vector<std::chrono::nanoseconds>{3s}));
  }

  // Gives the case of a HostThumbnailError, or no value when the capture succeeded. get() rethrows
  // what the capture threw, and an error of another type is not caught here, so it fails the test.
  template <class T>
  static std::optional<HostThumbnailErrorCase> thumbnailFailure(std::future<T>& future) {
    try {
      future.get();
    } catch (const HostThumbnailError& error) {
      return error.errorCase;
    }
    return std::nullopt;
  }

  // First, so the sessions' timers go before the io_context they belong to.
  CaptureRuntime runtime_;
  ScriptedSession::Script script_;
  std::vector<std::shared_ptr<ScriptedSession>> sessions_;
  std::vector<std::string> requests_;
  // An empty list means that access was granted and no window is there; no value means that the
  // access gate refused.
  std::optional<std::vector<WindowInfo>> windows_ = std::vector<WindowInfo>{};
  // Null stands for a window that could not be grabbed.
  PixelBufferRef grabbed_;
  ManualSleeper sleeper_;
};

TEST_F(HostThumbnailCapturesTest, AFrameBeforeStartReturnsEndsTheCaptureAndOnlyTheFirstFrameCounts) {
  // The two frames have swapped sides, so the size of the JPEG tells which of them was used.
  script_.framesDuringStart = {frameOf({100, 50}), frameOf({50, 100})};
  auto captures = make();
  JPEGData jpeg = runtime_.await(captures->captureWithIOSurface("UDID-1", 1080.7));
  EXPECT_EQ(jpegDimensions(jpeg), (PixelDimensions{100, 50}));
  ASSERT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(sessions_[0]->stops.load(), 1);
  // 1080.7 reaches the session as 1080, its floor.
  EXPECT_EQ(requests_, (std::vector<std::string>{"iosurface UDID-1 fps=1 max=1080"}));
}

TEST_F(HostThumbnailCapturesTest, AFailedStartIsTheOutcomeAndTheSessionIsStopped) {
  script_.startFailure = std::make_exception_ptr(std::runtime_error("The simulator was not found."));
  auto captures = make();
  try {
    // The session's own error must come through as it is, not turned into a HostThumbnailError, so
    // the caller still learns the reason.
    runtime_.await(captures->captureWithScreenCaptureKit(42, std::nullopt));
    FAIL() << "the capture succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "The simulator was not found.");
  }
  EXPECT_EQ(sessions_[0]->stops.load(), 1);
  EXPECT_EQ(requests_, (std::vector<std::string>{"window 42 fps=1 max=-1 depth=3"}));
}

TEST_F(HostThumbnailCapturesTest, WithoutAFrameWithinTheTimeOutTheCaptureFails) {
  auto captures = make();
  // A maximum of 0.0 counts as none, which the request shows as max=-1. The capture is spawned
  // because it cannot end until the test thread moves the clock.
  auto outcome = runtime_.spawn(captures->captureWithIOSurface("UDID-1", 0.0));
  expireTimeOut();
  EXPECT_EQ(thumbnailFailure(outcome), HostThumbnailErrorCase::captureFailed);
  EXPECT_EQ(sessions_[0]->stops.load(), 1);
  // A frame after the time-out won is dropped.
  sessions_[0]->deliver(frameOf({10, 10}));
  EXPECT_EQ(requests_, (std::vector<std::string>{"iosurface UDID-1 fps=1 max=-1"}));
}

TEST_F(HostThumbnailCapturesTest, AStartHeldPastTheTimeOutIsStoppedBeforeTheCallerResumes) {
  script_.holdStartUntilStop = true;
  auto captures = make();
  auto outcome = runtime_.spawn(captures->captureWithIOSurface("UDID-1", 1080.0));
  expireTimeOut();
  // The outcome can arrive only once the held start has been let go, and it is the stop that does
  // so. The count is read straight after, with no wait: the stop has to come before the caller
  // resumes.
  EXPECT_EQ(thumbnailFailure(outcome), HostThumbnailErrorCase::captureFailed);
  EXPECT_EQ(sessions_[0]->starts.load(), 1);
  EXPECT_EQ(sessions_[0]->stops.load(), 1);
}

TEST_F(HostThumbnailCapturesTest, AFrameThatCannotBeMadeIntoAnImageFailsTheCapture) {
  // A null frame still settles the capture. The manual clock is never advanced here, so the
  // failure cannot come from the time-out.
  script_.framesDuringStart = {nullptr};
  auto captures = make();
  auto outcome = runtime_.spawn(captures->captureWithIOSurface("UDID-1", 1080.0));
  EXPECT_EQ(thumbnailFailure(outcome), HostThumbnailErrorCase::captureFailed);
  EXPECT_EQ(sessions_[0]->stops.load(), 1);
}

TEST_F(HostThumbnailCapturesTest, TheScreenshotNeedsAListedWindowAndScreenCaptureAccess) {
  auto captures = make();
  WindowInfo listed;
  listed.windowID = 7;
  listed.bounds = {.width = 400, .height = 868};
  windows_ = std::vector<WindowInfo>{listed};
  grabbed_ = frameOf({497, 1080});

  // The grabbed picture already fits the maximum of 1080 and keeps its size.
  EXPECT_EQ(jpegDimensions(runtime_.await(captures->captureWithScreenshotManager(7, 1080.0))),
            (PixelDimensions{497, 1080}));
  auto unlisted = runtime_.spawn(captures->captureWithScreenshotManager(8, 1080.0));
  EXPECT_EQ(thumbnailFailure(unlisted), HostThumbnailErrorCase::captureFailed);
  windows_.reset();  // the access gate refuses
  auto refused = runtime_.spawn(captures->captureWithScreenshotManager(7, 1080.0));
  EXPECT_EQ(thumbnailFailure(refused), HostThumbnailErrorCase::captureFailed);
  windows_ = std::vector<WindowInfo>{listed};
  // The window is listed again but is gone by the time it is grabbed, so this failure comes one
  // step later than the two before it.
  grabbed_ = nullptr;
  auto lost = runtime_.spawn(captures->captureWithScreenshotManager(7, 1080.0));
  EXPECT_EQ(thumbnailFailure(lost), HostThumbnailErrorCase::captureFailed);
  // Two grabs for four captures: the unlisted window and the refused access both failed before a
  // grab was tried.
  EXPECT_EQ(requests_, (std::vector<std::string>{"grab 7 max=1080", "grab 7 max=1080"}));
}

TEST_F(HostThumbnailCapturesTest, TheLiveWindowCaptureFallsBackToTheWindowStream) {
  // The scripted session ignores the maximum, so the scaling seen below is done after the frame
  // arrives: 128 comes down to 100 and 64 by the same factor to 50.
  script_.framesDuringStart = {frameOf({64, 128})};
  auto captures = make();
  HostThumbnailService service = captures->service();
  // The window is not listed: the screenshot fails and the stream is tried.
  JPEGData jpeg = runtime_.await(service.captureWindow(9, 100.0));
  EXPECT_EQ(jpegDimensions(jpeg), (PixelDimensions{50, 100}));
  // No grab is noted, since the window list is empty and the screenshot gave up before that step.
  EXPECT_EQ(requests_, (std::vector<std::string>{"window 9 fps=1 max=100 depth=3"}));
  EXPECT_EQ(sessions_[0]->stops.load(), 1);
}

TEST(HostThumbnailCaptureLimits, TheSessionGetsTheFloorOfAPositiveFiniteMaximum) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Zero, negative, NaN and infinite maxima mean no limit, and so does 1e19, which is beyond the
  // largest 64-bit integer, about 9.22e18; 9.2e18 still fits. 0.5 is positive, so it is floored to
  // 0 and kept as a limit and not dropped.
  const std::pair<std::optional<double>, std::optional<std::int64_t>> cases[] = {
      {1080.7, 1080}, {1080.0, 1080}, {0.5, 0},       {0.0, std::nullopt},  {-3.0, std::nullopt},
      {nan, std::nullopt}, {infinity, std::nullopt}, {1e19, std::nullopt}, {std::nullopt, std::nullopt},
      {9.2e18, 9'200'000'000'000'000'000},
  };
  for (const auto& [maximum, expected] : cases)
    EXPECT_EQ(HostThumbnailCaptures::maximumDimension(maximum), expected) << maximum.value_or(-1);
}

TEST(CaptureGate, OnlyTheFirstClaimWins) {
  CaptureGate gate;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // Eight threads race for the gate and the sum counts the claims that succeeded. The claim after
  // the joins shows that the gate stays closed.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += gate.claim() ? 1 : 0; });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_FALSE(gate.claim());
}

// The live screen stamp is read from a device's framebuffer file, not its
// pixels: it moves with every frame the device finishes and with a
// framebuffer made anew (the device booted again, its counter starting
// over), and there is none without a framebuffer or for a UDID that is no
// folder name.
TEST(ThumbnailScreenStamp, TheLiveStampFollowsTheDevicesFramebuffer) {
  TempFolder set;
  const std::string udid = "0F4C2D3E-5B6A-4789-9ABC-DEF012345678";
  std::filesystem::create_directories(set.path() / udid);
  CaptureRuntime runtime;
  // Only the stamp reader is kept; it must go on working after the rest of the dependencies made
  // here are gone.
  auto read = HostThumbnailCaptures::liveDependencies(runtime.executors(), ScreenCaptureDisplay::fromEnvironment(),
                                                      {.deviceSetPath = set.path().string()})
                  .readScreenStamp;
  // The device's folder exists but holds no framebuffer yet, as before a first boot.
  EXPECT_EQ(read(udid), std::nullopt);

  const auto file = set.path() / udid / "framebuffer";
  const std::vector<std::uint8_t> pixels(2 * 2 * 4, 0x80);
  auto writer = sim::SharedFramebufferWriter::create(file, 2, 2);
  writer.publish(pixels, 2, 2);
  const auto first = read(udid);
  ASSERT_TRUE(first);
  // Reading does not move the stamp: without a new frame two reads are equal, so a caller can take
  // equal stamps as an unchanged screen.
  EXPECT_EQ(read(udid), first);
  writer.publish(pixels, 2, 2);
  const auto second = read(udid);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);

  // A new framebuffer at the same path, with one frame published as for the first stamp. The seeds
  // are therefore equal, and the stamps must differ through the part that identifies the
  // framebuffer.
  writer = sim::SharedFramebufferWriter::create(file, 2, 2);
  writer.publish(pixels, 2, 2);
  const auto again = read(udid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seed, first->seed);
  EXPECT_NE(again, first);

  // Three characters are swapped for "../", so the text keeps its 36 characters; a check of the
  // length alone would let it through to a path outside the set.
  EXPECT_EQ(read("../" + udid.substr(3)), std::nullopt);
}


// A device of its own set: its folder, and its screen when it has booted.
struct StandInDevice {
  // Makes the folder alone. Until boot() is called the device has no framebuffer, which is how
  // tests get one that is shut down.
  explicit StandInDevice(std::string id = "0F4C2D3E-5B6A-4789-9ABC-DEF012345678") : udid(std::move(id)) {
    std::filesystem::create_directories(set.path() / udid);
  }
  TempFolder set;
  std::string udid;
  std::filesystem::path file() const { return set.path() / udid / "framebuffer"; }
  // Boots (again): a framebuffer made anew, showing one colour.
  sim::SharedFramebufferWriter boot(std::uint32_t width, std::uint32_t height, std::uint8_t level) const {
    auto writer = sim::SharedFramebufferWriter::create(file(), width, height);
    show(writer, width, height, level);
    return writer;
  }
  static void show(sim::SharedFramebufferWriter& writer, std::uint32_t width, std::uint32_t height, std::uint8_t level) {
    // Four bytes per pixel, all set to the same level, so a test can check any byte without regard
    // to channel order. The width is widened first, so the product is computed in std::size_t.
    const std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, level);
    writer.publish(pixels, width, height);
  }
};

// Mappings of framebuffers in the test process (the writer's and the
// reader's). Only these: the process's other mappings come and go with
// malloc's arenas and the threads' stacks, which a loaded machine grows.
int framebufferMappings() {
  // Linux lists each mapping on a line of its own, with the memfd's name in it. If the file cannot
  // be read the count is 0, which the caller rules out before it compares.
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("memfd:tessaran-framebuffer") != std::string::npos) ++count;
  }
  return count;
}

// The live service reads a booted device's screen straight from its
// framebuffer, scaled by the sessions' size rule, and makes no session for
// it; a session is tried only when there is no framebuffer to read.
TEST(ThumbnailFramebufferCapture, TheLiveServiceReadsTheFramebufferAndMakesASessionOnlyWithoutOne) {
  StandInDevice device;
  CaptureRuntime runtime;
  auto dependencies = HostThumbnailCaptures::liveDependencies(
      runtime.executors(), ScreenCaptureDisplay::fromEnvironment(), {.deviceSetPath = device.set.path().string()});
  // Atomic, as the factory may be called on the runtime's thread while the test reads the count.
  std::atomic<int> sessions{0};
  dependencies.makeIOSurfaceSession = [&sessions](std::string, HostIOSurfaceCaptureSession::Configuration,
                                                  HostIOSurfaceFrameHandler) {
    ++sessions;
    // The session fails its start without sending a frame, so its null handler is never called.
    ScriptedSession::Script failing{.startFailure = std::make_exception_ptr(
                                        HostThumbnailError(HostThumbnailErrorCase::captureFailed))};
    return std::shared_ptr<HostCaptureSession>(std::make_shared<ScriptedSession>(failing, nullptr));
  };
  HostThumbnailService service = HostThumbnailCaptures::make(runtime.executors(), std::move(dependencies))->service();

  // No framebuffer yet, so one session is tried and its failure reaches the caller.
  EXPECT_THROW(runtime.await(service.captureSimulator(device.udid, 50.0)), HostThumbnailError);
  EXPECT_EQ(sessions.load(), 1);

  auto writer = device.boot(100, 200, 0xC0);
  const JPEGData jpeg = runtime.await(service.captureSimulator(device.udid, 50.0));
  // Halving twice gives 25 × 50; the size rule brings the odd width down to 24.
  EXPECT_EQ(jpegDimensions(jpeg), (PixelDimensions{24, 50}));
  auto shown = decodeJPEG(jpeg);
  ASSERT_TRUE(shown);
  // The second byte of the pixel in row 25, column 12, the middle of the picture. JPEG is lossy,
  // hence the tolerance of 4.
  EXPECT_NEAR(shown->plane(0)[25 * shown->bytesPerRow(0) + 12 * 4 + 1], 0xC0, 4);
  // No maximum: the screen as it is.
  EXPECT_EQ(jpegDimensions(runtime.await(service.captureSimulator(device.udid, std::nullopt))),
            (PixelDimensions{100, 200}));
  // Still the one from before the boot: neither of the two captures since then made a session.
  EXPECT_EQ(sessions.load(), 1);
}

// A device's framebuffer stays mapped between refreshes and goes with the
// device: booted again, the new one is read (and the stamp tells it apart);
// shut down, the mapping is let go, also when another device is asked next.
TEST(ThumbnailFramebufferCapture, TheMappingFollowsTheDevice) {
  StandInDevice device;
  StandInDevice other("1F4C2D3E-5B6A-4789-9ABC-DEF012345678");
  // The path is looked up through this function at the time of a call, so a framebuffer that was
  // absent before is found once the device has booted.
  ThumbnailFramebuffers framebuffers([&](const std::string& udid) -> std::optional<std::filesystem::path> {
    return udid == device.udid ? device.file() : other.file();
  });

  // Asking for a device without a framebuffer is no error: the stamp is empty, the frame null, and
  // nothing stays mapped.
  EXPECT_EQ(framebuffers.stamp(device.udid), std::nullopt);
  EXPECT_EQ(framebuffers.frame(device.udid, 50), nullptr);
  EXPECT_EQ(framebuffers.mapped(), 0u);

  auto writer = device.boot(100, 200, 0x20);
  const auto first = framebuffers.stamp(device.udid);
  ASSERT_TRUE(first);
  auto frame = framebuffers.frame(device.udid, 50);
  ASSERT_TRUE(frame);
  // Compared exactly, as no JPEG step lies between and one flat colour stays the same when scaled.
  EXPECT_EQ(frame->plane(0)[1], 0x20);
  EXPECT_EQ(framebuffers.mapped(), 1u);

  // Other dimensions and another level, so a frame still read from the old mapping would show in
  // both checks below.
  writer = device.boot(60, 120, 0x90);
  const auto second = framebuffers.stamp(device.udid);
  ASSERT_TRUE(second);
  EXPECT_NE(second->framebuffer, first->framebuffer);
  frame = framebuffers.frame(device.udid, 50);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->dimensions(), (PixelDimensions{24, 50}));
  EXPECT_EQ(frame->plane(0)[1], 0x90);
  // The new mapping took the old one's place; had the old one been kept, this would be 2.
  EXPECT_EQ(framebuffers.mapped(), 1u);

  auto otherWriter = other.boot(10, 20, 0x40);
  ASSERT_TRUE(framebuffers.frame(other.udid, std::nullopt));
  EXPECT_EQ(framebuffers.mapped(), 2u);
  std::filesystem::remove(device.file());  // shut down
  // The call is about the other device, yet it also lets go of the mapping whose file has
  // vanished. Without that, a device that is shut down and not asked for again would keep its
  // memory mapped.
  EXPECT_TRUE(framebuffers.stamp(other.udid));
  EXPECT_EQ(framebuffers.mapped(), 1u);
  EXPECT_EQ(framebuffers.stamp(device.udid), std::nullopt);
  std::filesystem::remove(other.file());
  // Asking for a frame lets go of a vanished framebuffer too, just as asking for a stamp does.
  EXPECT_EQ(framebuffers.frame(other.udid, 50), nullptr);
  EXPECT_EQ(framebuffers.mapped(), 0u);
}

// Refreshes of a changing screen through the live service hold one mapping
// and give back every descriptor, thread and mapping they take.
TEST(ThumbnailFramebufferCapture, RefreshesOfAChangingScreenTakeNothingTheyKeep) {
  StandInDevice device;
  auto writer = device.boot(100, 200, 0x10);
  CaptureRuntime runtime;
  HostThumbnailCaptures::Dependencies dependencies = HostThumbnailCaptures::liveDependencies(
      runtime.executors(), ScreenCaptureDisplay::fromEnvironment(), {.deviceSetPath = device.set.path().string()});
  // Copied out before the dependencies are moved into the captures on the next line.
  auto readStamp = dependencies.readScreenStamp;
  HostThumbnailService service = HostThumbnailCaptures::make(runtime.executors(), std::move(dependencies))->service();
  // The first refresh maps the framebuffer and starts the pool's threads.
  ASSERT_TRUE(readStamp(device.udid));
  runtime.await(service.captureSimulator(device.udid, 50.0));
  // Taken after one full refresh, so what is set up once and kept, such as the pool's threads and
  // the mapping, belongs to the baseline and is not counted as growth.
  const auto before = ProcessResources::settle();
  const int mappedBefore = framebufferMappings();
  // Guards the comparison at the end: if the search found no mappings at all, that check would
  // hold whatever the refreshes did.
  ASSERT_GT(mappedBefore, 0);

  std::optional<ScreenStamp> last;
  for (int round = 0; round < 20; ++round) {
    // The levels run from 0x20 to 0x33, a new one each round, so every refresh has a changed
    // screen to read.
    StandInDevice::show(writer, 100, 200, static_cast<std::uint8_t>(0x20 + round));
    const auto stamp = readStamp(device.udid);
    ASSERT_TRUE(stamp);
    // In the first round there is no earlier stamp and the check holds by itself; from the second
    // on it shows that each published frame moved the stamp.
    EXPECT_NE(stamp, last);
    last = stamp;
    auto shown = decodeJPEG(runtime.await(service.captureSimulator(device.udid, 50.0)));
    ASSERT_TRUE(shown);
    EXPECT_NEAR(shown->plane(0)[1], 0x20 + round, 4) << round;
  }

  const auto after = ProcessResources::returnedTo(before);
  // At most the baseline and not equal to it, since a count may also fall while the test runs.
  EXPECT_LE(after.descriptors, before.descriptors);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(framebufferMappings(), mappedBefore);
}

}  // namespace
}  // namespace tessaran::testing
