#include "host_core/host_inventory_service.h"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <latch>

#include "host_core/host_environment_error.h"
#include "host_core/simctl_test_support.h"
#include "net/support/test_io.h"
#include "simulator_bridge/fb_control_core.h"
#include "support/run_sync.h"

namespace tessaran::testing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using Runtime = FBSimulatorControlRuntime;

// ---- The pure rules

TEST(SimulatorFrameworkRuntime, ScreenRuleDividesPixelsByAScaleAboveOne) {
  struct Case {
    float scale;
    std::uint64_t width, height;
    SimulatorScreenInfo screen;
  };
  // A scale of 1 or less leaves the pixels as they are and is reported as 1.0, so a scale of 0
  // never divides. Above 1 both sides are divided, 1179 / 3 = 393 and 2556 / 3 = 852, without
  // rounding: 1000 / 3 stays a fraction.
  const Case cases[] = {
      {0.0f, 240, 480, {240, 480, 1.0, SimulatorOrientation::portrait}},
      {0.5f, 240, 480, {240, 480, 1.0, SimulatorOrientation::portrait}},
      {1.0f, 240, 480, {240, 480, 1.0, SimulatorOrientation::portrait}},
      {2.0f, 240, 480, {120, 240, 2.0, SimulatorOrientation::portrait}},
      {3.0f, 1179, 2556, {393, 852, 3.0, SimulatorOrientation::portrait}},
      {3.0f, 1000, 500, {1000.0 / 3.0, 500.0 / 3.0, 3.0, SimulatorOrientation::portrait}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.scale);
    EXPECT_EQ(Runtime::screenInfo({testCase.width, testCase.height, testCase.scale}), testCase.screen);
  }
}

TEST(SimulatorFrameworkRuntime, RuntimeTextJoinsAVersionTheNameLacks) {
  EXPECT_EQ(Runtime::runtimeText("iOS", " 18.2\n"), "iOS 18.2");
  // The name already holds the version; joining it again would give iOS 18.2 18.2.
  EXPECT_EQ(Runtime::runtimeText("iOS 18.2", "18.2"), "iOS 18.2");
  EXPECT_EQ(Runtime::runtimeText("iOS", " \n"), "iOS");
  EXPECT_EQ(Runtime::runtimeText("iOS", ""), "iOS");
}

// Every simulator made here claims iOS 17.5, unlike simctl's 18.2, so the runtime text shows which
// source won. The state is the frameworks' number, with 1 for shut down and 3 for booted.
FrameworkSimulator frameworkSimulator(std::string udid, std::string name, unsigned state) {
  return {std::move(udid), std::move(name), state, {"iOS 17.5", "17.5"}, sim::FBSimulatorScreenInfo{240, 480, 2}};
}

