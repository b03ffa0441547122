/*
 * Checks a capture session that gets its frames by running the simctl screenshot command again and
 * again, decoding the PNG each run leaves in a temporary folder and handing the scaled picture to
 * a frame handler. The process runner is injected, so a fake tool can write a chosen picture,
 * return a chosen result or hold a run open. start() takes the first screenshot itself and fails
 * when that one fails; a loop takes the later ones until stop() or until the session is dropped.
 * Recorded frames, recorded runs and the folder's contents show the outcome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "host_core/capture_test_support.h"
#include "host_core/host_simctl_screenshot_capture_session.h"
#include "host_core/simctl_test_support.h"
#include "support/png_fixture.h"
#include "support/temp_folder.h"

namespace tessaran::testing {
namespace {

using Session = HostSimctlScreenshotCaptureSession;
using namespace std::chrono_literals;

// In UUID form, because the session turns down names such as "booted" before it runs the tool.
const std::string kUdid = "5F2B1B8E-7C1D-4B8A-9C2E-0D1E2F3A4B5C";

TEST(SimctlScreenshotErrorTexts, WhatNamesTheFailure) {
  const auto failed = HostSimctlScreenshotCaptureError::screenshotFailed("exit 1");
  const auto undecodable = HostSimctlScreenshotCaptureError::imageDecodingFailed();
  // Read through the base class, so the test covers the text a caller sees when it knows just the
  // general error type.
  const UserFacingError& failedAsUserFacing = failed;
  const UserFacingError& undecodableAsUserFacing = undecodable;
  EXPECT_STREQ(failedAsUserFacing.what(), "The simctl screenshot failed: exit 1");
  EXPECT_STREQ(undecodableAsUserFacing.what(), "The simctl screenshot could not be decoded.");
  EXPECT_EQ(failed.errorCase(), HostSimctlScreenshotCaptureErrorCase::screenshotFailed);
  EXPECT_EQ(failed.text(), "exit 1");
  EXPECT_EQ(undecodable.errorCase(), HostSimctlScreenshotCaptureErrorCase::imageDecodingFailed);
  // Equality takes in the text as well as the case; the table of failed starts below relies on
  // that to tell messages apart.
  EXPECT_FALSE(failed == HostSimctlScreenshotCaptureError::screenshotFailed("exit 2"));
}

TEST(SimctlScreenshotPace, IntervalsAndClamps) {
  struct Case {
    int fps;
    std::chrono::milliseconds interval;
  };
  // The interval is 1000 ms divided by the rate in whole milliseconds, so 3 gives 333. It is never
  // under 100 ms, so 30 gives 100 and not 33, and a rate below 1 counts as 1.
  for (auto [fps, interval] : std::vector<Case>{{10, 100ms}, {30, 100ms}, {3, 333ms}, {1, 1000ms}, {0, 1000ms}, {-4, 1000ms}})
    EXPECT_EQ(Session::frameInterval(fps), interval) << fps;

  asio::io_context context;
  // The session is never started and the context never run, so a null frame handler will do here.
  auto session = Session::make({asio::make_strand(context.get_executor()), context.get_executor()}, kUdid, {.fps = 30},
                               nullptr);
  EXPECT_EQ(session->configuration().fps, 30);  // kept as given
  EXPECT_EQ(session->frameInterval(), 100ms);
  // Unlike the rate given to make(), which stays 30 in the configuration, a rate set later is
  // stored already raised to at least 1.
  session->setFps(0);
  EXPECT_EQ(session->configuration().fps, 1);
  EXPECT_EQ(session->frameInterval(), 1000ms);
  session->setMaxDimension(0);
  EXPECT_EQ(session->configuration().maxDimension, 1);
  // No value means no limit and is stored as such, while a limit of 0 was raised to 1.
  session->setMaxDimension(std::nullopt);
  EXPECT_EQ(session->configuration().maxDimension, std::nullopt);
}

class SimctlScreenshot : public SimctlStandIn {
 protected:
  // A fake tool that writes `png` to the file it is given.
  FakeRun writing(std::string png, HostProcessResult result = {.status = 0}) {
    // The result is independent of the file: a run can report failure and still leave a picture
    // behind, which is how the clean-up after a failed run gets tested.
    FakeRun run({result});
    // The picture is captured by value, as the hook runs long after this function has returned.
    run.onRun([png](const HostProcessRunner& runner) {
      std::ofstream(runner.arguments.back(), std::ios::binary) << png;
    });
    return run;
  }

  // The default rate of 10 gives the shortest interval, 100 ms, so tests that wait for the loop
  // stay quick.
  std::shared_ptr<Session> session(const FakeRun& run, Session::Configuration configuration = {.fps = 10}) {
    return Session::make(runtime_.executors(), kUdid, std::move(configuration), recorder_.handler(),
                         {.runProcess = run.function(), .temporaryFolder = files_.path()});
  }

  bool folderIsEmpty() const { return std::filesystem::is_empty(files_.path()); }

  // Gives the error start() threw, or no value when it succeeded. An exception of another type
  // passes through and fails the test.
  template <class Error>
  std::optional<Error> startFailure(Session& subject) {
    try {
      runtime_.await(subject.start());
    } catch (const Error& error) {
      return error;
    }
    return std::nullopt;
  }

  TempFolder files_;
  FrameRecorder recorder_;  // outlives the runtime: a capture in flight may still deliver
  CaptureRuntime runtime_;
};

TEST_F(SimctlScreenshot, RunsTheToolDecodesScalesAndRemovesTheFile) {
  // 400 × 200 with a maximum of 100 is scaled by a quarter, hence the 100 × 50 expected below.
  auto run = writing(solidPng(400, 200, 0xFF336699u));
  auto subject = session(run, {.fps = 10, .maxDimension = 100, .developerDir = "  /opt/Xcode.app/Contents/Developer \n"});
  runtime_.await(subject->start());
  ASSERT_GE(recorder_.count(), 1u);  // the first frame arrives before start() returns
  auto first = recorder_.frames().front();
  EXPECT_EQ(first.frame->dimensions(), (PixelDimensions{100, 50}));
  EXPECT_EQ(first.frame->format(), PixelFormat::bgra);
  EXPECT_LE(first.timestampNs, hostUptimeNanoseconds());

  auto runner = run.runners().front();
  EXPECT_EQ(runner.executablePath, "/usr/bin/xcrun");
  ASSERT_EQ(runner.arguments.size(), 6u);
  // The last argument is the output path, which differs from run to run, so it is left out here
  // and checked by its parts.
  EXPECT_EQ(std::vector<std::string>(runner.arguments.begin(), runner.arguments.end() - 1),
            (std::vector<std::string>{"simctl", "io", kUdid, "screenshot", "--type=png"}));
  auto file = std::filesystem::path(runner.arguments.back());
  EXPECT_EQ(file.parent_path(), files_.path());
  EXPECT_EQ(file.filename().string().rfind("tessaran-", 0), 0u);
  EXPECT_EQ(file.extension(), ".png");
  EXPECT_EQ(runner.timeout, 2.0);
  EXPECT_EQ(runner.environment->at("DEVELOPER_DIR"), "/opt/Xcode.app/Contents/Developer");

  // The change reaches a loop that is already running. The limit counts as 1, and the short side
  // of a 2:1 picture comes out as 1 too, not 0.
  subject->setMaxDimension(0);  // the next frame is 1 × 1
  ASSERT_TRUE(recorder_.waitUntil([](const RecordedFrame& frame) {
    return frame.frame && frame.frame->dimensions() == PixelDimensions{1, 1};
  }));
  // The folder can be judged only after the stop, since a round under way still has its file
  // there.
  runtime_.await(subject->stop());
  EXPECT_TRUE(folderIsEmpty());
}

// A stop that comes while a screenshot runs ends after it: the tool's
// temporary file is gone by the time the stop returns, whatever the timing.
TEST_F(SimctlScreenshot, AStopEndsAfterTheScreenshotInFlight) {
  auto inFlight = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  auto runs = std::make_shared<std::atomic<int>>(0);
  FakeRun run;
  run.onRun([png = solidPng(2, 2, 0xFF000000u), inFlight, release, runs](const HostProcessRunner& runner) {
    std::ofstream(runner.arguments.back(), std::ios::binary) << png;
    // fetch_add returns the count before this run, so 1 means the second run. Holding start()'s
    // own run would block the await below for good.
    if (runs->fetch_add(1) == 1) {  // the loop's first round; the first one is start()'s
      inFlight->count_down();
      release->wait();
    }
  });
  auto subject = session(run);
  runtime_.await(subject->start());
  inFlight->wait();  // the round holds its file
  EXPECT_FALSE(folderIsEmpty());
  // Spawned and not awaited: the stop waits for the held run, which is released on the next line,
  // so awaiting here would hang the test.
  auto stopping = runtime_.spawn(subject->stop());
  release->count_down();
  stopping.get();
  EXPECT_TRUE(folderIsEmpty());
  // One run for start() and one for the held round; the loop began no third after the stop.
  EXPECT_EQ(run.runners().size(), 2u);
}

TEST_F(SimctlScreenshot, FailuresFailTheStartAndLeaveNoFile) {
  struct Case {
    std::string name;
    std::string png;
    HostProcessResult result;
    HostSimctlScreenshotCaptureError expected;
  };
  std::string png = solidPng(4, 4, 0xFFFFFFFFu);
  // The message comes from stderr, from stdout when stderr is empty, and is "unknown error" when
  // both are. The failed runs come with a good PNG, so their error must stem from the result; the
  // rows with status 0 fail in decoding instead.
  std::vector<Case> cases = {
      {"timed out", png, {.stderr = "still waiting", .status = 15, .timedOut = true},
       HostSimctlScreenshotCaptureError::screenshotFailed("still waiting")},
      {"failed", png, {.stdout = "Invalid device state", .status = 1},
       HostSimctlScreenshotCaptureError::screenshotFailed("Invalid device state")},
      {"silent failure", png, {.status = 2}, HostSimctlScreenshotCaptureError::screenshotFailed("unknown error")},
      {"empty file", "", {.status = 0}, HostSimctlScreenshotCaptureError::imageDecodingFailed()},
      {"truncated", png.substr(0, png.size() / 2), {.status = 0}, HostSimctlScreenshotCaptureError::imageDecodingFailed()},
      {"not a png", "GIF89a", {.status = 0}, HostSimctlScreenshotCaptureError::imageDecodingFailed()},
      {"oversized", pngHeaderOnly(16385, 16), {.status = 0}, HostSimctlScreenshotCaptureError::imageDecodingFailed()},
  };
  for (const auto& [name, data, result, expected] : cases) {
    auto run = writing(data, result);
    auto subject = session(run);
    EXPECT_EQ(startFailure<HostSimctlScreenshotCaptureError>(*subject), expected) << name;
    EXPECT_TRUE(folderIsEmpty()) << name;
    // The recorder is shared by all rows, so a frame from an earlier row would show up here as
    // well.
    EXPECT_EQ(recorder_.count(), 0u) << name;
  }
}

TEST_F(SimctlScreenshot, ANonSimulatorUdidNeverReachesTheTool) {
  FakeRun run;
  // simctl itself gives "booted" and "all" a meaning and would read "--help" as an option, so
  // these must be refused before a command line is built.
  for (std::string udid : {"booted", "all", "--help", ""}) {
    auto subject = Session::make(runtime_.executors(), udid, {.fps = 1}, recorder_.handler(),
                                 {.runProcess = run.function(), .temporaryFolder = files_.path()});
    auto failure = startFailure<HostSimctlScreenshotCaptureError>(*subject);
    ASSERT_TRUE(failure) << udid;
    EXPECT_EQ(failure->errorCase(), HostSimctlScreenshotCaptureErrorCase::screenshotFailed);
    EXPECT_EQ(failure->text().rfind("Invalid device: ", 0), 0u) << failure->text();
  }
  EXPECT_TRUE(run.runners().empty());
}

TEST_F(SimctlScreenshot, BlankDeveloperDirLeavesTheEnvironmentAlone) {
  auto run = writing(solidPng(2, 2, 0xFF000000u));
  auto subject = session(run, {.fps = 1, .developerDir = "   "});
  runtime_.await(subject->start());
  runtime_.await(subject->stop());
  // A directory of blanks is trimmed to nothing and counts as not given, so the tool gets the test
  // process's own environment with no DEVELOPER_DIR put in.
  EXPECT_EQ(run.runners().front().environment, currentEnvironment());
}

TEST_F(SimctlScreenshot, ADroppedSessionEndsItsLoop) {
  auto run = writing(solidPng(2, 2, 0xFF000000u));
  auto subject = session(run);
  runtime_.await(subject->start());
  std::weak_ptr<Session> weak = subject;
  subject.reset();  // no stop()
  // Waits up to 500 × 10 ms, about 5 s, for a round in flight to let go of the session.
  for (int attempt = 0; attempt < 500 && !weak.expired(); ++attempt) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
  auto runs = run.runners().size();
  // Three intervals at 10 frames a second: a loop that had survived the session would have run the
  // tool again by then.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run.runners().size(), runs);
}

TEST_F(SimctlScreenshot, CapturesTheStandInDevice) {
  auto udid = create("Screenshot Phone");
  boot(udid);
  auto subject = Session::make(runtime_.executors(), udid, {.fps = 10, .developerDir = developerDir().string()},
                               recorder_.handler(), {.runProcess = withoutScreenshotDeadline(standInRun()), .temporaryFolder = files_.path()});
  runtime_.await(subject->start());
  ASSERT_TRUE(recorder_.waitFor(2));
  runtime_.await(subject->stop());
  EXPECT_EQ(recorder_.frames().front().frame->dimensions(), (PixelDimensions{240, 480}));
  auto screenshots = journalOf("io");
  ASSERT_GE(screenshots.size(), 2u);
  auto arguments = argumentsOf(screenshots.front());
  EXPECT_EQ(arguments[1], udid);
  EXPECT_EQ(arguments[2], "screenshot");
  EXPECT_TRUE(folderIsEmpty());
}

}  // namespace
}  // namespace tessaran::testing
