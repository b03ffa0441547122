#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "host_core/capture_test_support.h"
#include "host_core/host_iosurface_capture_session.h"
#include "host_core/simctl_test_support.h"
#include "platform/imaging/pixel_operations.h"
#include "support/temp_folder.h"

namespace tessaran::testing {
namespace {

TEST(HostIOSurfaceConsumer, TimerScaleAndBoostArithmetic) {
  EXPECT_EQ(HostIOSurfaceConsumer::timerIntervalNs(60), 16'666'666u);
  EXPECT_EQ(HostIOSurfaceConsumer::timerLeewayNs(16'666'666), 1'666'666u);
  // Integer division cuts off the rest: 1,000,000,000 / 45 is 22,222,222.2, which becomes
  // 22,222,222.
  EXPECT_EQ(HostIOSurfaceConsumer::timerIntervalNs(45), 22'222'222u);
  // Zero and negative rates behave like 1 fps, one tick a second, so there is no division by zero.
  EXPECT_EQ(HostIOSurfaceConsumer::timerIntervalNs(0), 1'000'000'000u);
  EXPECT_EQ(HostIOSurfaceConsumer::timerIntervalNs(-3), 1'000'000'000u);
  // 1,000,000,000 / 2,147,483,647 is 0 in integers; the interval is held at 1 ns or more.
  EXPECT_EQ(HostIOSurfaceConsumer::timerIntervalNs(std::numeric_limits<int>::max()), 1u);
  // The leeway is a tenth of the interval, rounded down: 19 / 10 gives 1.
  EXPECT_EQ(HostIOSurfaceConsumer::timerLeewayNs(19), 1u);

  struct Scale {
    PixelDimensions size;
    std::optional<std::int64_t> maxDimension;
    std::optional<PixelDimensions> expected;
  };
  // A size is only ever scaled down: no limit, a limit of 0, or one the longer side already meets
  // gives nullopt. Otherwise the longer side becomes the limit and the other follows, rounded down
  // to an even number and never below 2. For 1170x2532 at 1280, 1170 * 1280 / 2532 is 591.5, so
  // 590; for 1000x3 at 100, 0.3 is raised to 2.
  for (auto [size, maxDimension, expected] : std::vector<Scale>{{{1170, 2532}, 1280, PixelDimensions{590, 1280}},
                                                                  {{1170, 2532}, 3000, std::nullopt},
                                                                  {{1170, 2532}, std::nullopt, std::nullopt},
                                                                  {{1170, 2532}, 0, std::nullopt},
                                                                  {{1170, 2532}, 2532, std::nullopt},
                                                                  {{2532, 1170}, 1280, PixelDimensions{1280, 590}},
                                                                  {{1000, 3}, 100, PixelDimensions{100, 2}}})
    EXPECT_EQ(HostIOSurfaceConsumer::scaledSize(size, maxDimension), expected) << size.width << "x" << size.height;

  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const auto max = std::numeric_limits<std::uint64_t>::max();
  struct Boost {
    double seconds;
    std::uint64_t expected;
  };
  // Seconds that are negative or NaN mean no boost, and results too large for 64 bits stop at the
  // maximum. The limit is about 1.845e19 ns, so 1.8e10 s still converts exactly while 1.9e10 s is
  // held at the maximum. Converting an out-of-range double to an integer is undefined in C++, so
  // the bounds must be applied before the cast.
  for (auto [seconds, expected] : std::vector<Boost>{{15, 15'000'000'000u},
                                                     {0, 0},
                                                     {-2, 0},
                                                     {nan, 0},
                                                     {-inf, 0},
                                                     {1.8e10, 18'000'000'000'000'000'000u},
                                                     {1.9e10, max},
                                                     {1e300, max},
                                                     {inf, max}})
    EXPECT_EQ(HostIOSurfaceConsumer::boostNanoseconds(seconds), expected) << seconds;
}

// A framebuffer written by the test, read through a consumer ticked by hand.
class ConsumerTicks : public ::testing::Test {
 protected:
  // The first picture, with all bytes 1, is published before the reader opens the file, so a new
  // consumer has content to deliver on its first tick.
  void SetUp() override {
    writer_.emplace(sim::SharedFramebufferWriter::create(folder_.path() / "framebuffer", 8, 4));
    publish(8, 4, 1);
    reader_ = sim::SharedFramebuffer::open(folder_.path() / "framebuffer");
  }

  // Builds a consumer on the fixture's clock and framebuffer. The currentSurface callback
  // describes the framebuffer afresh on each call, so after publish() has changed the size it
  // returns a surface of the new size. The uptime callback captures this, so the consumer must not
  // tick after the fixture is gone.
  std::shared_ptr<HostIOSurfaceConsumer> consumer(int fps, std::optional<std::int64_t> maxDimension = std::nullopt) {
    auto made = HostIOSurfaceConsumer::make(
        "tessaran.host.iosurface.test",
        {.fps = fps,
         .maxDimension = maxDimension,
         .onFrame = recorder_.surfaceHandler(),
         .currentSurface = [reader = reader_] { return std::make_shared<sim::IOSurface>(reader, reader->describe()); },
         .uptimeNs = [this] { return now_; }});
    // Hands over the first surface directly, so the tests can tick right away without a flush().
    made->takeSurface(std::make_shared<sim::IOSurface>(reader_, reader_->describe()));
    return made;
  }

  // Fills the picture with one byte value, four bytes a pixel, so that looking at a single byte
  // tells which picture a frame came from. A uniform picture also keeps its value when scaled.
  void publish(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, value);
    writer_->publish(pixels, width, height);
  }

  // Ticks `count` times, `interval` apart; returns the new-content flags of the frames delivered.
  std::vector<bool> run(HostIOSurfaceConsumer& consumer, int count, std::uint64_t interval) {
    // Frames of earlier runs are dropped here. A test that wants to compare across runs must copy
    // frames() first, as the still-screen test does.
    recorder_.clear();
    for (int tick = 0; tick < count; ++tick) {
      consumer.tick();
      // The clock moves after the tick, so the first tick of the next run comes one interval after
      // the last tick of this one.
      now_ += interval;
    }
    std::vector<bool> flags;
    for (const auto& frame : recorder_.frames()) flags.push_back(frame.hasNewContent);
    return flags;
  }

  // Declared first and so destroyed last: the folder outlives the writer and reader that use the
  // file inside it.
  TempFolder folder_;
  std::optional<sim::SharedFramebufferWriter> writer_;
  std::shared_ptr<sim::SharedFramebuffer> reader_;
  FrameRecorder recorder_;
  // Fake uptime in nanoseconds, moved by run() alone; a consumer made later in the same test
  // carries on from the time reached.
  std::uint64_t now_ = 5'000'000'000;
};

TEST_F(ConsumerTicks, RepeatsStaticFramesAtTheTimerRateExceptBetween31And59Fps) {
  struct Case {
    int fps;
    int delivered;  // of 12 ticks on a static screen, after the first frame
  };
  // Half of the repeats are dropped at 45 and 59 fps, where ticks lie 22.2 and 16.9 ms apart. At
  // 31 fps they lie 32.3 ms apart and all twelve come through, as at 30. At 60 fps they all come
  // through as well, although the ticks are closer together than at 59.
  for (auto [fps, delivered] : std::vector<Case>{{60, 12}, {30, 12}, {45, 6}, {59, 6}, {31, 12}, {1, 12}}) {
    auto subject = consumer(fps);
    // Run apart from the other twelve: the first frame is flagged as new, which would spoil the
    // count of zero new frames below.
    auto first = run(*subject, 1, HostIOSurfaceConsumer::timerIntervalNs(fps));
    ASSERT_EQ(first, std::vector<bool>{true}) << fps;  // the first frame is new content
    auto flags = run(*subject, 12, HostIOSurfaceConsumer::timerIntervalNs(fps));
    EXPECT_EQ(static_cast<int>(flags.size()), delivered) << fps;
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 0) << fps;
  }
}

TEST_F(ConsumerTicks, ChangesDamageAndBoostsMarkNewContent) {
  auto subject = consumer(45);
  const std::uint64_t interval = HostIOSurfaceConsumer::timerIntervalNs(45);
  run(*subject, 1, interval);

  publish(8, 4, 2);  // new content: delivered at once, flagged
  EXPECT_EQ(run(*subject, 1, interval), std::vector<bool>{true});
  // Nothing is published here; a damage report by itself, even with an empty rectangle, makes the
  // next tick deliver and flags the frame as new.
  subject->didReceiveDamageRect({});
  EXPECT_EQ(run(*subject, 1, interval), std::vector<bool>{true});

  subject->boostFrames(1);
  // Makes sure the boost has taken effect before the first tick is counted.
  subject->flush();
  // The last of the 45 ticks comes 44 intervals, about 978 ms, after the first, so they all fall
  // inside the one-second boost. Without it a static screen would give about half as many frames
  // at this rate.
  auto boosted = run(*subject, 45, interval);  // a second at 45 fps: every tick delivers
  ASSERT_EQ(boosted.size(), 45u);
  EXPECT_TRUE(boosted.front());
  // The boost flags one frame as new, the first; the repeats that follow are delivered without the
  // flag.
  EXPECT_EQ(std::count(boosted.begin(), boosted.end(), true), 1);

  // A shorter boost does not shorten a longer one; nothing happens for 0, negatives or NaN.
  subject->boostFrames(10);
  subject->boostFrames(0.1);
  subject->boostFrames(-1);
  subject->boostFrames(std::nan(""));
  subject->flush();
  // Ninety ticks span about two seconds. Had 0.1 s replaced the 10 s, the boost would end after
  // some five ticks and later repeats would be dropped.
  EXPECT_EQ(run(*subject, 90, interval).size(), 90u);
}

TEST_F(ConsumerTicks, FollowsAReplacedSurfaceAndScales) {
  // With a limit of 4, the 8x4 screen comes out as 4x2 and the rotated 4x8 one as 2x4.
  auto subject = consumer(60, 4);
  run(*subject, 1, 1);
  auto frames = recorder_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame->dimensions(), (PixelDimensions{4, 2}));

  publish(4, 8, 3);  // rotated: the surface in hand is replaced
  // The test does not report the new size through didChangeIOSurface(); the tick has to notice by
  // itself that its surface was replaced.
  run(*subject, 1, 1);
  frames = recorder_.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].hasNewContent);
  EXPECT_EQ(frames[0].frame->dimensions(), (PixelDimensions{2, 4}));
  EXPECT_EQ(frames[0].frame->plane(0)[0], 3);
}

