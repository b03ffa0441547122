/*
 * Runs the host's launch and quit policy on fakes: whether a start serves, yields to a host
 * already running or is suppressed, when a quit leaves the expected-exit marker, and how windows
 * follow the visibility mode. The fixture builds a HostAppDelegate whose clock, sleep, process
 * lookup and terminate calls are lambdas over the fixture's own fields. Tests set those fields,
 * build the delegate, call it and read the counters back. Defaults, surface and the fake launch
 * agent world outlive each delegate, so state such as the marker carries over from one to the
 * next.
 */
#include "host_app/host_app_delegate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_app/host_app_preferences.h"
#include "host_app/launch_agent_fakes.h"
#include "platform/defaults/user_defaults.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeLaunchAgentWorld;
using testing::TempFolder;

// Keeps the window calls in the order they arrive, so a test can compare the whole sequence.
// Asking for visibility is not recorded.
class RecordingSurface final : public HostWindowSurface {
 public:
  bool hasVisibleMainWindow() override { return visible; }
  void orderOutMainWindows() override {
    // Later visibility queries must see that the windows are gone.
    visible = false;
    calls.push_back("orderOut");
  }
  void hideApplication() override { calls.push_back("hide"); }
  void setActivationPolicy(HostActivationPolicy policy) override {
    calls.push_back(policy == HostActivationPolicy::regular ? "regular" : "accessory");
  }
  void activate() override { calls.push_back("activate"); }

  bool visible = false;
  std::vector<std::string> calls;
};

// The launch policy on fakes: another host appears at `otherAppearsAt` on a
// clock that only the delegate's own sleeps move.
class HostAppDelegateTest : public ::testing::Test {
 protected:
  // Puts the fake world's files under the temporary folder, which keeps markers out of the real
  // user's folders.
  HostAppDelegateTest() : world(std::make_shared<FakeLaunchAgentWorld>()) { world->root = folder.path(); }

  // Builds a new delegate on every call and destroys the one before, so a reference from an
  // earlier call must not be used afterwards. The environment is handed over here: set it first,
  // as a later change does not reach the call that already happened.
  HostAppDelegate& delegate() {
    LoginItemClient loginItem{.status = [] { return LoginItemStatus::disabled; },
                              .setEnabled = [this](bool enabled) {
                                // The number of entries shows whether the launch applied the
                                // open-at-login setting, and how often.
                                loginItemCalls.push_back(enabled);
                                return enabled ? LoginItemStatus::enabled : LoginItemStatus::disabled;
                              }};
    world->environment = environment;
    delegate_ = std::make_unique<HostAppDelegate>(HostAppDelegateDependencies{
        .defaults = defaults,
        .backgroundLaunchManager = std::make_shared<HostBackgroundLaunchManager>(
            loginItem, testing::fakeLaunchAgentManager(world), defaults),
        .surface = surface,
        .environment = environment,
        .existingApplication = [this]() -> std::optional<pid_t> {
          // The other host exists from the given moment on. With 1000ms the lookup finds nothing
          // until the delegate's sleeps add up to one second.
          if (otherAppearsAt && elapsed >= *otherAppearsAt) return 4242;
          return std::nullopt;
        },
        .activateExisting = [this](pid_t pid) { activated.push_back(pid); },
        .now = [this] { return std::chrono::steady_clock::time_point(elapsed); },
        .sleep =
            [this](std::chrono::milliseconds duration) {
              // Sleeping only moves the fake clock, so a wait of three seconds takes no real time
              // and its length can be compared exactly.
              elapsed += duration;
              ++sleeps;
            },
        .spawnRelaunch = [this] { ++relaunches; },
        .terminate = [this] { ++terminations; },
    });
    return *delegate_;
  }
  bool markerExists() const {
    return std::filesystem::exists(HostLaunchAgentManager::expectedExitMarkerPath(world->spec()));
  }
  // Leaves the marker as a previous host's expected quit would, through a separate manager on the
  // same world and defaults.
  void writeFreshMarker() {
    HostBackgroundLaunchManager(LoginItemClient::preview(), testing::fakeLaunchAgentManager(world), defaults)
        .prepareForExpectedTermination();
    // Brings the world's clock to the present, so that the marker just written counts as recent to
    // the next delegate.
    world->now = std::filesystem::file_time_type::clock::now();
  }

  TempFolder folder;
  std::shared_ptr<FakeLaunchAgentWorld> world;
  std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::shared_ptr<RecordingSurface> surface = std::make_shared<RecordingSurface>();
  std::map<std::string, std::string> environment;
  // nullopt means no other host ever appears; 0ms means one is running before the launch begins.
  std::optional<std::chrono::milliseconds> otherAppearsAt;
  std::chrono::milliseconds elapsed{0};
  int sleeps = 0;
  int relaunches = 0;
  int terminations = 0;
  std::vector<pid_t> activated;
  std::vector<bool> loginItemCalls;
  std::unique_ptr<HostAppDelegate> delegate_;
};

