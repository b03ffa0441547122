// The session manager on a booted stand-in device's real framebuffer capture,
// with two viewer sessions on FakeRtcPeer, its time on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include "host_core/capture_test_support.h"
#include "host_core/simctl_test_support.h"
#include "host_services/host_webrtc_session_manager_capture_factory.h"
#include "host_services/support/session_manager_fixture.h"
#include "support/temp_folder.h"

namespace tessaran::testing::streaming {
namespace {

class SessionManagerEndToEnd : public SimctlStandIn {
 protected:
  CaptureRuntime runtime_;  // first: what the members below hold belongs to its io_context

  void SetUp() override {
    SimctlStandIn::SetUp();
    udid_ = create("Stream Phone", "com.apple.CoreSimulator.SimDeviceType.iPhone-16-Pro");
    boot(udid_);
    // The stand-in's clock redraws the screen each second; with the status
    // bar's time fixed the screen changes only when something acts on it.
    ASSERT_EQ(simctl({"status_bar", udid_, "override", "--time", "9:41"}).status, 0);
  }

  void TearDown() override {
    if (manager_) {
      for (const auto* id : {"S1", "S2"}) runtime_.await(manager_->closeSession(id));
    }
    eventually([&] { return sleeper_.sleeping() == 0; }, 5s);
    manager_.reset();
    SimctlStandIn::TearDown();
  }

  void build() {
    auto executors = runtime_.executors();
    HostStreamCaptureFactoryOptions options;
    options.iosurface = {.preflight = standInFrameworksPreflight(developerDir().string()),
                         .deviceSetPath = deviceSet_.string()};
    options.simctlScreenshot = {.runProcess = withoutScreenshotDeadline(standInRun()), .temporaryFolder = files_.path()};
    mainStrand_.emplace(executors.strand);
    manager_ = Manager::create(
        executors.strand.get_inner_executor(), {},
        {.mainStrand = executors.strand,
         .captures = makeHostStreamCaptureFactory(executors, std::move(options)),
         .makePeerFactory =
             [this](std::shared_ptr<IVideoEncoderFactory>) -> std::shared_ptr<RtcPeerFactory> {
           auto factory = std::make_shared<FakeRtcPeerFactory>();
           std::lock_guard lock(mutex_);
           factories_.push_back(factory);
           return factory;
         },
         .clock = clock_.source(),
         .sleep = sleeper_.function(),
         .environment = [developer = developerDir().string()](std::string_view name) -> std::optional<std::string> {
           if (name == "DEVELOPER_DIR") return developer;
           return std::nullopt;
         },
         .telemetryEngine = [] { return std::shared_ptr<TelemetryEngine>(); },
         .streamingPipelineFlag = [] { return std::shared_ptr<StreamingPipelineFlag>(); }});
  }

  std::vector<std::int64_t> pushed(std::size_t index) {
    std::shared_ptr<FakeRtcPeerFactory> factory;
    {
      std::lock_guard lock(mutex_);
      factory = factories_.at(index);
    }
    std::vector<std::int64_t> timestamps;
    for (const auto& frame : factory->source->pushedFrames()) timestamps.push_back(frame.timeStampNs);
    return timestamps;
  }

  std::optional<Manager::CaptureState> capture() { return runtime_.await(manager_->capture(udid_)); }

  // Waits until each session has `more` frames beyond what it has now.
  void waitForFrames(std::size_t more) {
    const auto first = pushed(0).size();
    const auto second = pushed(1).size();
    ASSERT_TRUE(eventually([&] { return pushed(0).size() >= first + more && pushed(1).size() >= second + more; }, 60s));
  }

  // Three loops sleep on the manual clock: the capture watchdog and each
  // viewer's adaptive loop, all on the same period. The clock moves only once
  // all three sleep again: a loop still at its check when the clock moved
  // would begin its next sleep after the move and never be woken.
  void advance(std::chrono::nanoseconds by) {
    ASSERT_TRUE(eventually([&] { return sleeper_.sleepingAhead() == 3; }));
    sleeper_.advance(by);
  }

  std::string udid_;
  TempFolder files_;
  ManualClock clock_;
  ManualSleeper sleeper_{clock_};
  std::shared_ptr<Manager> manager_;
  std::optional<Strand> mainStrand_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeRtcPeerFactory>> factories_;
};

TEST_F(SessionManagerEndToEnd, TwoViewersShareTheFramebufferThenAStallFallsBackToScreenshots) {
  managerLog().clear();
  build();
  runtime_.await(manager_->createSession("S1", udid_, "a", std::nullopt, std::nullopt, {.fps = 10}));
  runtime_.await(manager_->createSession("S2", udid_, "b", std::nullopt, std::nullopt, {.fps = 10}));
  ASSERT_EQ(capture()->captureMode, CaptureMode::iosurface);
  waitForFrames(3);
  for (std::size_t index : {0u, 1u}) {
    const auto timestamps = pushed(index);
    EXPECT_TRUE(std::is_sorted(timestamps.begin(), timestamps.end()));
    EXPECT_EQ(std::adjacent_find(timestamps.begin(), timestamps.end()), timestamps.end());
  }
  const auto firstFrames = linesStartingWith("capture first frame (udid=" + udid_ + " mode=iosurface size=1179x2556");
  EXPECT_EQ(firstFrames.size(), 1u);

  // An interaction after which the screen never changes: once it is 2 s old
  // the framebuffer counts as stalled although unchanged frames keep coming.
  // The boost the first one brings forces one frame marked as new content;
  // the manual clock stays until that frame is in, so that the second
  // interaction is newer than the last content.
  advance(100ms);
  runtime_.await(manager_->noteInteraction(udid_, "interaction_received", 15));
  const auto boostedAt = clock_.now();
  ASSERT_TRUE(eventually([&] { return capture()->lastContentFrameAt == boostedAt; }, 60s));
  advance(400ms);
  runtime_.await(manager_->noteInteraction(udid_, "interaction_received", 15));  // too soon to boost again
  advance(1500ms);  // the watchdog's first check: the interaction is too young
  advance(2s);      // the second: stalled
  ASSERT_TRUE(eventually([&] { return capture()->captureMode == CaptureMode::simctlScreenshot; }, 60s));
  EXPECT_THAT(webrtcLines(), ::testing::Contains("capture stalled; attempting fallback (udid=" + udid_ + " mode=iosurface)"));
  auto viewer = runtime_.await(manager_->session("S2"));
  EXPECT_EQ(viewer->stats.captureError, "iosurface stalled");
  waitForFrames(1);  // screenshots now
  EXPECT_EQ(linesStartingWith("capture first frame (udid=" + udid_ + " mode=simctl-screenshot").size(), 1u);

  runtime_.await(manager_->closeSession("S1"));
  EXPECT_TRUE(capture());
  runtime_.await(manager_->closeSession("S2"));
  EXPECT_FALSE(capture());
  const auto afterClose = pushed(1).size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pushed(1).size(), afterClose);
}

}  // namespace
}  // namespace tessaran::testing::streaming