TEST_F(ConsumerTicks, ScalesWhereTheSurfaceLiesAsFromACopy) {
  // A screen of distinct pixels, scaled from the shared memory itself, is the
  // frame a copy of it scaled would be.
  std::vector<std::uint8_t> screen(8 * 4 * 4);
  // The cast wraps at 256, so index 37 gives 259 and is stored as 3. As 7 is odd, the 128 bytes
  // still all differ, and a shifted or swapped pixel would show.
  for (std::size_t index = 0; index < screen.size(); ++index) screen[index] = static_cast<std::uint8_t>(index * 7);
  writer_->publish(screen, 8, 4);
  auto subject = consumer(60, 4);
  run(*subject, 1, 1);
  const auto frames = recorder_.frames();
  ASSERT_EQ(frames.size(), 1u);
  const PixelBuffer& delivered = *frames[0].frame;
  auto expected = PixelBuffer::create({4, 2}, PixelFormat::bgra);
  // The fourth argument counts down from bytes to pixels: the source rows are 8 * 4 = 32 bytes
  // long, for 8 by 4 pixels.
  ASSERT_TRUE(expected && scaleBox(screen.data(), 8 * 4, 8, 4, *expected));
  ASSERT_EQ(delivered.dimensions(), expected->dimensions());
  // Rows are compared one at a time over their 4 * 4 = 16 pixel bytes, because the two buffers may
  // have different row lengths and padding has no defined content.
  for (int row = 0; row < 2; ++row) {
    EXPECT_TRUE(std::equal(delivered.plane(0) + row * delivered.bytesPerRow(0),
                           delivered.plane(0) + row * delivered.bytesPerRow(0) + 4 * 4,
                           expected->plane(0) + row * expected->bytesPerRow(0)))
        << "row " << row;
  }
}

