// The first-run window's rules and view models, without a display: steps
// and progress, the welcome lines, the Screen Recording step and its
// last resort, the pairing step, the permission watch and the re-prompt,
// and the hand-over on a manual timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "host_app/ui/change_signals.h"
#include "host_app/host_runtime_health.h"
#include "host_app/ui/onboarding_rules.h"
#include "host_app/ui/onboarding_view_model.h"
#include "logging/log.h"
#include "onboarding_fakes.h"
#include "platform/defaults/user_defaults.h"
#include "support/temp_folder.h"
#include "support/log_capture.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Tone = OnboardingStatusRow::Tone;
using Values = HostRuntimeValues;
using testing::FakeOnboardingWorld;
using testing::LogCapture;

constexpr auto allowed = HostPermissionStatus::allowed;
constexpr auto notAllowed = HostPermissionStatus::notAllowed;
constexpr auto unavailable = HostPermissionStatus::unavailable;

// The id is built before the name is moved away; the other way round it would be made from a
// moved-from string.
PairedClientSummary client(std::string name) {
  PairedClientSummary summary;
  summary.id = name + "-id";
  summary.deviceName = std::move(name);
  return summary;
}

// Interface and family are the same for every address made here, so the list a test puts it in is
// what makes it LAN or Tailscale.
HostNetworkAddress address(std::string value) { return {"eth0", std::move(value), HostIPFamily::ipv4}; }

Values::Snapshot runningSnapshot(std::string code = "123456") { return testing::onboardingRunningSnapshot(std::move(code)); }

// --- rules --------------------------------------------------------------------

TEST(OnboardingRules, TheStoredProgressChoosesTheStepAndCaption) {
  // The last two rows hold text that names no progress: an unknown word, and a known one with a
  // capital letter. Both fall back to the welcome, so the match is case-sensitive.
  const struct {
    std::optional<std::string> stored;
    OnboardingStep step;
    std::string caption;
  } cases[] = {
      {std::nullopt, OnboardingStep::welcome, "Step 1 of 3"},
      {"notStarted", OnboardingStep::welcome, "Step 1 of 3"},
      {"welcomed", OnboardingStep::screenRecording, "Step 2 of 3"},
      {"hostInstalled", OnboardingStep::ready, "Step 3 of 3"},
      {"screenRecordingRequested", OnboardingStep::ready, "Step 3 of 3"},
      {"paired", OnboardingStep::ready, "Step 3 of 3"},
      {"sepia", OnboardingStep::welcome, "Step 1 of 3"},
      {"Welcomed", OnboardingStep::welcome, "Step 1 of 3"},
  };
  for (const auto& c : cases) {
    InMemoryUserDefaults defaults;
    // With nullopt the key stays absent, which must read the same as a stored notStarted.
    if (c.stored) defaults.set(*c.stored, OnboardingProgressKeys::hostStorageKey);
    const auto step = onboardingStep(readOnboardingProgress(storedOnboardingProgressText(defaults)));
    EXPECT_EQ(step, c.step) << c.stored.value_or("(absent)");
    EXPECT_EQ(stepCaption(step), c.caption) << c.stored.value_or("(absent)");
  }
}

TEST(OnboardingRules, AWriteStoresAlwaysAndLogsOnlyAChangeWithTheOldTextAsStored) {
  LogCapture capture;
  const Log log("onboarding");
  InMemoryUserDefaults defaults;
  // A text no progress matches, so the log line can show that the raw stored text is printed and
  // not the value it was read as.
  defaults.set(std::string("sepia"), OnboardingProgressKeys::hostStorageKey);
  writeOnboardingProgress(defaults, OnboardingProgress::welcomed, log);
  // The same write again: it adds no line, which is why three writes leave two messages below.
  writeOnboardingProgress(defaults, OnboardingProgress::welcomed, log);
  EXPECT_EQ(storedOnboardingProgressText(defaults), "welcomed");
  // With the key gone, the old side of the next log line reads notStarted.
  defaults.removeObject(OnboardingProgressKeys::hostStorageKey);
  writeOnboardingProgress(defaults, OnboardingProgress::complete, log);
  EXPECT_THAT(capture.messages("onboarding"), ElementsAre("host onboarding progress sepia -> welcomed",
                                                          "host onboarding progress notStarted -> complete"));
}

// The first argument is where the flow stands, the second where Continue would take it. Equal
// values are no advance, so pressing Continue twice changes nothing the second time.
TEST(OnboardingRules, AContinueActionNeverMovesBackwards) {
  EXPECT_TRUE(advancesTo(OnboardingProgress::notStarted, OnboardingProgress::welcomed));
  EXPECT_FALSE(advancesTo(OnboardingProgress::welcomed, OnboardingProgress::welcomed));
  EXPECT_FALSE(advancesTo(OnboardingProgress::paired, OnboardingProgress::screenRecordingRequested));
  EXPECT_FALSE(advancesTo(OnboardingProgress::complete, OnboardingProgress::welcomed));
}

