// The thumbnail service: the order of its captures, what it logs, and the
// encoding every thumbnail goes through.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host_core/host_thumbnail_error.h"
#include "host_core/host_thumbnail_service.h"
#include "logging/log_system.h"
#include "logging/memory_sink.h"
#include "platform/imaging/jpeg_codec.h"
#include "platform/imaging/pixel_operations.h"
#include "support/run_sync.h"

namespace tessaran {
namespace {

using testing::runSync;

// Walks every plane by its stride, so any padding bytes get a value too and both NV12 planes are
// covered. The byte depends only on its place: row 2, column 5 holds (14 + 15) & 0xFF = 29.
std::shared_ptr<PixelBuffer> filledFrame(PixelDimensions size, PixelFormat format = PixelFormat::bgra) {
  auto frame = PixelBuffer::create(size, format);
  for (int plane = 0; plane < frame->planeCount(); ++plane) {
    std::uint8_t* bytes = frame->plane(plane);
    for (int row = 0; row < frame->planeHeight(plane); ++row)
      for (int column = 0; column < frame->bytesPerRow(plane); ++column)
        bytes[static_cast<std::size_t>(row) * frame->bytesPerRow(plane) + column] =
            static_cast<std::uint8_t>((row * 7 + column * 3) & 0xFF);
  }
  return frame;
}

std::optional<PixelDimensions> sizeOf(const JPEGData& jpeg) { return jpegDimensions(jpeg); }

// The longer side becomes the maximum and the shorter one follows in proportion: 1179 * 1080 /
// 2556 is 498.17, which gives 498. A frame is never enlarged.
TEST(HostThumbnailEncoding, ScalesTheLongerSideDownToTheMaximumOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> maxPixelSize;
    PixelDimensions expected;
  };
  // A fraction in the maximum is dropped, so 1080.7 acts as 1080. An absent, zero, negative or
  // non-finite maximum means no limit, and 1e300 shows that a value far beyond any integer range
  // must also leave the size alone.
  const Case cases[] = {
      {1080.0, {498, 1080}},   {1080.7, {498, 1080}}, {std::nullopt, {1179, 2556}}, {0.0, {1179, 2556}},
      {-5.0, {1179, 2556}},    {nan, {1179, 2556}},   {infinity, {1179, 2556}},     {1e300, {1179, 2556}},
      {2556.0, {1179, 2556}},  // a longer side equal to the maximum is left alone
  };
  auto frame = filledFrame({1179, 2556});
  for (const auto& c : cases) {
    JPEGData jpeg = HostThumbnailService::encodeJPEG(frame, c.maxPixelSize);
    // An absent maximum shows up as -1 in a failure message.
    EXPECT_EQ(sizeOf(jpeg), c.expected) << c.maxPixelSize.value_or(-1);
    // FF D8 is the marker that opens a JPEG stream, so unscaled frames are shown to be encoded as
    // well.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
  }
}

// The NV12 frame takes the same scaling path: 392 * 500 / 852 is 230.05, so the width is 230.
TEST(HostThumbnailEncoding, ConvertsNV12FramesAndRefusesAMissingOne) {
  auto nv12 = filledFrame({392, 852}, PixelFormat::nv12VideoRange);
  EXPECT_EQ(sizeOf(HostThumbnailService::encodeJPEG(nv12, 500.0)), (PixelDimensions{230, 500}));
  try {
    // A null frame must end in the typed error rather than a crash or empty bytes, since callers
    // tell failures apart by the error case.
    HostThumbnailService::encodeJPEG(nullptr, 500.0);
    FAIL() << "a missing frame was encoded";
  } catch (const HostThumbnailError& error) {
    EXPECT_EQ(error.errorCase, HostThumbnailErrorCase::captureFailed);
    EXPECT_STREQ(error.what(), "HostThumbnailError.captureFailed");
  }
}

// Scripted captures: per UDID or window, bytes or a failure.
struct ScriptedCaptures {
  // A key without a value and a key that is absent both make the capture fail; the tests use the
  // first form to spell out an intended failure.
  std::map<std::string, std::optional<std::string>> simulators;
  std::map<std::uint32_t, std::optional<std::string>> windows;
  // Both captures append here, so the list shows their order across the two backends.
  std::vector<std::string> calls;