TEST_F(ConsumerTicks, ReadsAStillScreenOnceAndEveryDrawnFrameAnew) {
  // Both ways of delivery, scaled and at full size, must follow the same rules on sharing buffers.
  for (const auto maxDimension : {std::optional<std::int64_t>{4}, std::optional<std::int64_t>{}}) {
    SCOPED_TRACE(maxDimension ? "scaled" : "as it is");
    auto subject = consumer(60, maxDimension);
    run(*subject, 3, 1);
    auto still = recorder_.frames();
    ASSERT_EQ(still.size(), 3u);
    EXPECT_EQ(still[1].frame, still[0].frame);  // the same pixels: the same buffer, not read again
    EXPECT_EQ(still[2].frame, still[0].frame);

    // A frame drawn with the very same pixels is still a new frame: what
    // counts is that the device drew, not what.
    publish(8, 4, 1);
    run(*subject, 1, 1);
    ASSERT_EQ(recorder_.frames().size(), 1u);
    EXPECT_NE(recorder_.frames()[0].frame, still[0].frame);

    publish(8, 4, 9);
    run(*subject, 2, 1);
    const auto drawn = recorder_.frames();
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0].frame->plane(0)[0], 9);
    EXPECT_EQ(drawn[1].frame, drawn[0].frame);
    EXPECT_EQ(still[0].frame->plane(0)[0], 1);  // a frame handed out is never written again
    // Puts back the value 1, which the second pass expects in its first frame.
    publish(8, 4, 1);
  }
}