TEST(OnboardingRules, WelcomeLines) {
  Values::Snapshot snapshot;
  EXPECT_EQ(welcomeXcodeItem(snapshot), (OnboardingStatusItem{"Xcode missing", Tone::warning}));
  // A path without a version still counts as missing, since the line has no version to print.
  snapshot.xcodeInfo = HostXcodeInfo{"/opt/xcode", ""};
  EXPECT_EQ(welcomeXcodeItem(snapshot), (OnboardingStatusItem{"Xcode missing", Tone::warning}));
  snapshot.xcodeInfo = HostXcodeInfo{"/opt/xcode", "16.2"};
  EXPECT_EQ(welcomeXcodeItem(snapshot), (OnboardingStatusItem{"Xcode 16.2", Tone::ok}));

  // The first argument tells whether the count has arrived. While it is false the number is
  // ignored, so the 4 does not show.
  EXPECT_EQ(welcomeSimulatorItem(false, 4), (OnboardingStatusItem{"Counting simulators\u2026", Tone::neutral}));
  EXPECT_EQ(welcomeSimulatorItem(true, 0), (OnboardingStatusItem{"No simulators booted", Tone::warning}));
  EXPECT_EQ(welcomeSimulatorItem(true, 1), (OnboardingStatusItem{"1 simulator ready", Tone::ok}));
  EXPECT_EQ(welcomeSimulatorItem(true, 3), (OnboardingStatusItem{"3 simulators ready", Tone::ok}));

  // The host's addresses as the network health check counts them (what the
  // console prints), whatever the listener accepts: a host listening on
  // loopback alone still has its LAN.
  const struct {
    bool lan, tailscale;
    const char* listen;
    OnboardingStatusItem item;
  } networks[] = {
      {true, true, "::", {"LAN + Tailscale", Tone::ok}},
      {true, false, "::", {"LAN", Tone::ok}},
      {false, true, "::", {"Tailscale", Tone::ok}},
      {false, false, "::", {"Offline", Tone::warning}},
      {true, false, "127.0.0.1", {"LAN", Tone::ok}},
      {true, true, "127.0.0.1", {"LAN + Tailscale", Tone::ok}},
      {false, false, "127.0.0.1", {"Offline", Tone::warning}},
  };
  for (const auto& n : networks) {
    Values::Snapshot network;
    network.bindMode = HostNetworkBinding::tailscaleOnly;  // not consulted
    network.listenAddress = n.listen;
    if (n.lan) network.networkInfo.lan = {address("192.168.1.20")};
    if (n.tailscale) network.networkInfo.tailscale = {address("100.64.0.1")};
    // The full list is the LAN addresses followed by the Tailscale ones, and stays empty when the
    // case has neither, which is the offline row.
    network.networkInfo.all = network.networkInfo.lan;
    network.networkInfo.all.insert(network.networkInfo.all.end(), network.networkInfo.tailscale.begin(),
                                   network.networkInfo.tailscale.end());
    EXPECT_EQ(welcomeNetworkItem(network), n.item) << n.lan << n.tailscale << " " << n.listen;
    // Online exactly when the health check finds an address to serve.
    EXPECT_EQ(n.item.tone == Tone::ok,
              HostRuntimeHealth::networkHealthLevel(network.networkInfo, HostNetworkBinding::all) ==
                  Values::HealthLevel::ok)
        << n.lan << n.tailscale << " " << n.listen;
  }

  EXPECT_EQ(inventoryErrorDescription(std::make_exception_ptr(std::runtime_error("simctl failed"))), "simctl failed");
  // A thrown int is no std::exception and has no message to read, so the fixed text stands in for
  // it.
  EXPECT_EQ(inventoryErrorDescription(std::make_exception_ptr(42)), "unknown error");
}