// A launch by hand yields to a running host at once, before it touches the login item. With open
// at login on, it applies the setting and then gives the unit's copy up to 3 seconds to appear.
// Launches by the unit, under the harness or after a relaunch skip both steps and serve.
TEST_F(HostAppDelegateTest, LaunchDecisions) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    bool launchAtLogin;
    std::optional<std::chrono::milliseconds> otherAppearsAt;
    HostLaunchDecision decision;
    std::chrono::milliseconds waited;
    bool appliedLaunchAtLogin;
  };
  const std::map<std::string, std::string> byAgent{{"TESSARAN_LAUNCHED_BY_KEEPALIVE", "1"}};
  const std::map<std::string, std::string> harness{{"XCTestConfigurationFilePath", ""}};
  const std::map<std::string, std::string> relaunched{{"TESSARAN_RELAUNCH", "1"}};
  const Case cases[] = {
      {"by hand, alone, open at login off: never waits", {}, false, std::nullopt, HostLaunchDecision::serve, 0ms, true},
      {"by hand beside a running host", {}, false, 0ms, HostLaunchDecision::yielded, 0ms, false},
      {"by hand, open at login on, the unit's copy comes up", {}, true, 1000ms, HostLaunchDecision::yielded, 1000ms,
       true},
      {"by hand, open at login on, nothing comes up in 3 s", {}, true, std::nullopt, HostLaunchDecision::serve, 3000ms,
       true},
      // The instance lock, not this step, keeps a unit launch from serving beside another host.
      {"by the unit beside a running host", byAgent, true, 0ms, HostLaunchDecision::serve, 0ms, false},
      {"under the test harness beside a running host", harness, true, 0ms, HostLaunchDecision::serve, 0ms, false},
      {"relaunched beside its predecessor", relaunched, true, 0ms, HostLaunchDecision::serve, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment = c.environment;
    defaults->set(DefaultsValue(c.launchAtLogin), HostBackgroundLaunchManager::kLaunchAtLoginKey);
    otherAppearsAt = c.otherAppearsAt;
    // The clock and the records belong to the fixture, so they are reset for each case; time left
    // over would make the other host appear too early.
    elapsed = 0ms;
    activated.clear();
    loginItemCalls.clear();
    auto& launch = delegate();
    EXPECT_EQ(launch.completeLaunch(), c.decision);
    EXPECT_EQ(elapsed, c.waited);
    EXPECT_EQ(loginItemCalls.size(), c.appliedLaunchAtLogin ? 1u : 0u);
    // Yielding means bringing the other host forward and leaving without a runtime to stop. A
    // serving launch must do neither.
    if (c.decision == HostLaunchDecision::yielded) {
      EXPECT_THAT(activated, ElementsAre(4242));
      EXPECT_TRUE(launch.suppressedKeepAliveLaunch());
      EXPECT_FALSE(launch.stopsRuntimeOnTerminate());
    } else {
      EXPECT_TRUE(activated.empty());
      EXPECT_TRUE(launch.stopsRuntimeOnTerminate());
    }
  }
}

TEST_F(HostAppDelegateTest, HandOverWaitPollsEveryTenthOfASecond) {
  defaults->set(DefaultsValue(true), HostBackgroundLaunchManager::kLaunchAtLoginKey);
  EXPECT_EQ(delegate().completeLaunch(), HostLaunchDecision::serve);
  // 3000 ms of waiting in steps of 100 ms makes 30 sleeps.
  EXPECT_EQ(sleeps, 30);
}

TEST_F(HostAppDelegateTest, UnitLaunchRightAfterTheOwnersQuitIsSuppressed) {
  testing::LogCapture capture;
  environment = {{"TESSARAN_LAUNCHED_BY_KEEPALIVE", "1"}};
  // The marker must be there before the launch completes, since that is when it is looked for.
  writeFreshMarker();
  auto& launch = delegate();
  EXPECT_EQ(launch.completeLaunch(), HostLaunchDecision::suppressed);
  // The marker is used up by the launch it suppresses, so it cannot hold back a later one.
  EXPECT_FALSE(markerExists());
  EXPECT_FALSE(launch.stopsRuntimeOnTerminate());
  // Its own quit leaves no new marker.
  launch.shouldTerminate(HostQuitReason::owner);
  EXPECT_FALSE(markerExists());
  EXPECT_THAT(capture.messages("host-app"), Contains("suppressing keepalive relaunch after expected termination"));
}

TEST_F(HostAppDelegateTest, OnlyTheOwnersQuitLeavesTheMarker) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    HostQuitReason reason;
    bool marker;
  };
  const Case cases[] = {
      {"SIGINT / quit request", {}, HostQuitReason::owner, true},
      {"SIGTERM from the system", {}, HostQuitReason::system, false},
      {"owner's quit under the test harness", {{"XCTestConfigurationFilePath", "x"}}, HostQuitReason::owner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one world, so a marker from the case before would otherwise be taken for
    // this one's.
    std::filesystem::remove(HostLaunchAgentManager::expectedExitMarkerPath(world->spec()));
    environment = c.environment;
    auto& launch = delegate();
    launch.shouldTerminate(c.reason);
    EXPECT_EQ(markerExists(), c.marker);
    // The request is remembered for every quit by the owner, even under the harness, where no
    // marker is written.
    EXPECT_EQ(launch.explicitTerminationRequested(), c.reason == HostQuitReason::owner);
  }
}