TEST(SimulatorFrameworkRuntime, SimctlsFactsWinOverTheFrameworks) {
  SimctlDevicesResponse simctl;
  // The runtime text is read from this key: iOS-18-2 becomes iOS 18.2 with version 18.2.
  simctl.devices["com.apple.CoreSimulator.SimRuntime.iOS-18-2"] = {
      {.state = "Booted", .name = "Simctl A", .udid = "A", .isAvailable = std::nullopt, .availabilityError = std::nullopt},
      {.state = "Shutdown", .name = "Simctl B", .udid = "B", .isAvailable = false, .availabilityError = std::nullopt},
      {.state = "Creating", .name = "Simctl C", .udid = "C", .isAvailable = true, .availabilityError = std::nullopt},
  };
  const auto info = Runtime::deviceInfoByUDID(simctl);
  FrameworkSetWalk walk{.frameworksReady = true,
                        .simulators = {frameworkSimulator("A", "", 1), frameworkSimulator("B", "Framework B", 3),
                                       frameworkSimulator("C", "Framework C", 3), frameworkSimulator("D", "", 3),
                                       frameworkSimulator("E", "Framework E", 7)}};
  auto simulators = Runtime::simulators(walk, info);
  ASSERT_EQ(simulators.size(), 5u);
  // Booted first (simctl's A, the framework's D), then the rest, each group by name.
  EXPECT_EQ(simulators[0].udid, "D");
  EXPECT_EQ(simulators[0].name, "D");  // no name anywhere: the UDID
  EXPECT_EQ(simulators[0].runtime, "iOS 17.5");
  EXPECT_EQ(simulators[0].osVersion, "17.5");
  // The stream needs both a booted device and frameworks that are ready.
  EXPECT_TRUE(simulators[0].capabilities.framebufferStream);
  EXPECT_EQ(simulators[1].udid, "A");
  EXPECT_EQ(simulators[1].name, "Simctl A");  // the framework's name is empty
  EXPECT_EQ(simulators[1].state, SimulatorState::booted);  // simctl says booted, the framework shut down
  EXPECT_EQ(simulators[1].runtime, "iOS 18.2");
  EXPECT_EQ(simulators[1].osVersion, "18.2");
  // Simctl said nothing about A's availability, which counts as available; B below is explicitly
  // false.
  EXPECT_TRUE(simulators[1].isAvailable);
  // B, C and E are sorted as Framework B, Framework C and Framework E: a name from the frameworks
  // is used unless it is empty. Under simctl's names E would come before B.
  EXPECT_EQ(simulators[2].udid, "B");
  EXPECT_EQ(simulators[2].state, SimulatorState::shutdown);  // simctl says shut down, the framework booted
  EXPECT_FALSE(simulators[2].isAvailable);
  EXPECT_FALSE(simulators[2].capabilities.framebufferStream);
  EXPECT_EQ(simulators[3].udid, "C");
  // Creating is neither of the two known states, and the result is unknown even though the
  // frameworks say booted: simctl's state is not overruled.
  EXPECT_EQ(simulators[3].state, SimulatorState::unknown);
  EXPECT_EQ(simulators[4].udid, "E");
  EXPECT_EQ(simulators[4].state, SimulatorState::unknown);  // neither 3 nor 1
  EXPECT_EQ(simulators[4].screen, (SimulatorScreenInfo{120, 240, 2, SimulatorOrientation::portrait}));
  EXPECT_EQ(simulators[4].capabilities.multiTouch, "best-effort");

  walk.frameworksReady = false;
  EXPECT_FALSE(Runtime::simulators(walk, info)[0].capabilities.framebufferStream);

  auto targets = Runtime::bootedTargets(walk, info);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].name, "D");
  EXPECT_EQ(targets[1].name, "Simctl A");
  // Streamable comes from a matching window, and none has been looked up here.
  EXPECT_FALSE(targets[1].streamable);
}

TEST(SimulatorFrameworkRuntime, SimulatorOrderIsBootedFirstThenNameAndStable) {
  auto simulator = [](std::string udid, std::string name, SimulatorState state) {
    SimulatorInfo info;
    info.udid = std::move(udid);
    info.name = std::move(name);
    info.state = state;
    return info;
  };
  std::vector<SimulatorInfo> list{
      simulator("1", "b", SimulatorState::shutdown),  simulator("2", "Z", SimulatorState::booted),
      simulator("3", "caf\u00e9", SimulatorState::booted), simulator("4", "cafe\u0301", SimulatorState::booted),
      simulator("5", "a", SimulatorState::unknown),   simulator("6", "B", SimulatorState::booted),
      simulator("7", "b", SimulatorState::shutdown),
  };
  // Unknown and shut down form one group after the booted ones: 5 comes first there as "a", and 1
  // and 7, both "b", keep their input order.
  Runtime::sortInSimulatorOrder(list);
  std::vector<std::string> order;
  for (const auto& entry : list) order.push_back(entry.udid);
  // Case-sensitive scalar order ("B" < "Z" < "c..."); the two spellings of
  // "café" are one name after composition and keep their order.
  EXPECT_THAT(order, ElementsAre("6", "2", "3", "4", "5", "1", "7"));
}

// ---- Against stand-in devices

class WindowList final : public WindowSource {
 public:
  explicit WindowList(std::vector<WindowInfo> windows, bool fails = false) : windows_(std::move(windows)), fails_(fails) {}
  asio::awaitable<std::vector<WindowInfo>> fetchWindows() override {
    // Thrown inside the coroutine, so the error reaches the one who awaits the list, not the one
    // who merely calls fetchWindows().
    if (fails_) throw std::runtime_error("window list unavailable");
    co_return windows_;
  }