TEST(OnboardingRules, ScreenRecordingStepStatusButtonsAndLastResort) {
  EXPECT_EQ(screenRecordingStatusItem(allowed, false), (OnboardingStatusItem{"Screen Recording granted", Tone::ok}));
  EXPECT_EQ(screenRecordingStatusItem(notAllowed, false),
            (OnboardingStatusItem{"Waiting for you to open Settings", Tone::neutral}));
  // The second argument tells whether System Settings has been opened. It changes the line for
  // notAllowed, but unavailable is reported as an error even when it is true.
  EXPECT_EQ(screenRecordingStatusItem(notAllowed, true),
            (OnboardingStatusItem{"Watching for the grant\u2026", Tone::checking}));
  EXPECT_EQ(screenRecordingStatusItem(unavailable, true),
            (OnboardingStatusItem{"Screen Recording unavailable on this device", Tone::error}));

  // The permission status alone picks the button, and the button fixes both its label and its
  // least width, so the three pairs are checked together.
  EXPECT_EQ(primaryLabel(screenRecordingPrimary(allowed)), "Continue");
  EXPECT_EQ(primaryMinimumWidth(screenRecordingPrimary(allowed)), 140);
  EXPECT_EQ(primaryLabel(screenRecordingPrimary(notAllowed)), "Open System Settings");
  EXPECT_EQ(primaryMinimumWidth(screenRecordingPrimary(notAllowed)), 180);
  EXPECT_EQ(primaryLabel(screenRecordingPrimary(unavailable)), "Quit");
  EXPECT_EQ(primaryMinimumWidth(screenRecordingPrimary(unavailable)), 100);

  // An arbitrary start: what matters below is the time passed since it.
  const auto opened = ContinuousClock::time_point(1h);
  using At = std::optional<ContinuousClock::time_point>;
  // Without an opening time the last resort stays hidden, here even an hour later.
  EXPECT_FALSE(showsLastResort(notAllowed, At(), opened + 1h));
  // The limit is strict: at exactly 30 s it is still hidden, and one nanosecond more shows it.
  EXPECT_FALSE(showsLastResort(notAllowed, At(opened), opened + 30s));
  EXPECT_TRUE(showsLastResort(notAllowed, At(opened), opened + 30s + 1ns));
  EXPECT_TRUE(showsLastResort(notAllowed, At(opened), opened + 31s));
  // Past the limit, the other two statuses still hide it: unavailable has its own Quit button, and
  // allowed has nothing left to wait for.
  EXPECT_FALSE(showsLastResort(unavailable, At(opened), opened + 31s));
  EXPECT_FALSE(showsLastResort(allowed, At(opened), opened + 31s));
}

TEST(OnboardingRules, PairingStepCodeAndStatus) {
  Values::Snapshot snapshot;
  const std::string placeholder = "\u2014 \u2014 \u2014 \u2014 \u2014 \u2014";
  EXPECT_EQ(displayedPairingCode(snapshot), placeholder);
  // Five digits are no full code, so the placeholder stays instead of a code that could not be
  // typed in.
  snapshot.pairingCode = "12345";
  EXPECT_EQ(displayedPairingCode(snapshot), placeholder);
  // The leading zero must survive, so the code has to be handled as text and not as a number.
  snapshot.pairingCode = "012345";
  EXPECT_EQ(displayedPairingCode(snapshot), "012345");

  EXPECT_EQ(pairingStatusItem(0, snapshot), (OnboardingStatusItem{"Waiting for your device\u2026", Tone::checking}));
  // One client is counted but the snapshot lists none, so there is no name to show and the general
  // wording is used.
  EXPECT_EQ(pairingStatusItem(1, snapshot), (OnboardingStatusItem{"Connected to your device", Tone::ok}));
  snapshot.pairedClients = {client("Ana's iPad"), client("Old iPhone")};
  // With two clients listed, the first one gives the name.
  EXPECT_EQ(pairingStatusItem(2, snapshot), (OnboardingStatusItem{"Connected to Ana's iPad", Tone::ok}));
  // The count decides, not the list: at zero the line still waits although the snapshot names two
  // clients.
  EXPECT_EQ(pairingStatusItem(0, snapshot).tone, Tone::checking);
}

// The quick check and the verification may disagree (the display answers,
// reading a window does not): the status must not flip with every poll.
TEST(ScreenRecordingWatchTest, OnceVerifiedTheVerificationAloneDecides) {
  ScreenRecordingWatch watch;
  // The returned flag says whether the status changed. A quick check can raise the status but does
  // not count as an observed grant, which the re-prompt depends on.
  EXPECT_TRUE(watch.applyQuickCheck(allowed));
  EXPECT_EQ(watch.status(), allowed);
  EXPECT_FALSE(watch.hasObservedAllowed());
  EXPECT_FALSE(watch.applyQuickCheck(notAllowed));  // never lowers
  EXPECT_EQ(watch.status(), allowed);

  // A verification may lower what the quick check raised. From here on quick checks are ignored,
  // so the next allowed returns false and leaves the status alone.
  EXPECT_TRUE(watch.applyVerification(notAllowed));
  EXPECT_FALSE(watch.applyQuickCheck(allowed));
  EXPECT_EQ(watch.status(), notAllowed);
  EXPECT_FALSE(watch.hasObservedAllowed());

  EXPECT_TRUE(watch.applyVerification(allowed));
  EXPECT_TRUE(watch.hasObservedAllowed());
  // The status falls but the observed flag stays set. That memory is what lets a lost grant be
  // told from one that was never given.
  EXPECT_TRUE(watch.applyVerification(unavailable));
  EXPECT_TRUE(watch.hasObservedAllowed());
}