TEST_F(ConsumerTicks, AStoppedConsumerIgnoresSurfacesAndBoosts) {
  auto subject = consumer(60);
  subject->stop();
  subject->didChangeIOSurface(std::make_shared<sim::IOSurface>(reader_, reader_->describe()));
  subject->boostFrames(5);
  // Waits for the two calls above to be dealt with, so the empty result means they were ignored
  // and not merely late.
  subject->flush();
  EXPECT_TRUE(run(*subject, 3, 1).empty());
}

class IOSurfaceSession : public SimctlStandIn {
 protected:
  HostIOSurfaceCaptureSession::Dependencies dependencies() const {
    return {.preflight = standInFrameworksPreflight(developerDir().string()), .deviceSetPath = deviceSet_.string()};
  }
  std::shared_ptr<HostIOSurfaceCaptureSession> session(const std::string& udid, HostIOSurfaceCaptureSession::Dependencies dependencies,
                                                       HostIOSurfaceCaptureSession::Configuration configuration = {.fps = 30}) {
    return HostIOSurfaceCaptureSession::make(runtime_.executors(), udid, configuration, recorder_.surfaceHandler(),
                                             std::move(dependencies));
  }

  FrameRecorder recorder_;  // outlives the runtime: a capture in flight may still deliver
  CaptureRuntime runtime_;
};

TEST_F(IOSurfaceSession, DeliversTheBootedDevicesScreenUntilStopped) {
  auto udid = create("Frame Phone");
  boot(udid);
  auto subject = session(udid, dependencies());
  runtime_.await(subject->start());
  runtime_.await(subject->start());  // a second start is a no-op
  ASSERT_TRUE(recorder_.waitFor(3));
  auto frames = recorder_.frames();
  EXPECT_EQ(frames.back().frame->dimensions(), (PixelDimensions{240, 480}));
  EXPECT_TRUE(frames.front().hasNewContent);
  // Frame times use the same clock as hostUptimeNanoseconds(), so a delivered frame can never lie
  // in the future.
  EXPECT_LE(frames.front().timestampNs, hostUptimeNanoseconds());
  // Leaves a 15-second boost in force when stop() is called; it must not keep frames coming.
  subject->boostFrames(15);
  runtime_.await(subject->stop());
  // Counted once stop() has finished, so a frame delivered later would make the comparison below
  // fail.
  auto after = recorder_.count();
  runtime_.await(subject->stop());  // stopping an idle session does nothing
  EXPECT_EQ(recorder_.count(), after);
}