 private:
  std::vector<WindowInfo> windows_;
  bool fails_;
};

// A loop and the manual time its sleeps wait on, in the one order that
// works: a sleep still pending when they go cancels its timer, which needs
// the loop's timer service.
struct LoopWithManualTime {
  asio::io_context io;
  // Declared after io and thus destroyed before it, as members go in reverse order.
  ManualSleeper sleeper;
};

class HostInventory : public SimctlStandIn {
 protected:
  void SetUp() override {
    SimctlStandIn::SetUp();
    bravo_ = create("Bravo", "iPhone 16 Pro");
    charlie_ = create("Charlie", "Tessaran Test Phone");
    alpha_ = create("Alpha", "com.tessaran.SimDeviceType.Test-Phone");
    boot(bravo_);
    boot(charlie_);
  }

  Runtime::Environment frameworkEnvironment() const { return {{"DEVELOPER_DIR", developerDir().string()}}; }

  // The environment is a function, not a value, so a test can change the answer between two calls.
  // Without a bootstrap argument each Runtime gets one of its own and shares no bootstrap state
  // with another.
  Runtime runtime(std::function<Runtime::Environment()> environment = nullptr,
                  std::shared_ptr<Runtime::Bootstrap> bootstrap = nullptr) {
    if (!environment) environment = [this] { return frameworkEnvironment(); };
    return Runtime({.blockingExecutor = blocking_.get_executor(),
                    .environment = std::move(environment),
                    .deviceSetPath = deviceSet_.string(),
                    .bootstrap = bootstrap ? bootstrap : std::make_shared<Runtime::Bootstrap>()});
  }

  // The stand-in simctl under sanitizers on a busy machine may take longer
  // than the host's 6 s; simctl's time-out itself is tested with canned results.
  SimctlRunner runner(ProcessRunFunction run) {
    return SimctlRunner{.timeout = 120s,
                        .developerDir = developerDir().string(),
                        .blockingExecutor = blocking_.get_executor(),
                        .runProcess = std::move(run)};
  }

  // A simctl that fails every run, counting them.
  ProcessRunFunction failingSimctl() {
    // The copied shared_ptr keeps the counter alive for as long as the runner that raises it.
    return [runs = simctlFailures_](const HostProcessRunner&) {
      ++*runs;
      return HostProcessResult{.stdout = {}, .stderr = "simctl is broken", .status = 1, .timedOut = false};
    };
  }

  HostInventoryService inventory(Runtime frameworks, ProcessRunFunction run = nullptr,
                                 std::shared_ptr<WindowSource> windows = nullptr) {
    return HostInventoryService(runner(run ? run : standInRun()), std::move(windows), std::move(frameworks));
  }

  static std::vector<std::string> names(const std::vector<SimulatorInfo>& list) {
    std::vector<std::string> result;
    for (const auto& entry : list) result.push_back(entry.name);
    return result;
  }
  static std::vector<std::string> names(const std::vector<SimulatorTargetSummary>& list) {
    std::vector<std::string> result;
    for (const auto& entry : list) result.push_back(entry.name);
    return result;
  }

  std::string bravo_, charlie_, alpha_;
  std::shared_ptr<int> simctlFailures_ = std::make_shared<int>(0);
  LoopWithManualTime loop_;
};

TEST_F(HostInventory, ListsTheSetFromTheFrameworksMergedWithSimctl) {
  auto service = inventory(runtime());
  auto simulators = runSync(service.fetchSimulators());
  ASSERT_THAT(names(simulators), ElementsAre("Bravo", "Charlie", "Alpha"));
  EXPECT_EQ(simulators[0].screen, (SimulatorScreenInfo{393, 852, 3, SimulatorOrientation::portrait}));
  EXPECT_EQ(simulators[1].screen, (SimulatorScreenInfo{120, 240, 2, SimulatorOrientation::portrait}));
  EXPECT_EQ(simulators[2].screen, (SimulatorScreenInfo{120, 240, 2, SimulatorOrientation::portrait}));
  for (const auto& simulator : simulators) {
    EXPECT_EQ(simulator.runtime, "iOS 18.2");
    EXPECT_EQ(simulator.osVersion, "18.2");
    EXPECT_EQ(simulator.capabilities.framebufferStream, simulator.isBooted()) << simulator.name;
  }
  EXPECT_EQ(simulators[2].state, SimulatorState::shutdown);

  EXPECT_THAT(names(runSync(service.fetchTargets(false))), ElementsAre("Bravo", "Charlie"));
  EXPECT_TRUE(runSync(service.fetchWindows()).empty());  // capture not allowed: no windows, no failure
}