TEST(ScreenRecordingWatchTest, BeforeAnyVerificationTheQuickCheckMovesTheStatusUpOrSideways) {
  ScreenRecordingWatch watch;
  // A new watch already stands at notAllowed, so the same answer is no change.
  EXPECT_FALSE(watch.applyQuickCheck(notAllowed));
  EXPECT_TRUE(watch.applyQuickCheck(unavailable));
  EXPECT_EQ(watch.status(), unavailable);
  EXPECT_TRUE(watch.applyQuickCheck(allowed));
  EXPECT_EQ(watch.status(), allowed);
}

// Three conditions must hold together: the stored text is exactly complete, a grant was once
// observed, and the status is no longer allowed. Each false row breaks at least one of them, and
// both notAllowed and unavailable count as lost.
TEST(OnboardingRules, TheReengageSheetIsWantedOnlyForALostObservedGrantAfterOnboarding) {
  const struct {
    std::string progress;
    bool observed;
    HostPermissionStatus status;
    bool wanted;
  } cases[] = {
      {"complete", true, notAllowed, true},  {"complete", true, unavailable, true},
      {"complete", true, allowed, false},    {"complete", false, notAllowed, false},
      {"paired", true, notAllowed, false},   {"sepia", true, notAllowed, false},
      {"notStarted", true, notAllowed, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wantsReengageSheet(c.progress, c.observed, c.status), c.wanted) << c.progress << " " << c.observed;
  }
}

// --- the onboarding window's model ------------------------------------------------

class OnboardingModelTest : public ::testing::Test {
 protected:
  // The models' queued results are delivered by QCoreApplication::processEvents(), which needs an
  // application object before the first test runs.
  static void SetUpTestSuite() { testing::useOffscreenApplication(); }

  // The progress is stored before the model is built, so the model starts from it; without an
  // argument the store is left as it is. Settling afterwards delivers what showing the window
  // queued, so a test begins with the first answers in.
  OnboardingViewModel& open(std::optional<std::string> stored = std::nullopt) {
    if (stored) world.store(*stored);
    model = std::make_unique<OnboardingViewModel>(world.services());
    model->windowShown();
    world.settle();
    return *model;
  }

  std::vector<std::string> labels(const QList<OnboardingStatusValue>& items) {
    std::vector<std::string> found;
    for (const auto& item : items) found.push_back(item.label.toStdString());
    return found;
  }

  LogCapture capture;
  FakeOnboardingWorld world;
  // Declared last so that it is destroyed first: its services point into the world, and the log
  // capture outlives both.
  std::unique_ptr<OnboardingViewModel> model;
};

TEST_F(OnboardingModelTest, AFirstRunWalksTheThreeStepsAndHandsOver) {
  world.simulators = 2;
  auto& flow = open();
  EXPECT_EQ(flow.caption(), "Step 1 of 3");
  // No snapshot has been set yet, so the Xcode and network lines show their missing states, while
  // the simulator count comes from the services and is already there.
  EXPECT_THAT(labels(flow.welcomeItems()), ElementsAre("Xcode missing", "2 simulators ready", "Offline"));
  auto snapshot = runningSnapshot();
  snapshot.xcodeInfo = HostXcodeInfo{"/opt/xcode", "16.2"};
  flow.setSnapshot(snapshot);
  EXPECT_THAT(labels(flow.welcomeItems()), ElementsAre("Xcode 16.2", "2 simulators ready", "LAN"));

  // The default press acts for whichever step is showing, so the same call continues the welcome,
  // opens System Settings and later completes the flow.
  flow.pressDefault();
  world.settle();
  EXPECT_EQ(world.stored(), "welcomed");
  EXPECT_EQ(flow.caption(), "Step 2 of 3");
  EXPECT_EQ(flow.screenRecordingLabel(), "Waiting for you to open Settings");
  EXPECT_EQ(flow.primaryLabel(), "Open System Settings");

  flow.pressDefault();  // opens System Settings
  world.settle();
  EXPECT_THAT(world.openedPanes, ElementsAre(HostSystemSettingsPane::screenRecording));
  EXPECT_EQ(flow.screenRecordingLabel(), "Watching for the grant\u2026");
  EXPECT_EQ(flow.screenRecordingTone(), "checking");
  // Exactly 30 s after the opening the limit is reached but not passed; the tick one second later
  // is the first to show the last resort.
  world.timer->advance(30s);
  EXPECT_FALSE(flow.showsLastResort());
  world.timer->advance(1s);
  EXPECT_TRUE(flow.showsLastResort());

  world.verification = allowed;
  // One second is enough for the next verification poll to pick up the new answer.
  world.timer->advance(1s);
  EXPECT_EQ(flow.screenRecordingLabel(), "Screen Recording granted");
  EXPECT_EQ(flow.primaryLabel(), "Continue");
  EXPECT_FALSE(flow.showsLastResort());
  EXPECT_EQ(world.stored(), "welcomed");  // the owner presses Continue
  flow.pressDefault();
  world.settle();
  EXPECT_EQ(world.stored(), "screenRecordingRequested");
  EXPECT_EQ(flow.caption(), "Step 3 of 3");
  // Reaching the pairing step asks for a pairing code, once for the whole run.
  EXPECT_EQ(world.ensuredCodes, 1);
  EXPECT_EQ(flow.pairingCode(), "123456");
  EXPECT_EQ(flow.pairingLabel(), "Waiting for your device\u2026");

  flow.pressDefault();  // Continue is off until a device paired
  world.settle();
  EXPECT_EQ(world.stored(), "screenRecordingRequested");

  snapshot.pairedClients = {client("<b>Ana</b>")};
  flow.setSnapshot(snapshot);
  EXPECT_EQ(flow.pairingLabel(), "Connected to <b>Ana</b>");
  flow.pressDefault();
  world.settle();
  EXPECT_EQ(world.stored(), "complete");
  EXPECT_TRUE(flow.complete());
  // The workspace opens at once, and the onboarding window goes 150 ms later: at 149 ms nothing is
  // dismissed, and the next millisecond does it.
  EXPECT_THAT(world.opened, ElementsAre("main"));
  world.timer->advance(149ms);
  EXPECT_THAT(world.dismissed, IsEmpty());
  world.timer->advance(1ms);
  EXPECT_THAT(world.dismissed, ElementsAre("onboarding"));

  // The ignored press on the pairing step leaves no line here, and neither does the grant itself.
  EXPECT_THAT(capture.messages("onboarding"),
              ElementsAre("host onboarding progress notStarted -> welcomed",
                          "host onboarding open system settings opened=true",
                          "host onboarding progress welcomed -> screenRecordingRequested",
                          "host onboarding progress screenRecordingRequested -> complete",
                          "host onboarding complete \u2014 opening workspace"));
}