TEST_F(IOSurfaceSession, FailsForAMissingSimulatorAndUnloadableFrameworks) {
  auto missing = session("00000000-0000-0000-0000-000000000000", dependencies());
  try {
    runtime_.await(missing->start());
    FAIL() << "started";
  } catch (const HostIOSurfaceCaptureError& error) {
    EXPECT_EQ(error, HostIOSurfaceCaptureError(HostIOSurfaceCaptureErrorCase::simulatorNotFound,
                                               "00000000-0000-0000-0000-000000000000"));
  }
  // The preflight returns the reason why the frameworks cannot be used, or nullopt when they can.
  // This UDID is missing too, yet the error is about availability: the frameworks check decides
  // before the simulator is looked up.
  auto denied = session("00000000-0000-0000-0000-000000000000",
                        {.preflight = [] { return std::optional<std::string>("no Xcode"); }});
  try {
    runtime_.await(denied->start());
    FAIL() << "started";
  } catch (const HostIOSurfaceCaptureError& error) {
    EXPECT_EQ(error.errorCase(), HostIOSurfaceCaptureErrorCase::unavailable);
  }
  EXPECT_FALSE(HostIOSurfaceCaptureSession::frameworksAvailable([] { return std::optional<std::string>("x"); }));
}

TEST(HostIOSurfaceCaptureErrorTexts, WhatNamesTheFailureWithItsText) {
  using enum HostIOSurfaceCaptureErrorCase;
  const struct {
    HostIOSurfaceCaptureError error;
    const char* what;
  } cases[] = {
      {{frameworksUnavailable, "no Xcode"}, "The simulator frameworks are unavailable: no Xcode"},
      {{simulatorNotFound, "U-1"}, "No simulator has the UDID U-1."},
      {{framebufferUnavailable, "gone"}, "The simulator's framebuffer is unavailable: gone"},
      {{unavailable}, "Framebuffer capture is unavailable."},
  };
  for (const auto& c : cases) {
    // Read through the base class, so the full sentence must reach code that knows nothing of
    // capture errors.
    const UserFacingError& asUserFacing = c.error;
    EXPECT_STREQ(asUserFacing.what(), c.what);
  }
  // text() keeps the bare detail, while what() wraps it in the sentence.
  EXPECT_EQ(cases[1].error.text(), "U-1");
  // Two errors are equal only if both case and text match.
  EXPECT_FALSE(cases[0].error == HostIOSurfaceCaptureError(frameworksUnavailable, "other"));
}

// Holds start() in the middle of its set-up, lets stop() run to its end, then releases the set-up,
// which must notice the stop and leave the session idle.
TEST_F(IOSurfaceSession, AStopDuringTheSetUpWins) {
  auto udid = create("Raced Phone");
  boot(udid);
  // The set-up's own frameworks check (the second call) waits for the test.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Promises cannot be copied but a std::function needs a copyable callable, so the lambda holds
  // them through shared pointers.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  auto dependencies = this->dependencies();
  dependencies.preflight = [inner = dependencies.preflight, calls, released, entered]() {
    // fetch_add returns the count before the call, so 1 means the second call. Later calls pass
    // straight through, which also matters because set_value() throws when used twice.
    if (calls->fetch_add(1) == 1) {
      entered->set_value();
      released.wait();
    }
    return inner();
  };
  auto subject = session(udid, dependencies);
  // start() does not finish until the preflight is released, so it is awaited on another thread;
  // here it would block the test for good.
  auto started = std::async(std::launch::async, [&] { runtime_.await(subject->start()); });
  entered->get_future().wait();
  // stop() has to finish while the set-up is still held, since the release comes after it. A
  // stop() that waited for the set-up would hang here.
  runtime_.await(subject->stop());
  release->set_value();
  // get() passes on an exception from the other thread, so an overtaken start() must also end
  // without an error.
  started.get();
  EXPECT_FALSE(subject->isRunning());
}

}  // namespace
}  // namespace tessaran::testing