TEST_F(HostAppDelegateTest, ExplicitTerminationWritesTheMarkerOnceAndTerminatesEveryTime) {
  auto& launch = delegate();
  launch.requestExplicitTermination();
  ASSERT_TRUE(markerExists());
  // Removing the marker by hand reveals a second write: if either call below wrote it again, it
  // would exist at the end.
  std::filesystem::remove(HostLaunchAgentManager::expectedExitMarkerPath(world->spec()));
  launch.requestExplicitTermination();
  launch.shouldTerminate(HostQuitReason::owner);
  EXPECT_FALSE(markerExists());
  // Two from the two explicit requests; shouldTerminate answers a quit already under way and does
  // not call terminate itself.
  EXPECT_EQ(terminations, 2);
}

TEST_F(HostAppDelegateTest, RelaunchStartsACopyThenQuitsAsTheOwner) {
  auto& launch = delegate();
  launch.relaunch();
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(markerExists());
  // The relaunched copy starts while its predecessor may still hold the instance lock, so it alone
  // is given ten seconds to wait for it.
  environment = {{"TESSARAN_RELAUNCH", "1"}};
  EXPECT_EQ(delegate().instanceLockWait(), 10000ms);
  environment = {};
  EXPECT_EQ(delegate().instanceLockWait(), 0ms);
}

TEST_F(HostAppDelegateTest, WindowsFollowTheVisibilityMode) {
  struct Case {
    const char* mode;
    std::map<std::string, std::string> environment;
    // A start by the unit in menu bar mode also orders the windows out and sets the accessory
    // policy again. By hand the windows are left alone, and in dock mode the policy is set once.
    std::vector<std::string> calls;
  };
  const std::map<std::string, std::string> byAgent{{"TESSARAN_LAUNCHED_BY_KEEPALIVE", "1"}};
  const Case cases[] = {
      {"menuBarOnly", byAgent, {"accessory", "orderOut", "accessory"}},
      {"dockAndMenuBar", byAgent, {"regular"}},
      {"MenuBarOnly", byAgent, {"accessory", "orderOut", "accessory"}},  // unknown text: menu bar only
      {"menuBarOnly", {}, {"accessory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.environment.empty() ? " by hand" : " by the unit"));
    defaults->set(DefaultsValue(std::string(c.mode)), "tessaran.host.appVisibility");
    environment = c.environment;
    surface->calls.clear();
    surface->visible = true;
    auto& launch = delegate();
    // The window is gone before the policy is applied; a visible one would call for the regular
    // policy even in menu bar mode.
    surface->visible = false;
    launch.applyActivationPolicy();
    launch.didStartRuntime();
    EXPECT_EQ(surface->calls, c.calls);
  }
}

// A visible window matters only in menu bar mode, where it switches the policy to regular. The
// rule for hiding takes the mode alone.
TEST(HostAppVisibility, Rules) {
  using HostAppVisibilityPreference::Mode;
  EXPECT_EQ(HostAppVisibilityPreference::windowRule(Mode::menuBarOnly, false), HostActivationPolicy::accessory);
  EXPECT_EQ(HostAppVisibilityPreference::windowRule(Mode::menuBarOnly, true), HostActivationPolicy::regular);
  EXPECT_EQ(HostAppVisibilityPreference::windowRule(Mode::dockAndMenuBar, false), HostActivationPolicy::regular);
  EXPECT_EQ(HostAppVisibilityPreference::hideRule(Mode::dockAndMenuBar), HostActivationPolicy::regular);
  EXPECT_EQ(HostAppVisibilityPreference::hideRule(Mode::menuBarOnly), HostActivationPolicy::accessory);
  InMemoryUserDefaults defaults;
  EXPECT_EQ(HostAppearancePreferences::tileDensity(defaults), HostAppearancePreferences::TileDensity::comfortable);
  defaults.set(DefaultsValue(std::string("compact")), HostAppearancePreferences::kTileDensityKey);
  // The capital letter keeps this from matching a known theme, so the read below falls back to
  // system, whereas the lower-case "compact" is accepted.
  defaults.set(DefaultsValue(std::string("Dark")), HostAppearancePreferences::kThemeKey);
  EXPECT_EQ(HostAppearancePreferences::tileDensity(defaults), HostAppearancePreferences::TileDensity::compact);
  EXPECT_EQ(HostAppearancePreferences::theme(defaults), HostAppearancePreferences::Theme::system);
}

}  // namespace
}  // namespace tessaran