// A window opened on a finished flow takes a shorter way than a flow that finishes in front of the
// owner: 16 ms to the dismissal instead of 150 ms, and its own log line.
TEST_F(OnboardingModelTest, OpenedWhileCompleteItRoutesToTheWorkspaceAfter16Milliseconds) {
  open("complete");
  EXPECT_THAT(world.opened, ElementsAre("main"));
  world.timer->advance(15ms);
  EXPECT_THAT(world.dismissed, IsEmpty());
  world.timer->advance(1ms);
  EXPECT_THAT(world.dismissed, ElementsAre("onboarding"));
  EXPECT_THAT(capture.messages("onboarding"),
              ElementsAre("onboarding window opened but progress is .complete \u2014 routing to workspace"));
}

TEST_F(OnboardingModelTest, AnUnknownProgressShowsTheWelcomeAndContinueNeverMovesBackwards) {
  auto& flow = open("sepia");
  // The step counts from zero: 0 is the welcome, 1 Screen Recording and 2 pairing.
  EXPECT_EQ(flow.step(), 0);
  EXPECT_THAT(world.opened, IsEmpty());
  world.store("paired");  // written elsewhere: the flow follows
  world.settle();
  EXPECT_EQ(flow.step(), 2);
  // Called directly, since the flow shows the pairing step. It would store welcomed, which lies
  // behind paired, so the stored progress must stay.
  flow.continueWelcome();
  EXPECT_EQ(world.stored(), "paired");
  // The rule against moving back binds Continue alone; a progress written from outside is followed
  // in either direction.
  world.store("notStarted");
  world.settle();
  EXPECT_EQ(flow.step(), 0);
  EXPECT_THAT(capture.messages("onboarding"), IsEmpty());
}

// Another process (a second copy of the settings, a script) writes the
// defaults file: the open flow follows it and hands over when it reads complete.
TEST_F(OnboardingModelTest, AProgressAnotherProcessWritesMovesTheOpenFlow) {
  // Declared before the store and the flow, so the folder is still there until both are gone.
  testing::TempFolder folder;
  const auto file = folder.path() / "defaults.json";
  auto ours = std::make_shared<FileUserDefaults>(file);
  ours->set(std::string("notStarted"), "tessaran.onboarding.host.progress");
  OnboardingServices services = world.services();
  // The flow must read the same file that the second store writes, so the in-memory defaults are
  // replaced and the file is named as one to watch.
  services.defaults = ours;
  services.watchedFiles = {file};
  OnboardingViewModel flow(services);
  flow.windowShown();
  world.settle();
  EXPECT_EQ(flow.step(), 0);

  // News of a file change comes in real time, which the manual clock cannot bring on, so this runs
  // the event loop until the condition holds or 30 s have passed.
  const auto waitFor = [&](const std::function<bool()>& done) {
    const auto guard = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < guard) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more after the loop, so a timeout returns false and fails the assertion at the
    // caller.
    return done();
  };
  // A second store object on the same file takes the part of the other process; the flow can learn
  // of its writes through the file alone.
  FileUserDefaults theirs(file);
  theirs.set(std::string("welcomed"), "tessaran.onboarding.host.progress");
  ASSERT_TRUE(waitFor([&] { return flow.step() == 1; }));
  theirs.set(std::string("complete"), "tessaran.onboarding.host.progress");
  ASSERT_TRUE(waitFor([&] { return flow.complete(); }));
  EXPECT_THAT(world.opened, ElementsAre("main"));
  // The progress changes themselves are not logged, because this flow did not write them; the
  // hand-over is its own act and is.
  EXPECT_THAT(capture.messages("onboarding"), ElementsAre("host onboarding complete \u2014 opening workspace"));
}

