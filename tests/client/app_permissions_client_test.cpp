/*
 * Steps the live client's local network probe through its outcomes with a fake browser and a clock
 * that only the test moves. A test calls start(), emits browser events, and then result() runs the
 * context until the probe's coroutine has answered; the log lines are checked along the way. The
 * last two tests need no fixture: they cover the fixed camera and settings answers of the live and
 * preview clients, and the status texts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

#include "client/app_permissions_client.h"
#include "platform/bonjour/fake_bonjour_browser.h"
#include "support/log_capture.h"
#include "support/run_sync.h"
// The shared manual sleeper (this folder has a virtual-time helper of its own).
#include "support/virtual_time.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using Kind = LocalNetworkPermissionStatus::Kind;
using tessaran::testing::testContext;

// A probe on the fake browser and a clock the test moves: the test drives
// the browser's events, then runs the context until the probe answers.
class LocalNetworkProbe : public ::testing::Test {
 protected:
  // Spawns the probe and runs it as far as its first wait, by which time it must have created
  // exactly one browser. gtest's ASSERT needs a function returning void, so the future is left in
  // a member.
  void start() {
    auto probe = client.probeLocalNetwork();
    answer = asio::co_spawn(testContext(), std::move(probe), asio::use_future);
    // A context that has run out of work stays stopped, and poll() or run() would return at once
    // without this restart.
    testContext().restart();
    testContext().poll();
    ASSERT_EQ(browsing->browsers().size(), 1u);
  }

  // Needs start() first: at() throws if no browser has been made.
  FakeBonjourBrowser& browser() { return *browsing->browsers().at(0); }

  // Runs the context until the probe has answered.
  LocalNetworkPermissionStatus result() {
    // The test must have settled the probe by an event or a clock move before this, since time
    // doesn't pass by itself. get() empties the future, so this works once for each start().
    testContext().restart();
    testContext().run();
    return answer.get();
  }

  ManualClock clock;
  tessaran::testing::ManualSleeper sleeper{clock};
  std::shared_ptr<FakeBonjourBrowsing> browsing = std::make_shared<FakeBonjourBrowsing>();
  // Built from browsing and the sleeper, and the sleeper from the clock, so these four members
  // must keep their order.
  AppPermissionsClient client = AppPermissionsClient::live(testContext().get_executor(), browsing, sleeper.function());
  std::future<LocalNetworkPermissionStatus> answer;
};

TEST_F(LocalNetworkProbe, ResultsMeanAllowed) {
  tessaran::testing::LogCapture capture;
  start();
  EXPECT_EQ(browser().domain(), "local.");
  browser().emitState({BonjourBrowserState::Kind::ready, std::nullopt});
  // An empty result list is enough: that results arrive at all shows the access, not what was
  // found.
  browser().emitResults({});
  browser().emitResults({});
  EXPECT_EQ(result(), LocalNetworkPermissionStatus::allowed());
  EXPECT_TRUE(browser().cancelled());
  EXPECT_THAT(capture.messages("permissions"),
              ::testing::ElementsAre("local network permission probe ready (waiting for queries)",
                                     "local network permission probe received browse results",
                                     "local network permission probe received browse results"));
}

TEST_F(LocalNetworkProbe, ARefusalWhileWaitingIsBlockedWithoutWaitingOutTheTimer) {
  tessaran::testing::LogCapture capture;
  start();
  // Code -20 settles the probe even in the waiting state, whereas -26 in the same state leaves it
  // open until the timer ends.
  browser().emitState({BonjourBrowserState::Kind::waiting, BonjourBrowserError{-20, "Access denied"}});
  EXPECT_EQ(result(), LocalNetworkPermissionStatus::blocked());
  // The clock still stands at its starting value, so the answer can't have come from the timer.
  EXPECT_EQ(clock.now(), ManualClock().now());
  EXPECT_TRUE(browser().cancelled());
  EXPECT_THAT(capture.messages("permissions"), ::testing::ElementsAre("local network permission probe blocked"));
}

TEST_F(LocalNetworkProbe, FailuresMapToBlockedOrFailedWithTheShortenedDescription) {
  struct Case {
    BonjourBrowserError error;
    LocalNetworkPermissionStatus status;
    std::string log;
  };
  // Code -20 gives blocked and drops the description. Otherwise an inner newline becomes "?", and
  // a newline alone counts as no description. 257 characters are cut to 256 with the dots added
  // after, so the text can be 259 long.
  const std::vector<Case> cases = {
      {{-20, "Access denied"}, LocalNetworkPermissionStatus::blocked(), "blocked"},
      {{-26, "Daemon\nnot running"}, LocalNetworkPermissionStatus::failed("Daemon?not running"),
       "failed(Daemon?not running)"},
      {{-1, "\n"}, LocalNetworkPermissionStatus::failed("unknown error"), "failed(unknown error)"},
      {{-1, std::string(257, 'e')}, LocalNetworkPermissionStatus::failed(std::string(256, 'e') + "..."),
       "failed(" + std::string(256, 'e') + "...)"},
  };
  for (const auto& testCase : cases) {
    tessaran::testing::LogCapture capture;
    // start() expects exactly one browser and browser() takes the first, so each case needs a
    // fresh list and a client that uses it.
    browsing = std::make_shared<FakeBonjourBrowsing>();
    client = AppPermissionsClient::live(testContext().get_executor(), browsing, sleeper.function());
    start();
    browser().emitState({BonjourBrowserState::Kind::failed, testCase.error});
    EXPECT_EQ(result(), testCase.status);
    EXPECT_THAT(capture.messages("permissions"),
                ::testing::ElementsAre("local network permission probe failed status=" + testCase.log));
  }
}

TEST_F(LocalNetworkProbe, UndecidedAfterSixSecondsIsUnknown) {
  tessaran::testing::LogCapture capture;
  start();
  browser().emitState({BonjourBrowserState::Kind::waiting, BonjourBrowserError{-26, "Daemon not running"}});
  // poll() handles the waiting event and returns, leaving the probe undecided.
  testContext().restart();
  testContext().poll();
  // 5999 ms and then 1 ms add up to exactly 6 s, which pins the limit to the millisecond from both
  // sides.
  sleeper.advance(5999ms);
  testContext().restart();
  testContext().poll();
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "still within the 6 s";
  sleeper.advance(1ms);
  // The error seen while waiting is logged as failed(...) but isn't the answer; running out of
  // time gives unknown.
  EXPECT_EQ(result(), LocalNetworkPermissionStatus::unknown());
  EXPECT_TRUE(browser().cancelled());
  EXPECT_THAT(capture.messages("permissions"),
              ::testing::ElementsAre("local network permission probe waiting status=failed(Daemon not running)"));
}

TEST(AppPermissionsClient, LiveCameraAnswersAreFixedAndPreviewAllowsEverything) {
  // Leaves out the sleeper and takes the default, as nothing here starts the live probe.
  const auto live = AppPermissionsClient::live(testContext().get_executor(), std::make_shared<FakeBonjourBrowsing>());
  EXPECT_EQ(live.cameraStatus(), CameraPermissionStatus::unavailable);
  EXPECT_EQ(tessaran::testing::runSync(live.requestCameraAccess()), CameraPermissionStatus::unavailable);
  EXPECT_FALSE(tessaran::testing::runSync(live.openAppSettings()));

  const auto preview = AppPermissionsClient::preview();
  EXPECT_EQ(preview.cameraStatus(), CameraPermissionStatus::authorized);
  EXPECT_EQ(tessaran::testing::runSync(preview.requestCameraAccess()), CameraPermissionStatus::authorized);
  EXPECT_EQ(tessaran::testing::runSync(preview.probeLocalNetwork()), LocalNetworkPermissionStatus::allowed());
  EXPECT_TRUE(tessaran::testing::runSync(preview.openAppSettings()));
}

TEST(LocalNetworkPermissionStatus, TextsForLogLines) {
  EXPECT_EQ(LocalNetworkPermissionStatus::unknown().text(), "unknown");
  EXPECT_EQ(LocalNetworkPermissionStatus::allowed().text(), "allowed");
  EXPECT_EQ(LocalNetworkPermissionStatus::blocked().text(), "blocked");
  EXPECT_EQ(LocalNetworkPermissionStatus::unavailable().text(), "unavailable");
  EXPECT_EQ(LocalNetworkPermissionStatus::failed("no \"route\"").text(), "failed(no \"route\")");
  // Equality includes the description, so the probe tests above check the failure text as well as
  // the kind.
  EXPECT_NE(LocalNetworkPermissionStatus::failed("a"), LocalNetworkPermissionStatus::failed("b"));
}

}  // namespace
}  // namespace tessaran