TEST_F(HostInventory, MatchesWindowsToBootedTargets) {
  const std::vector<WindowInfo> windows{
      {.windowID = 7, .title = "Charlie", .ownerBundleID = "com.apple.iphonesimulator", .bounds = {0, 0, 100, 200}, .isOnScreen = true},
      {.windowID = 9, .title = "Bravo", .ownerBundleID = "org.example.editor", .bounds = {0, 0, 100, 200}, .isOnScreen = true},
  };
  auto service = inventory(runtime(), nullptr, std::make_shared<WindowList>(windows));
  auto targets = runSync(service.fetchTargets(true));
  ASSERT_THAT(names(targets), ElementsAre("Bravo", "Charlie"));
  EXPECT_FALSE(targets[0].streamable);  // its only window belongs to another application
  EXPECT_EQ(targets[0].windowID, std::nullopt);
  EXPECT_TRUE(targets[1].streamable);
  EXPECT_EQ(targets[1].windowID, 7u);
  EXPECT_EQ(runSync(service.fetchWindows()), windows);

  auto failing = inventory(runtime(), nullptr, std::make_shared<WindowList>(windows, true));
  // A failing window list fails the call when windows are asked for, and has no effect when they
  // are not.
  EXPECT_THROW(runSync(failing.fetchTargets(true)), std::runtime_error);
  EXPECT_NO_THROW(runSync(failing.fetchTargets(false)));
}

TEST_F(HostInventory, FallsBackToSimctlWhenTheFrameworksFail) {
  // No developer directory: the framework check fails, simctl still answers.
  auto service = inventory(runtime([] { return Runtime::Environment{}; }));
  auto simulators = runSync(service.fetchSimulators());
  ASSERT_THAT(names(simulators), ElementsAre("Bravo", "Charlie", "Alpha"));
  for (const auto& simulator : simulators) {
    // simctl's list carries no screen size, so the field stays empty.
    EXPECT_EQ(simulator.screen, std::nullopt) << simulator.name;
    EXPECT_EQ(simulator.capabilities.framebufferStream, simulator.isBooted()) << simulator.name;
    EXPECT_EQ(simulator.runtime, "iOS 18.2");
  }
  auto targets = runSync(service.fetchTargets(false));
  EXPECT_EQ(targets.size(), 2u);
  for (const auto& target : targets) EXPECT_FALSE(target.streamable);
}

TEST_F(HostInventory, AnswersFromTheFrameworksWhenSimctlFails) {
  auto service = inventory(runtime(), failingSimctl());
  auto simulators = runSync(service.fetchSimulators());
  EXPECT_THAT(names(simulators), ElementsAre("Bravo", "Charlie", "Alpha"));
  EXPECT_EQ(simulators[0].runtime, "iOS 18.2");
  EXPECT_THAT(names(runSync(service.fetchTargets(false))), ElementsAre("Bravo", "Charlie"));
}

TEST_F(HostInventory, BothSourcesFailingIsSimctlsError) {
  auto service = inventory(runtime([] { return Runtime::Environment{}; }), failingSimctl());
  // The frameworks' own failure is dropped; the caller sees the process error from simctl.
  auto listError = thrownBy<HostServicesError>([&] { runSync(service.fetchSimulators()); });
  ASSERT_TRUE(listError);
  EXPECT_EQ(listError->errorCase(), HostServicesError::Case::processFailed);
  // The list costs one simctl run even when both sources fail. The targets add two, which makes 3
  // below.
  EXPECT_EQ(*simctlFailures_, 1);
  auto targetsError = thrownBy<HostServicesError>([&] { runSync(service.fetchTargets(false)); });
  ASSERT_TRUE(targetsError);
  EXPECT_EQ(targetsError->text(), "simctl is broken");
  EXPECT_EQ(*simctlFailures_, 3);  // the targets ask simctl a second time
}