TEST_F(OnboardingModelTest, AFailedInventoryIsLoggedAndCountsAsNone) {
  // Clearing the count makes the inventory call report an error. The line then reads as for a
  // count of zero, and the warning in the log is what tells the two apart.
  world.simulators.reset();
  auto& flow = open();
  EXPECT_THAT(labels(flow.welcomeItems()), ElementsAre("Xcode missing", "No simulators booted", "Offline"));
  EXPECT_THAT(capture.messages("onboarding", LogLevel::warning),
              ElementsAre("welcome step: simulator inventory unavailable \u2014 simctl failed: no devices set"));
}

TEST_F(OnboardingModelTest, AFailedOpenShowsTheErrorAndAnUnavailablePermissionOnlyQuits) {
  world.settingsOpen = false;
  auto& flow = open("welcomed");
  flow.pressScreenRecordingPrimary();
  world.settle();
  EXPECT_EQ(flow.lastErrorMessage().toStdString(), kOpenSettingsFailedMessage);
  // A failed opening does not start the wait: the label stays as before the press, and the error
  // text is what tells the owner.
  EXPECT_EQ(flow.screenRecordingLabel(), "Waiting for you to open Settings");
  world.settingsOpen = true;
  flow.pressScreenRecordingPrimary();
  world.settle();
  // The successful second try also clears the error left by the first.
  EXPECT_TRUE(flow.lastErrorMessage().isEmpty());

  world.verification = unavailable;
  // Well past the 30 s limit after a successful opening, so it is the unavailable status that
  // keeps the last resort hidden.
  world.timer->advance(40s);
  EXPECT_EQ(flow.screenRecordingTone(), "error");
  EXPECT_EQ(flow.primaryLabel(), "Quit");
  EXPECT_FALSE(flow.showsLastResort());
  flow.pressDefault();
  EXPECT_EQ(world.quits, 1);
  EXPECT_THAT(capture.messages("onboarding"), ElementsAre("host onboarding open system settings opened=false",
                                                          "host onboarding open system settings opened=true"));
}

TEST_F(OnboardingModelTest, ClosingTheWindowStopsThePolls) {
  open("welcomed");
  model->windowHidden();
  // The grant comes after the window is hidden. Five seconds would bring several polls if they
  // still ran, so the old status shows that they stopped.
  world.verification = allowed;
  world.timer->advance(5s);
  EXPECT_EQ(model->screenRecording(), notAllowed);
}

// A permission call may still run when the window closes and its model goes.
TEST_F(OnboardingModelTest, AnAnswerArrivingAfterTheModelIsGoneIsDropped) {
  std::vector<std::function<void()>> running;
  auto services = world.services();
  // The work is kept instead of run, so the test can finish it after the model has been destroyed.
  services.runInBackground = [&running](std::function<void()> work) { running.push_back(std::move(work)); };
  world.store("welcomed");
  auto flow = std::make_unique<OnboardingViewModel>(services);
  flow->windowShown();
  flow->pressScreenRecordingPrimary();
  // Showing the window starts the two permission checks and the press adds the opening; all three
  // must be pending for the test to cover each of them.
  ASSERT_EQ(running.size(), 3u);  // quick check, verification, open
  flow.reset();
  // The calls still reach the world, which is alive, but their answers have no model to go to.
  // Touching it would be a use after free, and the empty log shows that the opening's result was
  // not handled.
  for (auto& work : running) work();
  QCoreApplication::processEvents();
  EXPECT_THAT(capture.messages("onboarding"), IsEmpty());
}