  // The closures keep a pointer to this object, so it must outlive the service and any capture
  // still running. Scripts may still be changed after the service is made, because the maps are
  // read at the time of the call.
  HostThumbnailService service() {
    HostThumbnailService service;
    service.captureSimulator = [this](std::string udid, std::optional<double> max) -> asio::awaitable<JPEGData> {
      // The call is noted before the lookup, so failed attempts are listed too. std::to_string
      // prints six decimals: 1080 becomes "1080.000000", and an absent maximum "-1.000000".
      calls.push_back("iosurface " + udid + " " + std::to_string(max.value_or(-1)));
      auto found = simulators.find(udid);
      if (found == simulators.end() || !found->second) throw HostThumbnailError(HostThumbnailErrorCase::captureFailed);
      co_return JPEGData(found->second->begin(), found->second->end());
    };
    service.captureWindow = [this](std::uint32_t window, std::optional<double>) -> asio::awaitable<JPEGData> {
      calls.push_back("window " + std::to_string(window));
      auto found = windows.find(window);
      // A different exception type from the simulator capture, so the refresh has to cope with any
      // standard exception and log its text.
      if (found == windows.end() || !found->second) throw std::runtime_error("The window was not found.");
      co_return JPEGData(found->second->begin(), found->second->end());
    };
    return service;
  }
};

// Without a window the target has no second backend to fall back on.
SimulatorTargetSummary target(std::string udid, std::optional<std::uint32_t> window = std::nullopt) {
  SimulatorTargetSummary summary;
  summary.udid = std::move(udid);
  summary.windowID = window;
  return summary;
}

std::string text(const JPEGData& data) { return {data.begin(), data.end()}; }

class HostThumbnailRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // Most of the expected lines are at debug level, so a higher threshold would drop them before
    // they reach the sink.
    LogSystem::updateConfiguration(LogConfiguration(LogLevel::debug, false, false));
    LogSystem::addSink(sink_);
  }

  // The service's lines, as "level message".
  std::vector<std::string> lines() {
    // Events still on their way to the sink would be missing from the list without this flush.
    LogSystem::flush();
    std::vector<std::string> lines;
    for (const auto& event : sink_->events()) {
      if (event.category != "thumbnails") continue;
      std::string message = event.message;
      // The duration varies; the rest must not.
      if (auto at = message.find(" duration="); at != std::string::npos) message = message.substr(0, at);
      lines.push_back(std::string(rawValue(event.level)) + " " + message);
    }
    return lines;
  }

  // Each test gets its own fixture and so its own sink, which keeps lines from earlier tests out
  // of the comparison.
  std::shared_ptr<InMemorySink> sink_ = std::make_shared<InMemorySink>(1000);
  ScriptedCaptures captures_;
};

// Window 5 of target A is not scripted, yet nothing fails: the framebuffer succeeded and the
// window is never asked. B has no window, C is rescued by its window, and D fails on both.
TEST_F(HostThumbnailRefresh, TriesTheFramebufferFirstAndTheWindowOnlyWhenThereIsOne) {
  captures_.simulators = {{"A", "a-frame"}, {"B", std::nullopt}, {"C", std::nullopt}, {"D", std::nullopt}};
  captures_.windows = {{7, "c-window"}, {9, std::nullopt}};
  auto result = runSync(captures_.service().captureThumbnails(
      {target("A", 5), target("B"), target("C", 7), target("D", 9)}, 1080.0, {}));

  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(text(result.at("A")), "a-frame");
  EXPECT_EQ(text(result.at("C")), "c-window");
  // The exact order also proves that targets are handled one after another, with a window tried
  // before the next target starts.
  EXPECT_EQ(captures_.calls, (std::vector<std::string>{"iosurface A 1080.000000", "iosurface B 1080.000000",
                                                        "iosurface C 1080.000000", "window 7",
                                                        "iosurface D 1080.000000", "window 9"}));
  // The final count is per target, not per attempt: four attempts fail, but only B and D end
  // without an image, so failed=2. That also raises the last line to a warning.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "debug thumbnail refresh start targets=4",
                         "debug thumbnail capture success backend=iosurface",
                         "debug thumbnail capture failed backend=iosurface error=HostThumbnailError.captureFailed",
                         "debug thumbnail capture failed backend=iosurface error=HostThumbnailError.captureFailed",
                         "debug thumbnail capture success backend=window",
                         "debug thumbnail capture failed backend=iosurface error=HostThumbnailError.captureFailed",
                         "debug thumbnail capture failed backend=window error=The window was not found.",
                         "warning thumbnail refresh finish targets=4 captured=2 failed=2",
                     }));
}

// The same UDID twice gives two successful captures but one map entry, so captured=1 and failed=0;
// the two counts need not add up to targets.
TEST_F(HostThumbnailRefresh, CountsEntriesNotSuccessesAndFinishesQuietlyWithoutFailures) {
  captures_.simulators = {{"A", "first"}};
  auto result = runSync(captures_.service().captureThumbnails({target("A"), target("A")}, std::nullopt, {}));
  ASSERT_EQ(result.size(), 1u);
  auto empty = runSync(captures_.service().captureThumbnails({}, std::nullopt, {}));
  EXPECT_TRUE(empty.empty());
  auto all = lines();
  // Four lines for the first refresh (start, two successes, finish) and two for the empty one.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3], "debug thumbnail refresh finish targets=2 captured=1 failed=0");
  EXPECT_EQ(all[4], "debug thumbnail refresh start targets=0");
  EXPECT_EQ(all[5], "debug thumbnail refresh finish targets=0 captured=0 failed=0");
}

TEST_F(HostThumbnailRefresh, ReportsTheDurationInWholeMilliseconds) {
  ManualClock clock;
  HostThumbnailService service = captures_.service();
  // Each reading moves the clock on by 1.5 ms after taking its value, so a start and a finish
  // reading lie 1.5 ms apart. The expected 2ms shows that the duration is rounded, not truncated.
  service.now = [&clock] {
    auto now = clock.now();
    clock.advance(std::chrono::microseconds(1500));
    return now;
  };
  runSync(service.captureThumbnails({}, std::nullopt, {}));
  LogSystem::flush();
  // Stays empty if no finish line was logged, which makes the comparison below fail.
  std::string finish;
  for (const auto& event : sink_->events())
    if (event.message.starts_with("thumbnail refresh finish")) finish = event.message;
  EXPECT_EQ(finish, "thumbnail refresh finish targets=0 captured=0 failed=0 duration=2ms");
}

}  // namespace
}  // namespace tessaran