TEST_F(HostInventory, AHalfWrittenDeviceRecordLeavesOnlyThatDeviceOut) {
  // Cuts the record off in the middle of its second key, as if a write were still going on. The
  // temporary stream closes at the end of the statement, so the text is in the file before the
  // service reads it.
  std::ofstream(set().file(alpha_, sim::DeviceFiles::kRecord), std::ios::trunc) << R"({"udid":")" << alpha_ << R"(","na)";
  auto service = inventory(runtime());
  EXPECT_THAT(names(runSync(service.fetchSimulators())), ElementsAre("Bravo", "Charlie"));
}

TEST_F(HostInventory, AFailedBootstrapIsRetriedByTheNextCall) {
  auto bootstrap = std::make_shared<Runtime::Bootstrap>();
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto frameworks = runtime(
      [this, ready] { return ready->load() ? frameworkEnvironment() : Runtime::Environment{}; }, bootstrap);
  // The logger is global to the process. Clearing it first makes the comparison below prove that
  // this bootstrap installed the shared one.
  sim::FBControlCoreGlobalConfiguration::setDefaultLogger(nullptr);
  EXPECT_THROW(frameworks.makeControl(), HostEnvironmentError);
  EXPECT_FALSE(bootstrap->isBootstrapped());

  // The same Runtime asks its environment function again on the next attempt, so the developer
  // directory now appears.
  ready->store(true);
  EXPECT_TRUE(frameworks.makeControl());
  EXPECT_TRUE(bootstrap->isBootstrapped());
  EXPECT_EQ(sim::FBControlCoreGlobalConfiguration::defaultLogger(), Runtime::sharedLogger());
  EXPECT_THAT(names(runSync(frameworks.simulators(std::nullopt))), ElementsAre("Bravo", "Charlie", "Alpha"));
}

// The host may go (its io_context and inventory destroyed at shutdown) while
// simctl or a walk over the set still runs on the blocking pool: what ends
// later reports to no one and touches nothing of what is gone.
TEST_F(HostInventory, WorkStillRunningWhenTheHostGoesReportsToNoOne) {
  struct Case {
    const char* name;
    bool simctlHolds;  // else the walk holds
  };
  for (const auto& [name, simctlHolds] : {Case{"simctl", true}, Case{"walk", false}}) {
    SCOPED_TRACE(name);
    // Held by shared_ptr because the hold runs on pool threads: entered tells the test that the
    // work has begun, and release keeps that work from ending until the host is gone.
    auto entered = std::make_shared<std::latch>(1);
    auto release = std::make_shared<std::latch>(1);
    auto holding = std::make_shared<std::atomic<bool>>(true);
    auto hold = [entered, release, holding] {
      // exchange() returns true to the first caller only. Later ones pass straight through, which
      // keeps entered from being counted below zero.
      if (!holding->exchange(false)) return;
      entered->count_down();
      release->wait();
    };
    FakeRun simctl;
    if (simctlHolds) simctl.onRun([hold](const HostProcessRunner&) { hold(); });
    // Two threads, so that the held job leaves one free for the other source.
    asio::thread_pool pool(2);
    Runtime frameworks({.blockingExecutor = pool.get_executor(),
                        .environment =
                            [this, hold, simctlHolds] {
                              if (!simctlHolds) hold();
                              return frameworkEnvironment();
                            },
                        .deviceSetPath = deviceSet_.string(),
                        .bootstrap = std::make_shared<Runtime::Bootstrap>()});
    std::shared_ptr<Task<std::vector<SimulatorInfo>>> task;
    {
      // Ends at the closing brace, with the service, while the held work is still on the pool.
      // Nothing can finish the task from then on.
      LoopWithManualTime host;
      HostInventoryService service(SimctlRunner{.blockingExecutor = pool.get_executor(), .runProcess = simctl.function()},
                                   nullptr, frameworks, host.sleeper.function());
      task = spawn(host.io, service.fetchSimulators());
      // A bound in real time, so that work which never starts fails the check instead of hanging
      // the test.
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (!entered->try_wait() && std::chrono::steady_clock::now() < limit) host.io.run_one_for(10ms);
      EXPECT_TRUE(entered->try_wait());  // not ASSERT: the pool must be released below either way
    }
    EXPECT_FALSE(task->done());
    release->count_down();
    pool.join();  // under the address sanitizer, a touch of the gone io_context shows here
    // The loop that would have resumed the task no longer exists, so it is still unfinished even
    // though the pool's work has ended.
    EXPECT_FALSE(task->done());
    // In both cases simctl ran once: no fallback was started after the host had gone.
    EXPECT_EQ(simctl.runners().size(), 1u);
  }
}