TEST_F(OnboardingModelTest, TheQRCodeIsRenderedOnlyWhenTheLinkChanges) {
  // The pairing step without a snapshot has no link yet, so there is nothing to render.
  auto& flow = open("paired");
  EXPECT_FALSE(flow.hasQRImage());
  flow.setSnapshot(runningSnapshot("123456"));
  // The same code gives the same link, so the picture is kept and the renderer has been called
  // once after two snapshots.
  flow.setSnapshot(runningSnapshot("123456"));
  EXPECT_TRUE(flow.hasQRImage());
  ASSERT_EQ(world.rendered.size(), 1u);
  EXPECT_THAT(world.rendered[0], ::testing::StartsWith("tessaran://pair?payload="));
  flow.setSnapshot(runningSnapshot("654321"));
  EXPECT_EQ(world.rendered.size(), 2u);
  // Pairing is turned off and the code removed, so there is no link: the picture goes, and the
  // count stays at two because nothing is rendered for it.
  auto off = runningSnapshot();
  off.pairingEnabled = false;
  off.pairingCode.reset();
  flow.setSnapshot(off);
  EXPECT_FALSE(flow.hasQRImage());
  EXPECT_EQ(world.rendered.size(), 2u);
}

// Each step of a first run sends the signal of the group it changed, and
// only that one; what changes nothing sends nothing.
TEST_F(OnboardingModelTest, AFirstRunSignalsOnlyTheGroupsThatChanged) {
  world.simulators = 2;
  auto& flow = open();
  auto snapshot = runningSnapshot();
  // Set before the signals are watched, so the first entry below is a true repeat and not the
  // first arrival of this snapshot.
  flow.setSnapshot(snapshot);
  // The entries build on one another: each action starts from the state the one before left, and
  // the shared snapshot gathers the changes. Moving or removing an entry changes what the later
  // ones should signal.
  testing::expectChangeSignals(flow, {
      {"the same snapshot again", [&] { flow.setSnapshot(snapshot); }, {}},
      {"Xcode found",
       [&] {
         snapshot.xcodeInfo = HostXcodeInfo{"/opt/xcode", "16.2"};
         flow.setSnapshot(snapshot);
       },
       {"welcomeChanged"}},
      {"a new pairing code",
       [&] {
         snapshot.pairingCode = "654321";
         flow.setSnapshot(snapshot);
       },
       {"pairingChanged"}},
      {"the same progress stored again",
       [&] {
         world.store("notStarted");
         world.settle();
       },
       {}},
      {"Continue on the welcome",
       [&] {
         flow.pressDefault();
         world.settle();
       },
       {"stepChanged"}},
      {"polls and a tick with the same answers", [&] { world.timer->advance(1s); }, {}},
      {"System Settings opened",
       [&] {
         // The default press opens Settings here, since the entry before last moved the flow to
         // Screen Recording.
         flow.pressDefault();
         world.settle();
       },
       {"screenRecordingChanged"}},
      {"30 s of waiting", [&] { world.timer->advance(30s); }, {}},
      {"the tick past 30 s: the last resort", [&] { world.timer->advance(1s); }, {"screenRecordingChanged"}},
      {"the grant verified",
       [&] {
         // The grant changes the label, the button and the last resort together, all of them in
         // the one Screen Recording group.
         world.verification = allowed;
         world.timer->advance(1s);
       },
       {"screenRecordingChanged"}},
      {"Continue on Screen Recording",
       [&] {
         flow.pressDefault();
         world.settle();
       },
       {"stepChanged"}},
      {"Continue before a device paired",
       [&] {
         // The button is off without a paired device, so the press neither stores a progress nor
         // signals.
         flow.pressDefault();
         world.settle();
       },
       {}},
      {"a device paired",
       [&] {
         snapshot.pairedClients = {client("Ana's iPad")};
         flow.setSnapshot(snapshot);
       },
       {"pairingChanged"}},
      {"Continue on pairing: complete",
       [&] {
         flow.pressDefault();
         world.settle();
       },
       {"stepChanged"}},
  });
}

TEST_F(OnboardingModelTest, TheScreenRecordingStepSignalsOnlyTheGroupsThatChanged) {
  world.settingsOpen = false;
  auto& flow = open("welcomed");
  testing::expectChangeSignals(flow, {
      {"a failed open",
       [&] {
         flow.pressScreenRecordingPrimary();
         world.settle();
       },
       {"screenRecordingChanged"}},
      {"a second failed open: opening, then the same error",
       [&] {
         // The end state equals the one before, but the error is cleared while the opening runs
         // and then set again, so the group has to signal.
         flow.pressScreenRecordingPrimary();
         world.settle();
       },
       {"screenRecordingChanged"}},
      {"the permission unavailable",
       [&] {
         world.verification = unavailable;
         world.timer->advance(1s);
       },
       {"screenRecordingChanged"}},
      {"the window hidden", [&] { model->windowHidden(); }, {}},
      {"polls after the window went",
       [&] {
         // The window is hidden, so this changed answer must go unnoticed.
         world.verification = allowed;
         world.timer->advance(5s);
       },
       {}},
      {"the progress set back elsewhere",
       [&] {
         // Hiding the window stops the permission polls, not the watch on the stored progress, so
         // the step still follows.
         world.store("notStarted");
         world.settle();
       },
       {"stepChanged"}},
  });
}

// --- the re-prompt ---------------------------------------------------------------

class ReengageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::useOffscreenApplication(); }

  // The progress is in place before the presenter is built, and settling brings in the first
  // verification. A test that sets the answer to allowed beforehand therefore starts with an
  // observed grant.
  ReengageScreenRecordingPresenter& show(std::string progress) {
    world.store(progress);
    presenter = std::make_unique<ReengageScreenRecordingPresenter>(world.services());
    presenter->contentShown();
    world.settle();
    return *presenter;
  }

  LogCapture capture;
  FakeOnboardingWorld world;
  std::unique_ptr<ReengageScreenRecordingPresenter> presenter;
};

TEST_F(ReengageTest, AVerifiedGrantLostAfterOnboardingBringsTheSheetUntilItIsBack) {
  world.quickCheck = allowed;
  world.verification = allowed;
  auto& sheet = show("complete");
  EXPECT_FALSE(sheet.isPresenting());
  // The quick check is left at allowed, so from here the two disagree and the verification has to
  // win.
  world.verification = notAllowed;
  world.timer->advance(1s);
  EXPECT_TRUE(sheet.isPresenting());
  world.timer->advance(5s);  // the quick check still says allowed: no flapping
  EXPECT_TRUE(sheet.isPresenting());
  // Activating the window while the grant is still missing leaves the sheet up; it goes when a
  // verification finds the grant again.
  sheet.sceneActivated();
  world.verification = allowed;
  world.timer->advance(1s);
  EXPECT_FALSE(sheet.isPresenting());
  sheet.quit();
  EXPECT_EQ(world.quits, 1);
  // One line for each real change: the five seconds of polling and the activation add none.
  EXPECT_THAT(capture.messages("onboarding"), ElementsAre("screen-recording re-engagement sheet false -> true",
                                                          "screen-recording re-engagement sheet true -> false"));
}

TEST_F(ReengageTest, SignalsOnlyWhenTheSheetComesOrGoes) {
  world.quickCheck = allowed;
  world.verification = allowed;
  auto& sheet = show("complete");
  // The entries run on from one another: the sheet is up when the content is hidden, so that
  // signals, and hiding it again finds nothing to change.
  testing::expectChangeSignals(sheet, {
      {"a verification with the same answer", [&] { world.timer->advance(1s); }, {}},
      {"the grant lost",
       [&] {
         world.verification = notAllowed;
         world.timer->advance(1s);
       },
       {"presentingChanged"}},
      {"the window activated, nothing changed", [&] { sheet.sceneActivated(); }, {}},
      {"the content hidden", [&] { sheet.contentHidden(); }, {"presentingChanged"}},
      {"hidden again", [&] { sheet.contentHidden(); }, {}},
  });
}

TEST_F(ReengageTest, AQuickCheckAloneNeverCountsAsObserved) {
  // The verification stays at its default, notAllowed. The onboarding is complete and the
  // permission is missing, so the absent observation is all that holds the sheet back.
  world.quickCheck = allowed;
  auto& sheet = show("complete");
  world.timer->advance(5s);
  EXPECT_FALSE(sheet.hasObservedAllowed());
  EXPECT_FALSE(sheet.isPresenting());
  EXPECT_THAT(capture.messages("onboarding"), IsEmpty());
}

TEST_F(ReengageTest, RestartingOnboardingHidesTheSheetSilently) {
  world.verification = allowed;
  auto& sheet = show("complete");
  // Unavailable counts as a lost grant just as notAllowed does, so the sheet comes up.
  world.verification = unavailable;
  world.timer->advance(1s);
  ASSERT_TRUE(sheet.isPresenting());
  // The progress is no longer complete, so the sheet is not wanted any more, although the grant is
  // still lost.
  world.store("notStarted");
  world.settle();
  EXPECT_FALSE(sheet.isPresenting());
  sheet.openSettings();
  EXPECT_THAT(world.openedPanes, ElementsAre(HostSystemSettingsPane::screenRecording));
  // Just the coming of the sheet is logged; its going through the restart leaves no second line.
  EXPECT_THAT(capture.messages("onboarding"), ElementsAre("screen-recording re-engagement sheet false -> true"));
}

TEST_F(ReengageTest, NoSheetBeforeOnboardingIsComplete) {
  world.verification = allowed;
  auto& sheet = show("paired");
  // The grant was observed and is now lost, so the unfinished progress is the one condition that
  // fails. Three seconds give the polls time to notice the loss.
  world.verification = notAllowed;
  world.timer->advance(3s);
  EXPECT_FALSE(sheet.isPresenting());
}

}  // namespace
}  // namespace tessaran