// A framework walk that never finishes: the list comes from simctl after 4 s,
// and the fallback's screen query, which would wait on the same stalled
// frameworks, is bounded by 4 s too.
TEST_F(HostInventory, AStalledFrameworkWalkGivesSimctlsListAfterFourSeconds) {
  asio::io_context stalled;  // never run: the walk posted to it never starts
  Runtime frameworks({.blockingExecutor = stalled.get_executor(),
                      .environment = [this] { return frameworkEnvironment(); },
                      .deviceSetPath = deviceSet_.string(),
                      .bootstrap = std::make_shared<Runtime::Bootstrap>()});
  asio::io_context& io = loop_.io;
  ManualSleeper& sleeper = loop_.sleeper;
  HostInventoryService service(runner(standInRun()), nullptr, frameworks, sleeper.function());

  auto task = spawn(io, service.fetchSimulators());
  // Runs the io until `caller` waits on a time limit (simctl runs for real before it).
  auto waitForSleeps = [&](const auto& caller) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    // An io_context that has run out of work is stopped, and run_one_for() would return at once
    // without this.
    io.restart();
    // Ends when a time limit is being waited on, when the caller is done, or after 60 s of real
    // time; the sleeper's own time moves only through advance().
    while (sleeper.sleeping() < 1 && !caller->done() && std::chrono::steady_clock::now() < limit) {
      io.run_one_for(10ms);
    }
    settle(io);
  };
  waitForSleeps(task);
  ASSERT_EQ(sleeper.sleeping(), 1u);
  sleeper.advance(4s - 1ns);
  settle(io);
  EXPECT_FALSE(task->done());
  sleeper.advance(1ns);
  waitForSleeps(task);  // the screen query's limit
  EXPECT_FALSE(task->done());
  // The second limit starts when the first has run out, so the answer comes after 8 s of manual
  // time in all.
  sleeper.advance(4s);
  settle(io);
  ASSERT_TRUE(task->done());
  auto simulators = task->get();
  EXPECT_THAT(names(simulators), ElementsAre("Bravo", "Charlie", "Alpha"));
  for (const auto& simulator : simulators) EXPECT_EQ(simulator.screen, std::nullopt);
  EXPECT_THAT(sleeper.requested(), ElementsAre(4s, 4s));

  // A later caller joins the walk still in flight rather than starting
  // another, and gets the frameworks' list once that walk ends.
  auto again = spawn(io, service.fetchSimulators());
  // The sleeper is not advanced again, so this caller's limit cannot run out and simctl's list
  // cannot replace the walk's.
  waitForSleeps(again);
  // poll() runs the waiting walk on this thread and returns the number of handlers it ran.
  EXPECT_EQ(stalled.poll(), 1u);  // one walk was ever posted, and it runs only now
  runUntilDone(io, again, 60s);
  auto late = again->get();
  ASSERT_THAT(names(late), ElementsAre("Bravo", "Charlie", "Alpha"));
  // simctl's fallback left the screen empty, so a size here shows that the answer came from the
  // frameworks.
  EXPECT_EQ(late[0].screen, (SimulatorScreenInfo{393, 852, 3, SimulatorOrientation::portrait}));
}

}  // namespace
}  // namespace tessaran::testing
